#include "http/router.h"

#include "http/path.h"

namespace jotpane::http {
namespace {

// The reply to "OPTIONS *", once its body, if any, has been read up to
// kOptionsBodyLimit (`body`: how that ended).
void options_reply(Drain body, Response& response) {
  response.set_header_static("Content-Length", "0");
  switch (body) {
    case Drain::done: break;
    case Drain::too_large:
      response.set_header_static("Connection", "close");
      response.body_too_large();
      break;
    case Drain::failed:
    case Drain::waiting:  // never: the connection answers once reading has ended
      response.close_connection();
      break;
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

Router::OwnAnswer Router::own_answer(const RequestHead& head) noexcept {
  // An expectation other than "100-continue" cannot be met.
  if (!head.expect.empty() && !head.expects_continue()) return OwnAnswer::expectation_failed;
  if (head.form != TargetForm::asterisk) return OwnAnswer::none;
  return head.method == "OPTIONS" ? OwnAnswer::options : OwnAnswer::asterisk_refused;
}

BodyUse Router::body_use(const RequestHead& head) const noexcept {
  switch (own_answer(head)) {
    case OwnAnswer::expectation_failed:
    case OwnAnswer::asterisk_refused: return {BodyUse::Kind::leave, {}};
    case OwnAnswer::options: return {BodyUse::Kind::read, {kOptionsBodyLimit, kOptionsBodyLimit}};
    case OwnAnswer::none: break;
  }
  return {BodyUse::Kind::drop, {}};
}

void Router::serve(const RequestHead& head, Drain body, Response& response) const {
  switch (own_answer(head)) {
    case OwnAnswer::expectation_failed:
      // The answer's own "Connection: close" field is what ends the connection.
      response.set_header_static("Connection", "close");
      response.set_status(417);
      return;
    case OwnAnswer::options: options_reply(body, response); return;
    case OwnAnswer::asterisk_refused:
      // The connection ends: HTTP/1.1 clients are told so among the answer's
      // own fields, HTTP/1.0 ones by the end of the connection alone.
      if (head.at_least_http11()) response.set_header_static("Connection", "close");
      else response.close_connection();
      response.set_status(400);
      return;
    case OwnAnswer::none: break;
  }

  // A tunnel request names an authority, not a path: nothing to clean.
  if (head.method == "CONNECT") {
    Handler h = match(head.path);
    if (h == nullptr) not_found(response);
    else h(Request{head, head.path}, response);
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
  else h(Request{head, path}, response);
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
