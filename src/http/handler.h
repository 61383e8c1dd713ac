#pragma once
// What a route's handler is given, and its shape.
#include <string_view>

#include "http/request.h"

namespace jotpane::http {

class Response;

// A handler answers from the head: any body the request has is the
// connection's to drop (http/persistence.h).
struct Request {
  const RequestHead& head;
  std::string_view path;  // the routed path, percent-encoded
};

using Handler = void (*)(const Request& request, Response& response);

}  // namespace jotpane::http
