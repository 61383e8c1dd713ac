#pragma once
// A worker: one operating-system thread's event loop, running the coroutines
// of the connections it holds.
//
// Each worker accepts the connections it serves: the listening socket is in
// every worker's epoll instance, and a new connection wakes one worker, which
// takes it and serves it to the end on its own thread, so a connection never
// changes threads and nothing of it needs a lock. A connection taken runs at
// once, in the pass that took it: its client sent the request with the
// connection, so it is most often there to read. Whenever the socket has
// nothing to read or no room to write, the coroutine parks and the worker runs
// the others; a parked connection costs its coroutine frame. A socket joins
// the worker's epoll instance (once, edge-triggered, for reading and writing)
// when its coroutine first parks to wait for it, so a connection answered and
// closed in its first run costs the epoll instance nothing.
//
// Spread: the kernel wakes the same idle worker for one connection after
// another, so a worker that holds clearly more than its share of the
// connections stops accepting (and wakes the least busy one in its place)
// until it is back to its share.
//
// Fairness: every byte a connection reads or sends counts against its turn,
// whatever it is (a head, a body being read or dropped, the answer, what
// arrives while it lingers). A connection that keeps finding work (a client
// that pipelines without pause, or whose upload is all there to read) gives
// up its turn once it has used kTurnBudget, and goes behind every connection
// that became ready meanwhile, after the worker has looked for events.
#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <stop_token>
#include <string>

#include "runtime/block_pool.h"
#include "runtime/listener.h"
#include "runtime/socket.h"

namespace jotpane::runtime {

// What one connection may do in one turn, counted in bytes sent or read, each
// system call counting kCallCost more. 64 KiB is five editor pages, or 64
// short answers: a few tens of microseconds of work, after which the others on
// the worker get theirs.
constexpr std::size_t kTurnBudget = 64 * 1024;
constexpr std::size_t kCallCost = 1024;

// The most connections one pass of the loop accepts (each running its first
// turn as it is taken) before it goes back to the connections it holds: a
// burst of new clients waits a little, and the ones already held are not held
// up by it for more than 16 first turns. What is left is taken in the next
// pass.
constexpr std::size_t kAcceptBatch = 16;
// How many connections over its share (those held by every worker, divided by
// the number of workers) a worker may hold before it stops accepting: enough
// that a worker does not stop and start at every connection, few enough that
// 16 connections opened at once end up spread over two workers.
constexpr std::size_t kShareSlack = 2;

class Worker {
 public:
  // Creates the epoll instance; throws std::system_error when it cannot.
  Worker();
  // Destroys the coroutines of the connections it still holds. Only once its
  // loop has ended.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Accepts from the listening socket from now on. Before the loop runs;
  // throws std::system_error when the socket cannot be watched.
  void listen(Listening& listening);

  // On the worker's thread, or before its loop runs: takes over a new
  // connection whose coroutine has not started, to run when its first bytes
  // arrive. False when the socket cannot be watched; the caller then destroys
  // the coroutine.
  bool adopt(Socket& socket) noexcept;
  // The same for a connection whose peer speaks first and has most likely
  // spoken already: its coroutine runs in this pass of the loop (the first,
  // before the loop runs) as if the socket were readable. Should the socket
  // then not be watched when the coroutine first parks to wait for it, that
  // connection ends there.
  void adopt_and_run(Socket& socket) noexcept;
  // The connections it holds. From any thread.
  std::size_t held() const noexcept { return held_count_.load(std::memory_order_relaxed); }

  // Runs the event loop on the calling thread until `stop` is requested (and
  // wake() called). Returns the error text when the loop fails, empty on stop.
  std::string run(const std::stop_token& stop);
  // From any thread: makes the loop look at its stop token.
  void wake() noexcept;

  // On the worker's thread. Sets the connection's one timer, replacing any it
  // had; it falls due after linger_time(length) and then ends a ReadableOrTimer
  // wait (or lets the next one end at once).
  void set_timer(Socket& socket, Linger length) noexcept;
  // For the awaiters below, on the worker's thread.
  void park_for_next_turn(Socket& socket) noexcept;
  // For ~Socket.
  void forget(Socket& socket) noexcept;
  // What it lends its connections to read into (runtime/block_pool.h). On the
  // worker's thread.
  BlockPool& blocks() noexcept { return blocks_; }

 private:
  // Sockets in line, linked through Socket::next_in_line.
  struct Line {
    Socket* first = nullptr;
    Socket* last = nullptr;
    void push(Socket& socket) noexcept;
    Socket* pop() noexcept;
  };

  // Takes what the listening socket has, at most kAcceptBatch, unless this
  // worker is over its share or accepting is paused. `woken` when the
  // listener, the end of a pause or another worker asked for a look. Returns
  // the error text when accepting has failed for good.
  std::string accept_connections(bool woken);
  bool over_share() const noexcept;
  bool within_share() const noexcept;
  void start_accepting() noexcept;
  void stop_accepting() noexcept;
  // Leaves the listening socket's waiting connections to the least busy worker.
  void hand_on() const noexcept;
  void pause_accepting(Clock::rep until) noexcept;
  // The loop has ended with `error`: it accepts nothing more.
  std::string give_up(std::string error) noexcept;

  // Timers of one length, linked through Socket::previous_timer and
  // next_timer. Each is appended when set, so the list is in deadline order.
  struct TimerList {
    Socket* first = nullptr;
    Socket* last = nullptr;
    void append(Socket& socket) noexcept;
    void remove(Socket& socket) noexcept;
  };

  // For epoll_wait: 0 when someone waits for its next turn, -1 when no timer
  // is set, else the milliseconds until the soonest timer (rounded up, so that
  // it is due when the wait ends).
  int next_timeout_ms() const noexcept;
  void note_event(Socket& socket, unsigned events) noexcept;
  void wake_due_timers() noexcept;
  // Removes the connection's timer, if it has one.
  void cancel_timer(Socket& socket) noexcept;
  // Puts a parked connection in the run queue, once.
  void make_runnable(Socket& socket) noexcept;
  // Links a new connection into the books.
  void hold(Socket& socket) noexcept;
  // Resumes every connection in the run queue, watching each socket whose
  // coroutine parks to wait for it for the first time.
  void run_queued() noexcept;
  // Adds the socket to the epoll instance, which reports at once whatever it
  // is ready for.
  bool watch(Socket& socket) noexcept;

  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  // One list of timers for each Linger.
  TimerList timers_[kLingerLengths];
  Line run_queue_;             // to resume in this pass of the loop
  Socket* running_ = nullptr;  // the connection resumed, until it parks or ends
  Line next_turn_;             // gave up their turn: to resume after the next look at epoll

  // Every connection held, so that none outlives the worker; touched on the
  // worker's thread only.
  Socket* held_ = nullptr;
  std::atomic<std::size_t> held_count_{0};  // read by the others to find the least busy

  Listening* listening_ = nullptr;  // none: it takes connections by adopt() only
  bool accepting_ = false;          // the listening socket is in its epoll instance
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
