#pragma once
// A connection's socket as its worker sees it: the descriptor, the coroutine
// that serves it, what that coroutine waits for, and the readiness the worker
// has seen.
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <map>

namespace jotpane::runtime {

class Worker;
struct Socket;

using Clock = std::chrono::steady_clock;
// Timers ordered by when they fall due; any delay may be set.
using TimerQueue = std::multimap<Clock::time_point, Socket*>;

// What a parked coroutine waits for. `running` means it is not parked: it runs
// or stands in the run queue, so no event or timer may queue it again.
enum class Wait : unsigned char { running, readable, writable, readable_or_timer, next_turn };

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

  // Work done since the coroutine last parked (runtime/worker.h): the measure
  // of its turn.
  std::size_t used_this_turn = 0;

  // The worker's books: its list of every connection it holds, its run queue,
  // and the timer set while the coroutine waits with a deadline.
  Socket* previous_held = nullptr;
  Socket* next_held = nullptr;
  bool held = false;
  Socket* next_in_line = nullptr;
  bool timed = false;
  TimerQueue::iterator timer;
};

}  // namespace jotpane::runtime
