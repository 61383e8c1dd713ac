#pragma once
// A worker: one operating-system thread's event loop, running the coroutines
// of the connections it holds.
//
// A connection comes to its worker with adopt_and_run() and is served there to
// the end, on the worker's thread, so a connection never changes threads and
// nothing of it needs a lock. It runs at once, in the pass that took it.
// Whenever the socket has nothing to read or no room to write, the coroutine
// parks and the worker runs the others; a parked connection costs its
// coroutine frame. A socket joins the worker's epoll instance (once,
// edge-triggered, for reading and writing) when its coroutine first parks for
// anything but its next turn (to read, to write, or on a timer), so a
// connection answered and closed in its first run costs the epoll instance
// nothing.
//
// The loop has one dispatch per source of events, each with its own tag in the
// epoll instance: a connection's socket, the wake-up other threads ring, and
// the two sources of accepting (runtime/listener.h): the listening socket and
// the timer that ends a pause.
//
// Turns (kTurnBudget) keep a connection that always has work from holding up
// the others on its worker; stepping aside (kRunBeforeStepAside) keeps a busy
// worker from holding up other threads on its CPU. What each guarantees, and
// why: docs/ARCHITECTURE.md, "Fair turns" and "Stepping aside".
//
// Timers: a connection has at most one, of the length it asks for. The worker
// keeps one list per length, so each list is in deadline order without
// sorting; the soonest deadline bounds its wait for events. There are no other
// time limits: a connection that waits for bytes waits for ever.
#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>

#include "runtime/block_pool.h"
#include "runtime/socket.h"

namespace jotpane::runtime {

class Listener;

// What one connection may do in one turn, counted in bytes sent or read, each
// system call counting kCallCost more. 64 KiB is five editor pages, or 64
// short answers: a few tens of microseconds of work, after which the others on
// the worker get theirs.
constexpr std::size_t kTurnBudget = 64 * 1024;
constexpr std::size_t kCallCost = 1024;

// How long a worker serves without letting its CPU go before it steps aside:
// well under a scheduler slice, and long enough for some twenty requests, so
// that stepping aside costs a worker that is busy alone one system call in
// that many.
constexpr auto kRunBeforeStepAside = std::chrono::microseconds(250);
// A wait for events at least this long means the worker was off its CPU: a
// look that finds events ready takes a few microseconds, another thread's
// run on the CPU meanwhile takes longer.
constexpr auto kWaitOffCpu = std::chrono::microseconds(10);

// Timer lengths a worker keeps a list of its own for. A further length shares
// the last list, where a timer is put in its place by deadline.
constexpr std::size_t kTimerLengths = 4;

class Worker {
 public:
  // Creates the epoll instance and the wake-up; throws std::system_error when
  // it cannot.
  Worker();
  // Destroys the coroutines of the connections it still holds. Only once its
  // loop has ended.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // On the worker's thread, or before its loop runs: takes over a new
  // connection whose coroutine has not started, and runs it in this pass of
  // the loop (the first, before the loop runs), with the readiness its socket
  // says. Should the socket not be watched when the coroutine first parks for
  // it, that connection ends there.
  void adopt_and_run(Socket& socket) noexcept;
  // How many connections it holds. From any thread.
  std::size_t connections() const noexcept {
    return connection_count_.load(std::memory_order_relaxed);
  }

  // Runs the event loop on the calling thread until `stop` is requested (and
  // wake() called). Returns the error text when the loop fails, empty on stop.
  std::string run(const std::stop_token& stop);
  // From any thread: makes the loop look at its stop token, and at the
  // listening socket when it accepts.
  void wake() noexcept;

  // On the worker's thread. Sets the connection's one timer, replacing any it
  // had; it falls due after `length` and then ends a ReadableOrTimer wait (or
  // lets the next one end at once).
  void set_timer(Socket& socket, Clock::duration length) noexcept;
  // For the awaiters below, on the worker's thread.
  void park_for_next_turn(Socket& socket) noexcept;
  // For ~Socket.
  void forget(Socket& socket) noexcept;
  // What it lends its connections to read into (runtime/block_pool.h). On the
  // worker's thread.
  BlockPool& blocks() noexcept { return blocks_; }

 private:
  friend class Listener;

