#pragma once
// The listening socket, and what becomes of each connection the workers accept
// from it and of each accept that fails.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/listener.h"

namespace jotpane::runtime {
class Runtime;
}

namespace jotpane::http {

class Router;

class Server final : public runtime::Acceptor {
 public:
  explicit Server(const Router& router) noexcept : router_(router) {}

  // Opens the listening socket on every local address at `port`; `address` is
  // the listen address as written (":8080"), used in error texts. Returns the
  // error text when it cannot.
  std::optional<std::string> listen(std::int64_t port, std::string_view address);

  // Has every worker of `runtime` accept from the listening socket and serve
  // what it accepts. Before the runtime starts; throws std::system_error when
  // the workers cannot watch the socket.
  void accept_on(runtime::Runtime& runtime);

  // For the workers, on their threads.
  void serve(int fd, runtime::Worker& worker) noexcept override;
  runtime::AcceptFailure failed(int error) override;

 private:
  const Router& router_;
  int fd_ = -1;
  std::string local_address_;  // "[::]:8080" or "0.0.0.0:8080"

  // The back-off after accepts that fail for a while (no descriptor left, say):
  // one round at a time for all the workers, each round logged once.
  std::mutex retry_lock_;
  std::chrono::milliseconds retry_delay_{0};  // of the round in force or last
  runtime::Clock::time_point retry_until_{};  // the end of the round in force
  std::atomic<bool> retrying_{false};         // a round has begun since the last connection
};

}  // namespace jotpane::http
