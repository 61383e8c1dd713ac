#pragma once
// The workers that run every connection: one per core, each an operating-system
// thread with its own event loop. Whoever creates the runtime owns it, and it
// outlives its threads: destroying it stops and joins them before anything
// they use goes away.
#include <cstddef>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "runtime/worker.h"

namespace jotpane::runtime {

// Called on a worker's thread when its event loop fails, with the error text.
using FailureHandler = void (*)(const std::string& error);

class Runtime {
 public:
  // Creates `workers` workers (at least one), each with its event loop but no
  // thread yet. Throws std::system_error when one cannot be created.
  explicit Runtime(unsigned workers);
  // Starts one thread per worker. Throws std::system_error when one cannot
  // start; those already started are stopped again. Once only.
  void start(FailureHandler on_failure);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The worker for the next connection, in turn. On the accept loop's thread.
  Worker& next() noexcept;
  std::size_t size() const noexcept { return workers_.size(); }

 private:
  std::deque<Worker> workers_;  // never moves its elements
  // Declared after the workers, so destroyed first: each stops and joins its thread.
  std::vector<std::jthread> threads_;
  std::size_t turn_ = 0;
};

}  // namespace jotpane::runtime
