#pragma once
// The lingering close, whole: what it is, how long it lasts, how much it
// drops. Closing a socket with bytes unread makes the kernel answer with a
// reset, which can destroy the answer still on its way to the client. So the
// server half-closes (the client sees the end of the answer), then reads and
// drops what still comes until the client ends too, the time is up or enough
// has been dropped; then it closes.
#include <chrono>
#include <cstddef>

#include "http/socket_io.h"
#include "runtime/socket.h"

namespace jotpane::http {

// The two lingers: the full one when a connection closes with the client's
// bytes unread (a body nobody read, pipelined requests), and the brief one
// after refusing a head or body the server will not read
// (Persistence::close_body_too_large), whose client has sent the rest
// regardless and needs only a moment to read the refusal.
enum class Linger : unsigned char { brief, full };

// Long enough for a client on a slow link to finish sending a body it could
// not know nobody would read, and to see the whole answer; short enough that a
// client that keeps sending ties up nothing for long.
constexpr auto kLingerTime = std::chrono::seconds(5);
// The server has read little of what the client sends: the client gets this
// long to read the refusal.
constexpr auto kBriefLingerTime = std::chrono::milliseconds(500);
// The most bytes dropped while lingering: a few milliseconds of reading. A
// client that sends more after its answer has gone out is not listening.
constexpr std::size_t kLingerBytes = 16 * 1024 * 1024;

class Lingering {
 public:
  enum class Step { wait, next_turn, done };

  // Half-closes the socket and sets its timer: the lingering ends once the
  // linger's time has passed, or once kLingerBytes have been dropped.
  Lingering(runtime::Socket& socket, Linger linger) noexcept;

  // Reads and drops what has arrived, at most a turn's worth. `wait`: park
  // until the socket is readable or the timer falls due (ReadableOrTimer);
  // `next_turn`: let the others run first (NextTurn); `done`: close now.
  Step drop_incoming() noexcept;

 private:
  runtime::Socket& socket_;
  SocketSource source_;
  std::size_t left_ = kLingerBytes;
};

}  // namespace jotpane::http
