/*
 * Checks, compares and splits field values in place, through views of the caller's text, which
 * must outlive what trim_blanks returns.
 */
#include "http/fields.h"

#include "base/chars.h"

namespace jotpane::http {

std::string_view trim_blanks(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool is_token(std::string_view text) noexcept {
  // The loop alone would accept empty text.
  if (text.empty()) return false;
  for (const char c : text)
    if (!chars::is_token_char(c)) return false;
  return true;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (chars::to_lower(a[i]) != chars::to_lower(b[i])) return false;
  return true;
}

bool has_token(std::string_view value, std::string_view token) noexcept {
  while (true) {
    // At the last element comma is npos and substr takes the rest: "keep-alive, close" is tried as
    // "keep-alive", then as "close".
    std::size_t comma = value.find(',');
    if (equals_ignoring_case(trim_blanks(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

bool parse_length(std::string_view text, std::uint64_t& out) noexcept {
  if (text.empty()) return false;
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  std::uint64_t n = 0;
  for (char c : text) {
    if (!chars::is_digit(c)) return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so n cannot pass kMax: after 922337203685477580 a 7 reaches 2^63
    // - 1 exactly, while an 8 is refused.
    if (n > (kMax - d) / 10) return false;
    n = n * 10 + d;
  }
  out = n;
  return true;
}

}  // namespace jotpane::http
