#pragma once
// Routing: the answers the server gives by itself (expectations, the "*"
// target), path cleaning with its redirect, and the route table. The router
// knows nothing of sockets: it reads a request head and fills in a Response.
// Route handlers answer from the head alone: the connection drops a body they
// are sent where that keeps the connection.
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"
#include "http/request.h"
#include "http/request_body.h"
#include "http/response.h"

namespace jotpane::http {

class Router {
 public:
  // A pattern that ends in "/" takes every path below it, others only
  // themselves; the longest matching pattern wins.
  void handle(std::string_view pattern, Handler handler);

  // What the answer to `head` does with the request's body, known before any
  // of it is read.
  BodyUse body_use(const RequestHead& head) const noexcept;

  // Answers one request. `body` is how reading its body ended, when the
  // answer reads it (body_use()); done otherwise.
  void serve(const RequestHead& head, Drain body, Response& response) const;

 private:
  // The answers the server gives by itself, whatever the routes.
  enum class OwnAnswer { none, expectation_failed, options, asterisk_refused };
  static OwnAnswer own_answer(const RequestHead& head) noexcept;
  Handler match(std::string_view path) const noexcept;

  struct Route {
    std::string pattern;
    Handler handler;
  };
  std::vector<Route> routes_;
};

// A plain-text error: the message and a line feed, with the given status.
void error_reply(Response& response, std::string_view message, int status);
void not_found(Response& response);
// Sends the client to `target` (a path with an optional query) with `status`.
void redirect_reply(Response& response, const RequestHead& head, std::string_view target,
                    int status);

// The largest request body the reply to "OPTIONS *" reads before giving up: that request
// has no use for a body, so only a small one is worth reading to keep the connection.
constexpr std::uint64_t kOptionsBodyLimit = 4096;

}  // namespace jotpane::http
