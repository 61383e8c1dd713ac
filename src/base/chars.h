#pragma once
// ASCII character classes and hexadecimal digits, shared by the command line,
// the request reader, the chunked decoder and the path code.
#include <array>
#include <cstddef>
#include <string_view>

namespace jotpane::chars {

// A 256-entry table: letters and digits, plus the bytes of `extra`.
constexpr std::array<bool, 256> alnum_and(std::string_view extra) {
  std::array<bool, 256> table{};
  for (std::size_t c = '0'; c <= '9'; ++c) table[c] = true;
  for (std::size_t c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (std::size_t c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (char c : extra) table[static_cast<unsigned char>(c)] = true;
  return table;
}

// A character as the byte it is, for indexing tables such as those of alnum_and().
constexpr unsigned char byte(char c) noexcept { return static_cast<unsigned char>(c); }

// The characters a token may hold: a method, a field name.
inline constexpr std::array<bool, 256> kTokenChar = alnum_and("!#$%&'*+-.^_`|~");
constexpr bool is_token_char(char c) noexcept { return kTokenChar[byte(c)]; }

// The ASCII control characters: below the space, and DEL.
constexpr bool is_control(char c) noexcept { return byte(c) < 0x20 || c == 0x7f; }

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_alpha(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr char to_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
constexpr char to_upper(char c) noexcept {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

// The value of a hexadecimal digit, either case, or -1.
constexpr int hex_value(char c) noexcept {
  if (is_digit(c)) return c - '0';
  const char l = to_lower(c);
  if (l >= 'a' && l <= 'f') return l - 'a' + 10;
  return -1;
}

// The lower-case hexadecimal digit for the low four bits of `value`.
constexpr char hex_digit(unsigned value) noexcept { return "0123456789abcdef"[value & 15U]; }
constexpr char hex_digit_upper(unsigned value) noexcept { return to_upper(hex_digit(value)); }

}  // namespace jotpane::chars
