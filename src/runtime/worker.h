#pragma once
// A worker: one operating-system thread's event loop, running the coroutines
// of the connections it holds.
//
// A connection comes to its worker with adopt_and_run() and is served there to
// the end, on the worker's thread, so a connection never changes threads and
// nothing of it needs a lock. It first runs at once, in the pass of the event
// loop that accepted it. Whenever the socket has nothing to read or no room to
// write, the coroutine parks and the worker runs the others; a parked
// connection costs its coroutine frame. A socket joins the worker's epoll
// instance (once, edge-triggered, for reading and writing) when its coroutine
// first parks for anything but its next turn (to read, to write, or on a
// timer), so a connection answered and closed in its first run costs the epoll
// instance nothing.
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
#include "runtime/task.h"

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

// Timer lengths a worker keeps a list of its own for: the program sets two,
// the lingering close's and the brief linger's. A further length shares the
// last list, where a timer is put in its place by deadline.
constexpr std::size_t kTimerLengths = 2;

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
  // the loop (the first, before the loop runs). A new socket counts as
  // writable, and as readable only when `readable` says that its first bytes
  // are there already. Should the socket not be watched when the coroutine
  // first parks for it, that connection ends there.
  void adopt_and_run(Socket& socket, bool readable = false) noexcept;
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

  // What else than connections its epoll instance watches for a listener,
  // each source with its tag.
  enum class Source : std::uint64_t { listening_socket = 2, pause_timer = 3 };
  // Before its loop runs or on its thread: starts (or stops) watching `fd` for
  // `events`. False, with errno set, when it cannot.
  bool watch(int fd, std::uint32_t events, Source source) noexcept;
  void unwatch(int fd) noexcept;
  // On its thread: takes over a new connection as adopt_and_run() does and
  // runs its first turn now, before anything else.
  void run_now(Socket& socket, bool readable) noexcept;
  // Before its loop runs: the listener whose connections it accepts and
  // serves (runtime/listener.h); after each pass of its loop it lets that
  // listener accept what waits.
  void accept_from(Listener* listener) noexcept { listener_ = listener; }
  // Whether its loop has failed and ended. From any thread.
  bool gave_up() const noexcept { return gave_up_.load(std::memory_order_relaxed); }
  // What it lends its connections to read into (runtime/block_pool.h). On the
  // worker's thread.
  BlockPool& blocks() noexcept { return blocks_; }

 private:
  // The tag in the epoll instance of the wake-up. Connections' tags are their
  // Socket's address, never this nor a Source.
  static constexpr std::uint64_t kWakeTag = 1;

  friend class Socket;  // sets its timer, and leaves the lists as it goes
  friend struct Park;   // the awaiters below

  // For the awaiters, on the worker's thread: parks the connection's
  // coroutine until what it waits for comes, or returns false when that is
  // there already and the coroutine goes on at once.
  static bool park(Socket& socket, Wait wait) noexcept;

  // A first-in, first-out queue of sockets, linked through Socket::next_in_queue_.
  struct Queue {
    Socket* first = nullptr;
    Socket* last = nullptr;
    void push(Socket& socket) noexcept;
    Socket* pop() noexcept;
  };

  // Timers of one length, linked through Socket::previous_timer_ and
  // next_timer_, in deadline order.
  struct TimerList {
    Clock::duration length{0};  // 0: not in use yet
    Socket* first = nullptr;
    Socket* last = nullptr;
    void insert(Socket& socket) noexcept;
    void remove(Socket& socket) noexcept;
  };

  // Whether what a coroutine would park for is there already.
  static bool ready(const Socket& socket, Wait wait) noexcept;
  // The socket's timer: set (replacing any it had), removed if it has one.
  void set_timer(Socket& socket, Clock::duration length) noexcept;
  void cancel_timer(Socket& socket) noexcept;
  void park_for_next_turn(Socket& socket) noexcept;
  // Takes the socket off its lists, as it goes.
  void forget(Socket& socket) noexcept;

  // For epoll_wait: 0 when someone waits for its next turn, -1 when no timer
  // is set, else the milliseconds until the soonest timer (rounded up, so that
  // it is due when the wait ends).
  int next_timeout_ms(Clock::time_point now) const noexcept;
  // The connection whose timer falls due first, if any.
  Socket* soonest_timer() const noexcept;
  void note_event(Socket& socket, unsigned events) noexcept;
  void wake_due_timers(Clock::time_point now) noexcept;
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
  Queue run_queue_;            // to resume in this pass of the loop
  Socket* running_ = nullptr;  // the connection resumed, until it parks or ends
  Queue next_turn_;            // gave up their turn: to resume after the next look at epoll

  // Every connection it holds, so that none outlives the worker; the list is
  // touched on the worker's thread only, the count read by the others.
  Socket* connections_ = nullptr;
  std::atomic<std::size_t> connection_count_{0};

  // The listener it accepts from; none when it accepts nothing.
  Listener* listener_ = nullptr;
  std::atomic<bool> gave_up_{false};
  BlockPool blocks_;
};

inline bool Worker::ready(const Socket& socket, Wait wait) noexcept {
  switch (wait) {
    case Wait::readable: return socket.readable_ || socket.peer_closed_;
    case Wait::writable: return socket.writable_;
    case Wait::readable_or_timer:
      return socket.readable_ || socket.peer_closed_ || !socket.timer_set_;
    case Wait::queued_or_running:
    case Wait::next_turn: break;
  }
  return false;
}

inline bool Worker::park(Socket& socket, Wait wait) noexcept {
  if (ready(socket, wait)) return false;
  if (wait == Wait::next_turn) socket.worker_->park_for_next_turn(socket);
  else socket.wait_ = wait;
  return true;
}

// The waits of a connection's coroutine (runtime/task.h): `co_await Park{wait}`,
// or for a wait known where it is written `co_await Readable{}` and the like.
// An awaiter finds the socket through the coroutine's promise and holds only
// what it waits for: every wait keeps its awaiter in the coroutine's frame for
// as long as the coroutine lives. It does not park when what it waits for is
// there already.
struct Park {
  Wait wait;
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<Task::promise_type> self) const noexcept {
    return Worker::park(self.promise().socket, wait);
  }
  void await_resume() const noexcept {}
};

template <Wait For>
struct ParkFor : Park {
  static_assert(For != Wait::queued_or_running);
  ParkFor() noexcept : Park{For} {}
};

// Until the socket can be read (or has ended).
using Readable = ParkFor<Wait::readable>;
// Until the socket can take more bytes.
using Writable = ParkFor<Wait::writable>;
// Until the socket can be read or the timer set with Socket::set_timer has
// fallen due, whichever is first; not at all once it has.
using ReadableOrTimer = ParkFor<Wait::readable_or_timer>;
// Gives up the rest of the turn: the connection runs again after every other
// connection on its worker that is ready.
using NextTurn = ParkFor<Wait::next_turn>;

// Counts a system call that moved `bytes` against the connection's turn.
inline void charge_turn(Socket& socket, std::size_t bytes) noexcept {
  socket.used_this_turn_ += bytes + kCallCost;
}

// Whether the connection has had its share of this turn.
inline bool turn_used_up(const Socket& socket) noexcept {
  return socket.used_this_turn_ >= kTurnBudget;
}

}  // namespace jotpane::runtime