  // The tags in the epoll instance of the events that are not a connection's
  // (whose tag is its Socket's address, never one of these).
  enum Tag : std::uint64_t { kWakeTag = 1, kListenerTag = 2, kResumeTag = 3 };

  // Sockets in line, linked through Socket::next_in_line.
  struct Line {
    Socket* first = nullptr;
    Socket* last = nullptr;
    void push(Socket& socket) noexcept;
    Socket* pop() noexcept;
  };

  // Timers of one length, linked through Socket::previous_timer and
  // next_timer, in deadline order.
  struct TimerList {
    Clock::duration length{0};  // 0: not in use yet
    Socket* first = nullptr;
    Socket* last = nullptr;
    void insert(Socket& socket) noexcept;
    void remove(Socket& socket) noexcept;
  };

  // For epoll_wait: 0 when someone waits for its next turn, -1 when no timer
  // is set, else the milliseconds until the soonest timer (rounded up, so that
  // it is due when the wait ends).
  int next_timeout_ms(Clock::time_point now) const noexcept;
  // The connection whose timer falls due first, if any.
  Socket* soonest_timer() const noexcept;
  void note_event(Socket& socket, unsigned events) noexcept;
  void wake_due_timers(Clock::time_point now) noexcept;
  // Removes the connection's timer, if it has one.
  void cancel_timer(Socket& socket) noexcept;
  // Puts a parked connection in the run queue, once.
  void make_runnable(Socket& socket) noexcept;
  // Resumes every connection in the run queue, watching each socket whose
  // coroutine parks for it for the first time.
  void run_queued() noexcept;
  // Adds the socket to the epoll instance, which reports at once whatever it
  // is ready for.
  bool watch(Socket& socket) noexcept;
  // The loop ends with `error`: it accepts nothing more.
  std::string give_up(std::string error) noexcept;

  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  TimerList timers_[kTimerLengths];
  Line run_queue_;             // to resume in this pass of the loop
  Socket* running_ = nullptr;  // the connection resumed, until it parks or ends
  Line next_turn_;             // gave up their turn: to resume after the next look at epoll

  // Every connection it holds, so that none outlives the worker; the list is
  // touched on the worker's thread only, the count read by the others.
  Socket* connections_ = nullptr;
  std::atomic<std::size_t> connection_count_{0};

  // What accepting keeps for this worker (runtime/listener.cpp); no listener
  // when it accepts nothing.
  Listener* listener_ = nullptr;
  bool accepting_ = false;              // the listening socket is in its epoll instance
  std::size_t taken_since_queued_ = 0;  // connections taken since it joined the wait queue
  std::atomic<bool> gave_up_{false};
  BlockPool blocks_;
};

// Parks until the socket can be read (or has ended).
struct Readable {
  Socket& socket;
  bool await_ready() const noexcept { return socket.readable || socket.peer_closed; }
  void await_suspend(std::coroutine_handle<>) const noexcept { socket.wait = Wait::readable; }
  void await_resume() const noexcept {}
};

// Parks until the socket can take more bytes.
struct Writable {
  Socket& socket;
  bool await_ready() const noexcept { return socket.writable; }
  void await_suspend(std::coroutine_handle<>) const noexcept { socket.wait = Wait::writable; }
  void await_resume() const noexcept {}
};

// Parks until the socket can be read or the timer set with Worker::set_timer
// has fallen due, whichever is first; does not park once it has.
struct ReadableOrTimer {
  Socket& socket;
  bool await_ready() const noexcept {
    return socket.readable || socket.peer_closed || !socket.timer_set;
  }
  void await_suspend(std::coroutine_handle<>) const noexcept {
    socket.wait = Wait::readable_or_timer;
  }
  void await_resume() const noexcept {}
};

// Gives up the rest of the turn: the connection runs again after every other
// connection on its worker that is ready.
struct NextTurn {
  Socket& socket;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<>) const noexcept {
    socket.worker->park_for_next_turn(socket);
  }
  void await_resume() const noexcept {}
};

// Counts a system call that moved `bytes` against the connection's turn.
inline void charge_turn(Socket& socket, std::size_t bytes) noexcept {
  socket.used_this_turn += bytes + kCallCost;
}

// Whether the connection has had its share of this turn.
inline bool turn_used_up(const Socket& socket) noexcept {
  return socket.used_this_turn >= kTurnBudget;
}

}  // namespace jotpane::runtime
