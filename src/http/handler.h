#pragma once
// What a route's handler is given, and its shape.
#include <string_view>

#include "http/request.h"
#include "http/request_body.h"

namespace jotpane::http {

class Response;

struct Request {
  const RequestHead& head;
  RequestBody& body;
  std::string_view path;  // the routed path, percent-encoded
};

using Handler = void (*)(const Request& request, Response& response);

}  // namespace jotpane::http
