#pragma once
// A listening socket that every worker accepts from, each serving what it
// accepts, and what the program decides about each accepted connection and
// each failed accept. The runtime knows nothing of what the connections speak.
#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "runtime/socket.h"

namespace jotpane::runtime {

class Worker;

// What the workers do after an accept failed.
struct AcceptFailure {
  enum class Verdict {
    skip,   // that connection is lost, nothing else: go on accepting
    pause,  // no worker accepts until `resume_at`
    fail,   // accepting has failed for good: the worker's loop ends with `error`
  };
  Verdict verdict = Verdict::skip;
  Clock::time_point resume_at{};
  std::string error;
};

// The program's side of accepting. Called on the thread of the worker that
// accepted, so several workers may call at once.
class Acceptor {
 public:
  // Serves `fd`, a connection just accepted (non-blocking, closed on exec), on
  // `worker`, or closes it.
  virtual void serve(int fd, Worker& worker) noexcept = 0;
  // The accept failed with `error`, an errno value other than EAGAIN (which
  // only means that no connection is waiting).
  virtual AcceptFailure failed(int error) = 0;

 protected:
  ~Acceptor() = default;
};

// What the workers share about the listening socket.
struct Listening {
  int fd = -1;  // non-blocking
  Acceptor* acceptor = nullptr;
  // A timer in every worker's epoll instance that falls due when a pause ends.
  int resume_fd = -1;
  // Until when no worker accepts, in Clock ticks since its epoch.
  std::atomic<Clock::rep> paused_until{0};
  // Connections held by the workers whose loops run, and how many they are: a
  // worker's share is the one divided by the other.
  std::atomic<std::size_t> held{0};
  std::atomic<std::size_t> running{0};
  std::vector<Worker*> workers;
};

}  // namespace jotpane::runtime
