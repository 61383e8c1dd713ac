/*
 * Builds the full HTTP/1.1 reply for each Refusal while compiling and hands it out at run time by
 * table lookup. wording() picks the texts, make_reply() joins them with the fixed fields, and
 * refusal_reply() returns a view into the resulting table, valid for the life of the program.
 */
#include "http/refusals.h"

#include <array>
#include <cstddef>

namespace jotpane::http {
namespace {

// The status line's code and reason; the body repeats it unless given.
struct Wording {
  std::string_view status;
  std::string_view body;
};

constexpr Wording wording(Refusal refusal) {
  switch (refusal) {
    case Refusal::head_too_large: return {"431 Request Header Fields Too Large", {}};
    case Refusal::missing_host: return {"400 Bad Request: missing required Host header", {}};
    case Refusal::malformed_host: return {"400 Bad Request: malformed Host header", {}};
    case Refusal::invalid_header_name: return {"400 Bad Request: invalid header name", {}};
    case Refusal::invalid_header_value: return {"400 Bad Request: invalid header value", {}};
    case Refusal::unsupported_version:
      return {"505 HTTP Version Not Supported: unsupported protocol version", {}};
    case Refusal::unsupported_transfer_encoding:
      return {"501 Not Implemented", "Unsupported transfer encoding"};
    case Refusal::bad_request: return {"400 Bad Request", {}};
    case Refusal::none: break;
  }
  return {};
}

constexpr std::string_view kFields =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// Room for the longest reply (about 210 bytes); a longer one fails to compile.
constexpr std::size_t kReplyCapacity = 256;

struct Reply {
  std::array<char, kReplyCapacity> bytes{};
  std::size_t size = 0;
  // at() throws when the text outgrows the array, and a throw during constant evaluation stops the
  // build.
  constexpr void append(std::string_view text) {
    for (const char c : text) bytes.at(size++) = c;
  }
};

constexpr Reply make_reply(Refusal refusal) {
  Reply reply;
  const Wording w = wording(refusal);
  // Refusal::none has no status, so its entry keeps size 0 and yields an empty view.
  if (w.status.empty()) return reply;
  reply.append("HTTP/1.1 ");
  reply.append(w.status);
  reply.append(kFields);
  // A missing Host sends its whole status text again as the body. No Content-Length is sent, so
  // closing the connection marks the body's end.
  reply.append(w.body.empty() ? w.status : w.body);
  return reply;
}

// Every reply, built while compiling, indexed by the Refusal's value.
constexpr std::size_t kRefusalCount = static_cast<std::size_t>(Refusal::bad_request) + 1;
constexpr auto kReplies = [] {
  std::array<Reply, kRefusalCount> all{};
  for (std::size_t i = 0; i < all.size(); ++i) all.at(i) = make_reply(static_cast<Refusal>(i));
  return all;
}();

}  // namespace

std::string_view refusal_reply(Refusal refusal) noexcept {
  const auto i = static_cast<std::size_t>(refusal);
  // A value outside the enum, even a negative one wrapped by the cast, gets an empty reply.
  if (i >= kReplies.size()) return {};
  return {kReplies[i].bytes.data(), kReplies[i].size};
}

}  // namespace jotpane::http
