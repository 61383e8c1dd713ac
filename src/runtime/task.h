#pragma once
// The coroutine type of a connection: a thread of execution of its own. Its
// frame holds the connection's socket; it is made suspended, first runs when a
// worker takes it (Worker::adopt_and_run), and frees its frame (closing the
// socket) when it returns. An exception that escapes it ends that connection only; one
// other than std::bad_alloc is a bug, on which a build with sanitizers stops.
//
//   Task serve(Accepted, ...) {
//     Socket& socket = co_await this_socket();
//     ...
//   }
#include <coroutine>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "runtime/socket.h"

namespace jotpane::runtime {

// Called with the exception in flight. Running out of memory is a condition
// the server lives with; anything else thrown is a bug, and a build made to
// find bugs (with sanitizers) stops on it so that tests and fuzzers see it.
[[maybe_unused]] inline void stop_unless_out_of_memory() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "jotpane: bug: a connection threw: %s\n", e.what());
  } catch (...) {
    std::fputs("jotpane: bug: a connection threw\n", stderr);
  }
  std::abort();
}

// The descriptor a connection's coroutine serves: the first parameter of every
// Task, taken by the promise's constructor for the socket in the frame before
// the body runs. The body reaches that socket with this_socket(), and may read
// the descriptor here too.
struct Accepted {
  int fd;
};

class Task {
 public:
  struct promise_type {
    template <typename... Rest>
    explicit promise_type(Accepted accepted, Rest&&...) noexcept : socket(accepted.fd) {}

    Task get_return_object() noexcept {
      socket.bind(std::coroutine_handle<promise_type>::from_promise(*this));
      return Task(&socket);
    }
    static Task get_return_object_on_allocation_failure() noexcept { return Task(nullptr); }
    static void* operator new(std::size_t size) noexcept {
      return ::operator new(size, std::nothrow);
    }
    static void operator delete(void* frame) noexcept { ::operator delete(frame); }

    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    // Whatever went wrong (no memory for a buffer, say) went wrong for this
    // connection alone: the frame is freed as on return, which closes the
    // socket, and the worker goes on with the others.
    void unhandled_exception() noexcept {
#ifdef JOTPANE_STOP_ON_BUG
      stop_unless_out_of_memory();
#endif
    }

    Socket socket;
  };

  // The new connection's socket, or none when its frame could not be allocated
  // (the descriptor is then still the caller's).
  Socket* socket() const noexcept { return socket_; }

 private:
  explicit Task(Socket* socket) noexcept : socket_(socket) {}
  Socket* socket_;
};

// Gives a connection's coroutine its own socket without parking it.
class ThisSocket {
 public:
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<Task::promise_type> self) noexcept {
    socket_ = &self.promise().socket;
    return false;  // carry on at once
  }
  Socket& await_resume() const noexcept { return *socket_; }

 private:
  Socket* socket_ = nullptr;
};
inline ThisSocket this_socket() noexcept { return {}; }

}  // namespace jotpane::runtime
