#include "runtime/runtime.h"

#include <stop_token>

namespace jotpane::runtime {

Runtime::Runtime(unsigned workers) {
  if (workers == 0) workers = 1;
  for (unsigned i = 0; i < workers; ++i) workers_.emplace_back();
}

void Runtime::start(FailureHandler on_failure) {
  threads_.reserve(workers_.size());
  for (Worker& worker : workers_) {
    threads_.emplace_back([&worker, on_failure](const std::stop_token& stop) {
      const std::stop_callback wake(stop, [&worker] { worker.wake(); });
      const std::string error = worker.run(stop);
      if (!error.empty()) on_failure(error);
    });
  }
}

Worker& Runtime::next() noexcept {
  Worker& worker = workers_[turn_];
  turn_ = turn_ + 1 == workers_.size() ? 0 : turn_ + 1;
  return worker;
}

}  // namespace jotpane::runtime
