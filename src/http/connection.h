#pragma once
// One accepted connection: requests read and answered strictly in turn, by a
// coroutine of its own that parks on its worker whenever the socket makes it wait.
#include "runtime/worker.h"

namespace jotpane::http {

class Router;

// The most bytes read for one request's line and header fields (1 MiB and a
// page): far beyond any browser's head, and a bound on what a client can make
// the server hold before it has a whole request.
constexpr unsigned long kHeadLimit = 1048576 + 4096;

// Serves every request that arrives on the non-blocking socket `fd` on
// `worker`, then closes it; on the worker's thread, or before it runs. The
// first request is read in the worker's current pass (its first, before it
// runs). Returns false, with `fd` closed, when there is no memory for the
// connection's coroutine.
bool start_connection(int fd, runtime::Worker& worker, const Router& router);

}  // namespace jotpane::http
