/*
 * Sizes the set of workers and runs each on a thread of its own. accept() comes before start(),
 * since a worker has to join the listener before its loop runs. wait() blocks until the loops have
 * ended; destruction asks those still running to stop and joins them.
 */
#include "runtime/runtime.h"

#include <sched.h>
#include <stop_token>
#include <system_error>

namespace jotpane::runtime {

unsigned usable_cores() noexcept {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (::sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 0)
    return static_cast<unsigned>(CPU_COUNT(&cores));
  const unsigned online = std::thread::hardware_concurrency();
  return online > 0 ? online : 1;
}

unsigned affordable_workers(unsigned wanted, unsigned long long descriptors) noexcept {
  const unsigned long long affordable =
      descriptors / (kWorkerDescriptorShare * kDescriptorsPerWorker);
  if (affordable < wanted) wanted = static_cast<unsigned>(affordable);
  return wanted > 0 ? wanted : 1;
}

Runtime::Runtime(unsigned workers) {
  if (workers == 0) workers = 1;
  for (unsigned i = 0; i < workers; ++i) workers_.emplace_back();
}

Runtime::~Runtime() {
  // The threads first: they use the workers.
  threads_.clear();
  workers_.clear();
}

void Runtime::accept(Listener& listener) {
  for (Worker& worker : workers_) listener.join(worker);
}

void Runtime::start(FailureHandler on_failure) {
  threads_.reserve(workers_.size());
  for (Worker& worker : workers_) {
    // Each thread keeps its own copy of the handler, and several may call it at the same time.
    threads_.emplace_back([&worker, on_failure](const std::stop_token& stop) {
      // The worker may be asleep in its loop when the stop is requested, so the request also wakes
      // it.
      const std::stop_callback wake(stop, [&worker] { worker.wake(); });
      const std::string error = worker.run(stop);
      if (!error.empty()) on_failure(error);
    });
  }
}

void Runtime::wait() {
  for (std::jthread& thread : threads_)
    if (thread.joinable()) thread.join();
}

}  // namespace jotpane::runtime
