#pragma once
// The answers the server gives by itself, as they go over the wire, with the Date value
// written "<date>": one place for the texts that unit and black-box tests both expect.
#include <string>
#include <string_view>

namespace jotpane::answers {

inline constexpr std::string_view kNotFoundBody = "404 page not found\n";

// The whole 404 answer; `connection` is the Connection field's value, when one is sent.
inline std::string not_found(std::string_view version = "HTTP/1.1",
                             std::string_view connection = {}) {
  std::string text(version);
  text +=
      " 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n";
  if (!connection.empty()) text += "Connection: " + std::string(connection) + "\r\n";
  return text + "\r\n" + std::string(kNotFoundBody);
}

// The body of a redirect answer to GET, for a target already escaped for HTML.
inline std::string redirect_body(std::string_view escaped_target) {
  return "<a href=\"" + std::string(escaped_target) + "\">Temporary Redirect</a>.\n\n";
}

// The fixed reply to a refused request head: status code and reason, then the body, which
// repeats them unless given.
inline std::string refusal(std::string_view status, std::string_view body = {}) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
         std::string(body.empty() ? status : body);
}

}  // namespace jotpane::answers
