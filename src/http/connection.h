#pragma once
// One accepted connection: requests read and answered strictly in turn, by a
// coroutine of its own that parks on its worker whenever the socket makes it wait.
#include "http/scheduler.h"

namespace jotpane::http {

class Router;

// Request head limit: the request line and header fields of one request.
constexpr unsigned long kHeadLimit = 1048576 + 4096;

// Serves every request that arrives on the non-blocking socket `fd` on
// `worker`, then closes it. Returns false, with `fd` closed, when the
// connection cannot be taken on (no memory for it).
bool start_connection(int fd, Worker& worker, const Router& router);

}  // namespace jotpane::http
