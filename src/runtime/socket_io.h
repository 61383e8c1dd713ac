#pragma once
// A connection's socket as byte source and byte sink for the request flow, and
// its graceful close. None of them ever blocks: when the socket makes them wait
// they say so, and the connection's coroutine parks (runtime/worker.h).
#include <cstddef>
#include <string>
#include <string_view>

#include "http/output.h"
#include "http/read_buffer.h"
#include "runtime/socket.h"

namespace jotpane::runtime {

// Reads without waiting: when nothing has arrived it returns kNothingYet, and
// the connection parks until the worker sees bytes; once the connection has
// used up its turn it returns kTurnOver without reading, and the connection
// lets the others run first (NextTurn). Every read counts against the turn.
class SocketSource final : public http::ByteSource {
 public:
  explicit SocketSource(Socket& socket) noexcept : socket_(socket) {}
  std::size_t read(char* into, std::size_t room) override;

 private:
  Socket& socket_;
};

// Writes without waiting. What the socket cannot take at once is copied and
// kept, in order, until flush_blocked() has sent it; the answer's own buffers
// are then free to be reused.
class SocketOutput final : public http::Output {
 public:
  // The most parts one send takes.
  static constexpr int kMaxParts = 16;

  explicit SocketOutput(Socket& socket) noexcept : socket_(socket) {}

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

  Socket& socket_;
  bool broken_ = false;
  std::string kept_;
  std::size_t kept_sent_ = 0;
};

// Closing while the client may still be sending. Closing a socket with bytes
// unread makes the kernel answer with a reset, which can destroy the answer
// still on its way to the client. So the server half-closes (the client sees
// the end of the answer), then reads and drops what still comes until the
// client ends too, the time is up or enough has been dropped; then it closes.
class Lingering {
 public:
  enum class Step { wait, next_turn, done };

  // Half-closes the socket and sets its timer: the lingering ends once
  // linger_time(length) has passed, or once `max_bytes` have been dropped.
  Lingering(Socket& socket, Linger length, std::size_t max_bytes) noexcept;

  // Reads and drops what has arrived, at most a turn's worth. `wait`: park
  // until the socket is readable or the timer falls due (ReadableOrTimer);
  // `next_turn`: let the others run first (NextTurn); `done`: close now.
  Step drop_incoming() noexcept;

 private:
  Socket& socket_;
  SocketSource source_;
  std::size_t left_;
};

}  // namespace jotpane::runtime
