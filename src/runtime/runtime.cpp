#include "runtime/runtime.h"

#include <sched.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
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

Runtime::Runtime(unsigned workers) {
  if (workers == 0) workers = 1;
  for (unsigned i = 0; i < workers; ++i) workers_.emplace_back();
}

Runtime::~Runtime() {
  // The threads first: they use the timer.
  threads_.clear();
  workers_.clear();
  if (listening_ && listening_->resume_fd >= 0) ::close(listening_->resume_fd);
}

void Runtime::listen(int fd, Acceptor& acceptor) {
  Listening& listening = listening_.emplace();
  listening.fd = fd;
  listening.acceptor = &acceptor;
  listening.resume_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (listening.resume_fd < 0)
    throw std::system_error(errno, std::generic_category(), "timerfd_create");
  for (Worker& worker : workers_) listening.workers.push_back(&worker);
  for (Worker& worker : workers_) worker.listen(listening);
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

void Runtime::wait() {
  for (std::jthread& thread : threads_)
    if (thread.joinable()) thread.join();
}

}  // namespace jotpane::runtime
