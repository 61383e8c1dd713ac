#pragma once
// A connection's socket as its worker sees it: the descriptor, the coroutine
// that serves it, what that coroutine waits for, the readiness the worker has
// seen, and its place in the worker's books (runtime/worker.h).
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>

namespace jotpane::runtime {

class Worker;

// The one clock of the runtime: timers, and the end of a pause in accepting.
using Clock = std::chrono::steady_clock;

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
// system call whether trying again can succeed. A new socket counts as
// writable and not yet readable; whoever hands it to its worker may know
// better (runtime/listener.cpp).
struct Socket {
  explicit Socket(int descriptor) noexcept : fd(descriptor) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();  // leaves its worker's books and closes the descriptor

  int fd;
  Worker* worker = nullptr;  // set when a worker takes it
  std::coroutine_handle<> coroutine;
  bool readable = false;
  bool writable = true;
  bool peer_closed = false;  // the peer sent its end: reads never wait again
  Wait wait = Wait::queued_or_running;
  bool watched = false;  // in its worker's epoll instance

  // Work done since the coroutine last parked: the measure of its turn.
  std::size_t used_this_turn = 0;

  // The worker's books: its list of every connection it holds, its run queue,
  // and one of its timer lists while a timer is set.
  Socket* previous_connection = nullptr;
  Socket* next_connection = nullptr;
  Socket* next_in_queue = nullptr;
  bool timer_set = false;
  std::uint8_t timer_list = 0;
  Clock::time_point deadline{};
  Socket* previous_timer = nullptr;
  Socket* next_timer = nullptr;
};

}  // namespace jotpane::runtime
