#pragma once
// A connection's socket: its descriptor, and what its worker keeps of it (the
// coroutine that serves it, what that coroutine waits for, the readiness the
// worker has seen, the turn, its place in the worker's lists). That state is
// the worker's own (runtime/worker.h); the reading and writing
// (runtime/io.h) also forget readiness, and nothing else may change it. What
// runs on a worker sees the descriptor, its worker's blocks and its timer.
#include <sys/uio.h>

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>

namespace jotpane::runtime {

class BlockPool;
class Socket;
class Task;
class Worker;
enum class Sent;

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

// The few functions besides the worker that see inside a socket, each defined
// where it is described: the turn in runtime/worker.h, reading and writing in
// runtime/io.h.
inline void charge_turn(Socket& socket, std::size_t bytes) noexcept;
inline bool turn_used_up(const Socket& socket) noexcept;
inline bool may_have_bytes(const Socket& socket) noexcept;
std::size_t receive(Socket& socket, char* into, std::size_t room) noexcept;
Sent send(Socket& socket, iovec*& parts, int& count) noexcept;

// Readiness is remembered from edge-triggered events and forgotten when a read
// or write finds the socket drained or full, so the connection knows without a
// system call whether trying again can succeed. A new socket counts as
// writable and not yet readable; whoever hands it to its worker may know
// better (Worker::adopt_and_run).
class Socket {
 public:
  explicit Socket(int descriptor) noexcept : fd_(descriptor) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();  // leaves its worker's lists and closes the descriptor

  int fd() const noexcept { return fd_; }

  // Once a worker has taken it, on that worker's thread:
  // what the worker lends its connections to read into (runtime/block_pool.h);
  BlockPool& blocks() const noexcept;
  // sets the connection's one timer, replacing any it had; it falls due after
  // `length` and then ends a ReadableOrTimer wait (or lets the next one end at
  // once);
  void set_timer(Clock::duration length) noexcept;
  // whether that timer is set and has not fallen due.
  bool timer_set() const noexcept { return timer_set_; }

 private:
  // Its lists, its waits, and the readiness that events bring.
  friend class Worker;
  // Binds the coroutine whose frame holds the socket (runtime/task.h).
  friend class Task;
  // Forget readiness when a read drains the socket or a send fills it.
  friend std::size_t receive(Socket&, char*, std::size_t) noexcept;
  friend Sent send(Socket&, iovec*&, int&) noexcept;
  // Read it, and keep the turn's account.
  friend bool may_have_bytes(const Socket&) noexcept;
  friend void charge_turn(Socket&, std::size_t) noexcept;
  friend bool turn_used_up(const Socket&) noexcept;
  // Defined by tests alone, to bring about states without the system calls
  // that would.
  friend struct SocketTestAccess;

  void bind(std::coroutine_handle<> coroutine) noexcept { coroutine_ = coroutine; }

  int fd_;
  Worker* worker_ = nullptr;  // set when a worker takes it
  std::coroutine_handle<> coroutine_;
  bool readable_ = false;
  bool writable_ = true;
  bool peer_closed_ = false;  // the peer sent its end: reads never wait again
  Wait wait_ = Wait::queued_or_running;
  bool watched_ = false;  // in its worker's epoll instance

  // Work done since the coroutine last parked: the measure of its turn.
  std::size_t used_this_turn_ = 0;

  // The worker's lists: its list of every connection it holds, its run queue,
  // and one of its timer lists while a timer is set.
  Socket* previous_connection_ = nullptr;
  Socket* next_connection_ = nullptr;
  Socket* next_in_queue_ = nullptr;
  bool timer_set_ = false;
  std::uint8_t timer_list_ = 0;
  Clock::time_point deadline_{};
  Socket* previous_timer_ = nullptr;
  Socket* next_timer_ = nullptr;
};

}  // namespace jotpane::runtime
