#pragma once
// A connection's socket as its worker sees it: the descriptor, the coroutine
// that serves it, what that coroutine waits for, and the readiness the worker
// has seen.
#include <chrono>
#include <coroutine>
#include <cstddef>

namespace jotpane::runtime {

class Worker;

using Clock = std::chrono::steady_clock;

// The timed waits there are, all lingering closes (runtime/socket_io.h): the
// full linger when a connection closes with the client's bytes unread, and the
// brief linger after refusing a head or body the server will not read, whose
// client has sent the rest regardless and needs only a moment to read the
// refusal. A connection's timer is set when its lingering begins, so every
// timer of one length falls due in the order it was set: the worker keeps one
// list per length, in deadline order without sorting.
enum class Linger : unsigned char { brief, full };
constexpr std::size_t kLingerLengths = 2;
// Long enough for a client on a slow link to finish sending a body it could
// not know nobody would read, and to see the whole answer; short enough that a
// client that keeps sending ties up nothing for long.
constexpr auto kLingerTime = std::chrono::seconds(5);
// The server has read little of what the client sends: the client gets this
// long to read the refusal.
constexpr auto kBriefLingerTime = std::chrono::milliseconds(500);

constexpr Clock::duration linger_time(Linger linger) noexcept {
  return linger == Linger::full ? Clock::duration(kLingerTime) : Clock::duration(kBriefLingerTime);
}

// What a coroutine waits for. `queued_or_running` means it is not parked: it
// runs or stands in the run queue, so no event or timer may queue it again.
enum class Wait : unsigned char {
  queued_or_running,
  readable,
  writable,
  readable_or_timer,
  next_turn
};

// Readiness is remembered from edge-triggered events and forgotten when a read
// or write finds the socket drained or full, so the connection knows without a
// system call whether trying again can succeed.
struct Socket {
  explicit Socket(int descriptor) noexcept : fd(descriptor) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();  // leaves its worker's books and closes the descriptor

  int fd;
  Worker* worker = nullptr;
  std::coroutine_handle<> coroutine;
  bool readable = false;
  bool writable = true;
  bool peer_closed = false;    // the peer sent its end: reads never wait again
  Wait wait = Wait::readable;  // a new connection waits for its first bytes
  bool watched = false;        // in its worker's epoll instance

  // Work done since the coroutine last parked (runtime/worker.h): the measure
  // of its turn.
  std::size_t used_this_turn = 0;

  // The worker's books: its list of every connection it holds, its run queue,
  // and the timer's list while a timer is set.
  Socket* previous_held = nullptr;
  Socket* next_held = nullptr;
  bool held = false;
  Socket* next_in_line = nullptr;
  bool timer_set = false;
  Linger timer_length = Linger::full;
  Clock::time_point deadline{};
  Socket* previous_timer = nullptr;
  Socket* next_timer = nullptr;
};

}  // namespace jotpane::runtime
