#pragma once
// Connections as user-space threads of execution.
//
// Each accepted connection is a coroutine that runs on one worker: an
// operating-system thread with its own epoll instance, one per core. The
// connection's socket is registered with its worker once, edge-triggered, for
// reading and writing; whenever the socket has nothing to read or no room to
// write, the coroutine parks and the worker runs the others. A parked
// connection costs its coroutine frame and nothing else.
//
// Everything here but Worker::adopt runs on the worker's own thread, so
// nothing needs a lock: the accept loop's hand-over is the registration with
// the worker's epoll instance, and the first event that epoll reports for the
// socket starts the coroutine on the worker.
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <exception>
#include <new>
#include <thread>
#include <vector>

namespace jotpane::http {

class Worker;

// What a parked connection waits for.
enum class Wait : unsigned char { readable, writable, timer };

// A connection's socket as its worker sees it. Readiness is remembered from
// edge-triggered events and forgotten when a read or write finds the socket
// drained or full, so the connection knows without a system call whether
// trying again can succeed.
struct Socket {
  Socket() = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();  // closes the descriptor

  int fd = -1;
  Worker* worker = nullptr;
  std::coroutine_handle<> coroutine;
  bool readable = false;
  bool writable = true;
  bool peer_closed = false;    // the peer sent its end: reads never wait again
  Wait wait = Wait::readable;  // a new connection waits for its first bytes
};

// The coroutine type of a connection: it starts parked, waiting to read, and
// frees its frame (closing the socket) when it returns.
class ConnectionTask {
 public:
  struct promise_type {
    // The coroutine's first parameter is where it finds its socket, which
    // lives in the frame beside this promise.
    template <typename... Rest>
    explicit promise_type(Socket*& socket, Rest&&...) noexcept {
      socket = &socket_;
    }

    ConnectionTask get_return_object() noexcept {
      socket_.coroutine = std::coroutine_handle<promise_type>::from_promise(*this);
      return ConnectionTask(&socket_);
    }
    static ConnectionTask get_return_object_on_allocation_failure() noexcept {
      return ConnectionTask(nullptr);
    }
    static void* operator new(std::size_t size) noexcept {
      return ::operator new(size, std::nothrow);
    }
    static void operator delete(void* frame) noexcept { ::operator delete(frame); }

    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }

   private:
    Socket socket_;
  };

  // The new connection's socket, or none when its frame could not be allocated.
  Socket* socket() const noexcept { return socket_; }

 private:
  explicit ConnectionTask(Socket* socket) noexcept : socket_(socket) {}
  Socket* socket_;
};

class Worker {
 public:
  Worker();  // creates the epoll instance; throws std::system_error when it cannot
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Called from the accept loop's thread: takes over a new connection whose
  // socket field is set but not yet registered. False when the socket cannot
  // be registered; the caller then destroys the coroutine.
  bool adopt(Socket& socket) noexcept;

  // Runs the event loop on the calling thread; never returns.
  [[noreturn]] void run();

  // Parks `socket`'s connection for `delay`.
  void sleep(Socket& socket, std::chrono::milliseconds delay);

 private:
  struct Timer {
    std::chrono::steady_clock::time_point due;
    Socket* socket;
  };

  int next_timeout_ms() const;
  void note_event(Socket& socket, unsigned events);
  void wake_due_timers();

  int epoll_fd_ = -1;
  // Every delay is the same length, so timers fall due in the order they were
  // set: a queue is enough.
  std::deque<Timer> timers_;
  // Connections to resume in this turn of the loop.
  std::vector<Socket*> run_queue_;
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

// Parks for a while; other connections run meanwhile.
struct Sleep {
  Socket& socket;
  std::chrono::milliseconds delay;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<>) const { socket.worker->sleep(socket, delay); }
  void await_resume() const noexcept {}
};

// One worker per core, each on a thread of its own, and the choice among them.
class Workers {
 public:
  // Starts `count` workers (at least one).
  explicit Workers(unsigned count);
  // The worker for the next connection, in turn.
  Worker& next() noexcept;

 private:
  std::deque<Worker> workers_;  // never moves its elements
  std::size_t turn_ = 0;
};

}  // namespace jotpane::http
