#pragma once
// The workers that run every connection: one per core the process may run on,
// each an operating-system thread with its own event loop, accepting the
// connections it serves. Whoever creates the runtime owns it, and it outlives
// its threads: destroying it stops and joins them before anything they use
// goes away. The listener they accept from must outlive it.
#include <cstddef>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "runtime/listener.h"
#include "runtime/worker.h"

namespace jotpane::runtime {

// Called on a worker's thread when its event loop fails, with the error text.
// That worker accepts no more connections, and those it holds wait for ever:
// a program that cannot do without them ends itself here.
using FailureHandler = void (*)(const std::string& error);

// The cores this process may run on (its affinity mask, which `taskset` and a
// container's cpuset limit), at least one.
unsigned usable_cores() noexcept;

// What a worker holds before it has a connection: its epoll instance and its
// wake-up.
constexpr unsigned kDescriptorsPerWorker = 2;
// Workers take at most this share of the descriptors the process may open
// (1 in kWorkerDescriptorShare), so that however small the limit, most of it
// is left for connections: a limit of 1,024 affords 64 workers, one of 32 two.
constexpr unsigned kWorkerDescriptorShare = 8;

// How many of `wanted` workers a process that may open `descriptors` files
// can afford: at least one, however few.
unsigned affordable_workers(unsigned wanted, unsigned long long descriptors) noexcept;

class Runtime {
 public:
  // Creates `workers` workers (at least one), each with its event loop but no
  // thread yet. Throws std::system_error when one cannot be created.
  explicit Runtime(unsigned workers);
  // Every worker accepts from `listener`, whose socket is open, and runs what
  // it accepts. Before start(), once; throws std::system_error when the
  // workers cannot watch it.
  void accept(Listener& listener);
  // Starts one thread per worker. Throws std::system_error when one cannot
  // start; those already started are stopped again. Once only.
  void start(FailureHandler on_failure);
  // Blocks until every worker's loop has ended: for ever, unless each fails
  // and the failure handler returns.
  void wait();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  Worker& worker(std::size_t index) noexcept { return workers_[index]; }
  std::size_t size() const noexcept { return workers_.size(); }

 private:
  std::deque<Worker> workers_;  // never moves its elements
  // Declared after the workers, so destroyed first: each stops and joins its thread.
  std::vector<std::jthread> threads_;
};

}  // namespace jotpane::runtime
