#pragma once
// Accepting, in one place: the listening socket every worker accepts from and
// the options its connections inherit; each worker's share of the
// connections; and the pause after accepts that fail for a while (no
// descriptor left, say), with its policy, its one timer and its log line.
//
// Every worker accepts the connections it serves: the listening socket is in
// each worker's epoll instance (level-triggered, exclusive, so that a new
// connection wakes one waiting worker, not all), and the worker woken takes
// what waits, at most kAcceptBatch in one pass, running each connection's
// first turn as it is taken.
//
// A worker goes to the back of the listening socket's wait queue after every
// kRequeueEvery connections it takes, and one over its share (kShareSlack)
// stops accepting until it is back to it; an accept that fails for a passing
// reason (EMFILE, ...) pauses every worker's accepting, 5 ms doubling up to
// 1 s. All three, and why: docs/ARCHITECTURE.md, "Accepting" and "A pause in
// accepting".
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/socket.h"

namespace jotpane::runtime {

class Worker;

// The most connections one pass of a worker's loop accepts (each running its
// first turn as it is taken) before it goes back to the connections it holds:
// a burst of new clients waits a little, and the ones already held are not
// held up by it for more than 16 first turns. What is left is taken in the
// next pass.
constexpr std::size_t kAcceptBatch = 16;
// How many connections a worker takes before it goes to the back of the queue
// of workers waiting for the next: few enough that under a light load of short
// connections every worker gets its turn within milliseconds, enough that the
// two calls it takes cost little per connection.
constexpr std::size_t kRequeueEvery = 16;
// How many connections over its share (those of every worker, divided by the
// number of workers) a worker may hold before it stops accepting: enough that
// a worker does not stop and start at every connection, few enough that 16
// connections opened at once end up spread over two workers.
constexpr std::size_t kShareSlack = 2;

// What the program runs on each connection accepted.
class Service {
 public:
  // On the thread of the worker that accepted `fd` (non-blocking, closed on
  // exec): makes the coroutine that serves it, not yet started. Returns its
  // socket, or none, with `fd` closed, when there is no memory for it.
  virtual Socket* start(int fd) noexcept = 0;

 protected:
  ~Service() = default;
};

class Listener {
 public:
  // `name`, what the listener serves, begins the line logged when accepting
  // pauses.
  Listener(Service& service, std::string_view name);
  // After the workers that accept from it have stopped.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Opens the listening socket on every local address at `port` (0: one the
  // system picks); `address` is the address as written (":8080"), used in
  // error texts. Returns the error text when it cannot.
  std::optional<std::string> open(std::int64_t port, std::string_view address);
  // The listening socket, and its local port; once open.
  int fd() const noexcept { return fd_; }
  int port() const noexcept;

  // `worker` accepts from the listening socket from now on. Before its loop
  // runs; throws std::system_error when it cannot watch the socket.
  void join(Worker& worker);

 private:
  friend class Worker;

  // For the worker's loop, after it has served what was ready: takes what
  // waits, unless accepting is paused or the worker is over its share. Returns
  // the error text when accepting has failed for good.
  std::string take(Worker& worker);
  // For a worker that does not accept: takes it back once the pause has ended
  // and it is within its share.
  void rejoin(Worker& worker) noexcept;
  // The worker's loop has ended: the others share the connections to come.
  void leave(Worker& worker) noexcept;
  // A worker took on a connection, or one of its connections ended.
  void count_taken() noexcept { connections_.fetch_add(1, std::memory_order_relaxed); }
  void count_ended() noexcept { connections_.fetch_sub(1, std::memory_order_relaxed); }

  bool over_share(const Worker& worker) const noexcept;
  bool within_share(const Worker& worker) const noexcept;
  void start_accepting(Worker& worker) noexcept;
  void stop_accepting(Worker& worker) noexcept;
  // Registers the worker again, which puts it at the back of the wait queue.
  void requeue(Worker& worker) noexcept;
  // Leaves what waits on the listening socket to the least busy other worker.
  void hand_on(const Worker& worker) const noexcept;
  // Whether accepting is paused; forgets a pause that has ended.
  bool paused() noexcept;
  // The accept failed with `error`, other than EAGAIN: a connection lost
  // (nothing to do), a pause (logged once a round), or the error text when
  // accepting has failed for good.
  std::string failed(int error);
  // A connection was taken by an accept that began when `rounds` rounds of
  // pauses had begun: unless one has begun since (on another worker, whose
  // accept failed after this one took the last descriptor), the next failure
  // starts the delays afresh.
  void connection_taken(std::uint64_t rounds) noexcept;

  Service& service_;
  const std::string name_;
  int fd_ = -1;                // non-blocking
  std::string local_address_;  // "[::]:8080" or "0.0.0.0:8080"
  std::vector<Worker*> workers_;
  // Connections held by the workers whose loops run, and how many they are: a
  // worker's share is the one divided by the other.
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> live_workers_{0};

  // The pause. Its end, in Clock ticks since the clock's epoch (0: none), is
  // written under the lock and read without it; the timer in every worker's
  // epoll instance is set to it under the lock, so it always holds the end of
  // the last round.
  int resume_fd_ = -1;
  std::atomic<Clock::rep> paused_until_{0};
  std::mutex pause_lock_;
  std::chrono::milliseconds delay_{0};    // of the round in force or last
  std::atomic<bool> retrying_{false};     // a round has begun since the last connection
  std::atomic<std::uint64_t> rounds_{0};  // rounds begun since the start
};

}  // namespace jotpane::runtime
