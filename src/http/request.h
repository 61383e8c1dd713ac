#pragma once
// Reading one request head (request line and header fields) from bytes.
//
// The parser keeps no pointers into the bytes it is given, only offsets, so the
// caller may grow or move its buffer between calls; each call examines only the
// lines completed since the last one, so a head trickled in byte by byte costs
// linear time. It stores no header fields: the server only ever needs a handful
// of facts about them, which are gathered in the same pass.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/fields.h"

namespace jotpane::http {

// Why a head was refused. The reader only reports it; the connection answers each
// with a fixed reply (http/refusals.h) and closes.
enum class Refusal {
  none,
  head_too_large,                 // 431
  missing_host,                   // 400 with a reason
  malformed_host,                 // 400 with a reason
  invalid_header_name,            // 400 with a reason
  invalid_header_value,           // 400 with a reason
  unsupported_version,            // 505
  unsupported_transfer_encoding,  // 501
  bad_request,                    // plain 400; stays last (refusals.cpp counts up to it)
};

enum class TargetForm { origin, absolute, authority, asterisk };

// HTTP/1.1 or later: a version whose rules (Host required, persistent by
// default, chunked bodies) apply.
constexpr bool is_http11_or_later(int major, int minor) noexcept {
  return major > 1 || (major == 1 && minor >= 1);
}
enum class BodyFraming { none, length, chunked };

// What the rest of the server needs to know about a request. The views point
// into the bytes that were parsed.
struct RequestHead {
  std::string_view method;
  std::string_view target;
  TargetForm form = TargetForm::origin;
  std::string_view path;   // as sent, still percent-encoded; empty for an authority
  std::string_view query;  // without its "?"
  int major = 1;
  int minor = 1;

  BodyFraming framing = BodyFraming::none;
  std::uint64_t content_length = 0;

  bool close_requested = false;       // a Connection field holds "close"
  bool keep_alive_requested = false;  // the first Connection field holds "keep-alive"
  std::string_view expect;            // the first Expect field's value
  // Length and chunked framing both given, or an HTTP/1.0 request naming a
  // transfer coding: the framing cannot be trusted beyond this request.
  bool ambiguous_framing = false;

  bool at_least_http11() const noexcept { return is_http11_or_later(major, minor); }
  // The client waits for "100 Continue" before it sends its body.
  bool expects_continue() const noexcept { return has_token(expect, "100-continue"); }
  bool has_body() const noexcept {
    return framing == BodyFraming::chunked ||
           (framing == BodyFraming::length && content_length > 0);
  }
};

class HeadParser {
 public:
  enum class Status { incomplete, complete, refused };

  // Forgets everything; call before each request.
  void reset() noexcept { *this = HeadParser{}; }

  // `bytes` starts at the first byte of this request and holds every byte
  // received so far (it may hold more than the head). Returns complete once the
  // empty line ending the head has been seen.
  Status parse(std::string_view bytes) noexcept;

  Refusal refusal() const noexcept { return refusal_; }
  // Bytes of the head, its empty line included; valid once complete.
  std::size_t head_length() const noexcept { return head_length_; }
  // The request, with views into `bytes` (the same bytes given to parse()).
  RequestHead head(std::string_view bytes) const noexcept;

 private:
  struct Span {
    std::uint32_t begin = 0, length = 0;
    // Where `part`, a view into `bytes`, lies in them.
    static Span of(std::string_view part, std::string_view bytes) noexcept {
      return Span{static_cast<std::uint32_t>(part.data() - bytes.data()),
                  static_cast<std::uint32_t>(part.size())};
    }
    std::string_view in(std::string_view bytes) const noexcept {
      return bytes.substr(begin, length);
    }
  };

  Status refuse(Refusal why) noexcept;
  bool parse_request_line(std::string_view bytes, std::size_t begin, std::size_t end) noexcept;
  bool parse_field_line(std::string_view bytes, std::size_t begin, std::size_t end) noexcept;
  Status finish(std::string_view bytes) noexcept;

  std::size_t line_start_ = 0;  // first byte of the line being read
  std::size_t scanned_ = 0;     // bytes already searched for a line feed
  std::size_t head_length_ = 0;
  bool have_request_line_ = false;
  Refusal refusal_ = Refusal::none;

  Span method_, target_, path_, query_;
  TargetForm form_ = TargetForm::origin;
  int major_ = 1, minor_ = 1;

  unsigned host_count_ = 0;
  bool host_malformed_ = false;
  bool bad_name_ = false;
  bool bad_value_ = false;
  bool any_field_ = false;

  unsigned length_count_ = 0;
  Span length_value_;
  bool length_conflict_ = false;

  unsigned coding_count_ = 0;
  bool coding_is_chunked_ = false;

  unsigned connection_count_ = 0;
  bool close_ = false;
  bool keep_alive_ = false;

  bool have_expect_ = false;
  Span expect_;
};

}  // namespace jotpane::http
