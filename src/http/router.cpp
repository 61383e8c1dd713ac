#include "http/router.h"

#include "http/path.h"

namespace jotpane::http {
namespace {

void options_reply(const RequestHead& head, RequestBody& body, Response& response) {
  (void)head;
  response.set_header_static("Content-Length", "0");
  if (!body.pending()) return;
  switch (body.drain(kOptionsBodyLimit, kOptionsBodyLimit)) {
    case Drain::done: break;
    case Drain::too_large:
      response.set_header_static("Connection", "close");
      response.body_too_large();
      break;
    case Drain::failed: response.close_connection(); break;
    case Drain::waiting:
      break;  // the answer is given up and built again once more of the body has arrived
  }
}

}  // namespace

void Router::handle(std::string_view pattern, Handler handler) {
  routes_.push_back(Route{std::string(pattern), handler});
}

Handler Router::match(std::string_view path) const noexcept {
  Handler best = nullptr;
  std::size_t best_length = 0;
  for (const Route& route : routes_) {
    const std::string& p = route.pattern;
    bool hit = p.ends_with('/') ? path.starts_with(p) : path == p;
    if (hit && (best == nullptr || p.size() > best_length)) {
      best = route.handler;
      best_length = p.size();
    }
  }
  return best;
}

void Router::serve(const RequestHead& head, RequestBody& body, Response& response) const {
  // An expectation other than "100-continue" cannot be met. The answer's own
  // "Connection: close" field is what ends the connection.
  if (!head.expect.empty() && !head.expects_continue()) {
    response.set_header_static("Connection", "close");
    response.set_status(417);
    return;
  }

  if (head.form == TargetForm::asterisk) {
    if (head.method == "OPTIONS") {
      options_reply(head, body, response);
      return;
    }
    // The connection ends: HTTP/1.1 clients are told so among the answer's
    // own fields, HTTP/1.0 ones by the end of the connection alone.
    if (head.at_least_http11()) response.set_header_static("Connection", "close");
    else response.close_connection();
    response.set_status(400);
    return;
  }

  // A tunnel request names an authority, not a path: nothing to clean.
  if (head.method == "CONNECT") {
    Handler h = match(head.path);
    if (h == nullptr) not_found(response);
    else h(Request{head, body, head.path}, response);
    return;
  }

  std::string encoded;
  std::string_view path = head.path;
  if (needs_encoding(path)) {
    encoded = encode_path(path);
    path = encoded;
  }
  if (!is_clean(path)) {
    std::string target = clean_path(path);
    if (!head.query.empty()) {
      target += '?';
      target.append(head.query);
    }
    redirect_reply(response, head, target, 307);
    return;
  }
  Handler h = match(path);
  if (h == nullptr) not_found(response);
  else h(Request{head, body, path}, response);
}

void error_reply(Response& response, std::string_view message, int status) {
  response.remove_header("Content-Length");
  response.set_header_static("Content-Type", "text/plain; charset=utf-8");
  response.set_header_static("X-Content-Type-Options", "nosniff");
  response.set_status(status);
  std::string text;
  text.reserve(message.size() + 1);
  text.append(message);
  text += '\n';
  response.write(text);
}

void not_found(Response& response) { error_reply(response, "404 page not found", 404); }

void redirect_reply(Response& response, const RequestHead& head, std::string_view target,
                    int status) {
  response.set_header("Location", location_value(target));
  const bool get = head.method == "GET";
  if (get || head.method == "HEAD")
    response.set_header_static("Content-Type", "text/html; charset=utf-8");
  response.set_status(status);
  if (get) response.write(redirect_body(target));
}

}  // namespace jotpane::http
