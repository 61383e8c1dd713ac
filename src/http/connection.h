#pragma once
// One accepted connection: requests read and answered strictly in turn.
namespace jotpane::http {

class Router;

// Request head limit: the request line and header fields of one request.
constexpr unsigned long kHeadLimit = 1048576 + 4096;

// Serves every request that arrives on `fd`, then closes it.
void serve_connection(int fd, const Router& router);

}  // namespace jotpane::http
