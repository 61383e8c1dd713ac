#pragma once
// The listening socket and the accept loop, which hands each connection to a worker.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace jotpane::runtime {
class Runtime;
}

namespace jotpane::http {

class Router;

class Server {
 public:
  explicit Server(const Router& router) noexcept : router_(router) {}

  // Opens the listening socket on every local address at `port`; `address` is
  // the listen address as written (":8080"), used in error texts. Returns the
  // error text when it cannot.
  std::optional<std::string> listen(std::int64_t port, std::string_view address);

  // Accepts connections and hands each to the runtime's workers in turn, until
  // accepting fails for good; returns that error's text.
  std::string serve(runtime::Runtime& runtime);

 private:
  const Router& router_;
  int fd_ = -1;
  std::string local_address_;  // "[::]:8080" or "0.0.0.0:8080"
};

}  // namespace jotpane::http
