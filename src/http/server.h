#pragma once
// The listening socket and the accept loop, which hands each connection to a worker.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace jotpane::http {

class Router;

class Server {
 public:
  explicit Server(const Router& router) noexcept : router_(router) {}

  // Opens the listening socket on every local address at `port`; `address` is
  // the listen address as written (":8080"), used in error texts. Returns the
  // error text when it cannot.
  std::optional<std::string> listen(std::int64_t port, std::string_view address);

  // Accepts connections until accepting fails for good; returns that error's text.
  std::string serve();

 private:
  const Router& router_;
  int fd_ = -1;
  std::string local_address_;  // "[::]:8080" or "0.0.0.0:8080"
};

// The wait before the next accept after a passing failure: 5 ms, then
// doubling up to 1 s.
std::chrono::milliseconds next_retry_delay(std::chrono::milliseconds previous) noexcept;
// "5ms", "640ms", "1s".
std::string format_delay(std::chrono::milliseconds delay);
// The system's description of an error, in lower case ("address already in use").
std::string error_description(int error);

}  // namespace jotpane::http
