#pragma once
// The syntax of header field values, shared by the request reader and the response writer.
#include <cstdint>
#include <string_view>

namespace jotpane::http {

// Whether `text` is a token: one or more of the characters a method or field name may hold.
bool is_token(std::string_view text) noexcept;

// Whether a comma-separated field value lists `token` (letter case ignored).
bool has_token(std::string_view value, std::string_view token) noexcept;

bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept;

// `text` without the spaces and tabs at either end.
std::string_view trim_blanks(std::string_view text) noexcept;

// Reads a Content-Length value: one or more decimal digits and nothing else (no sign, no
// blanks), at most 2^63 - 1 so that every length fits a signed 64-bit offset. Returns false
// for any other text, leaving `out` unchanged.
bool parse_length(std::string_view text, std::uint64_t& out) noexcept;

}  // namespace jotpane::http
