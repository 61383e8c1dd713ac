#pragma once
// A connection's socket as the byte source and the output of the request flow.
// They are the protocol's own interfaces (http/read_buffer.h, http/output.h),
// which tests and fuzzers feed from strings, here over the runtime's socket:
// neither ever blocks. When the socket makes them wait they say so, and the
// connection's coroutine parks (runtime/worker.h). The reading and writing,
// with the readiness and the turn's account, are the runtime's (runtime/io.h).
#include <cstddef>
#include <string>
#include <string_view>

#include "http/output.h"
#include "http/read_buffer.h"
#include "runtime/socket.h"

namespace jotpane::http {

// Reads without waiting: when nothing has arrived it returns kNothingYet, and
// the connection parks until the worker sees bytes; once the connection has
// used up its turn it returns kTurnOver without reading, and the connection
// lets the others run first (NextTurn).
class SocketSource final : public ByteSource {
 public:
  explicit SocketSource(runtime::Socket& socket) noexcept : socket_(socket) {}
  std::size_t read(char* into, std::size_t room) override;

 private:
  runtime::Socket& socket_;
};

// Writes without waiting. What the socket cannot take at once is copied and
// kept, in order, until flush_blocked() has sent it; the answer's own buffers
// are then free to be reused.
class SocketOutput final : public Output {
 public:
  // The most parts one send takes.
  static constexpr int kMaxParts = 16;

  explicit SocketOutput(runtime::Socket& socket) noexcept : socket_(socket) {}

  bool send(const iovec* parts, int count) override;
  bool send(std::string_view bytes);

  // Sends what is kept while the socket takes it. True when bytes remain
  // because the socket is full: wait until it is writable, then call again.
  bool flush_blocked();

  // The peer is gone: nothing more can be sent.
  bool broken() const noexcept { return broken_; }

 private:
  // Sends what the socket takes, advancing `iov` and `count` past it.
  bool send_some(iovec*& iov, int& count);

  runtime::Socket& socket_;
  bool broken_ = false;
  std::string kept_;
  std::size_t kept_sent_ = 0;
};

}  // namespace jotpane::http
