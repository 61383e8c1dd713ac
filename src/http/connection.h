#pragma once
// One accepted connection: requests read and answered strictly in turn, by a
// coroutine of its own that parks on its worker whenever the socket makes it wait.
#include "runtime/listener.h"
#include "runtime/socket.h"

namespace jotpane::http {

class Router;

// The most bytes read for one request's line and header fields (1 MiB and a
// page): far beyond any browser's head, and a bound on what a client can make
// the server hold before it has a whole request.
constexpr unsigned long kHeadLimit = 1048576 + 4096;

// Makes the coroutine that serves every request arriving on the non-blocking
// socket `fd`, then closes it; it runs once a worker takes its socket
// (Worker::adopt_and_run), the first request read in the worker's pass that
// takes it. Returns none, with `fd` closed, when there is no memory for the
// coroutine.
runtime::Socket* start_connection(int fd, const Router& router) noexcept;

// The program's service: every connection the workers accept is served so.
class HttpService final : public runtime::Service {
 public:
  explicit HttpService(const Router& router) noexcept : router_(router) {}
  runtime::Socket* start(int fd) noexcept override;

 private:
  const Router& router_;
};

}  // namespace jotpane::http
