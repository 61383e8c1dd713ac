#include "cli/number.h"

#include <cstddef>
#include <cstdint>

#include "base/chars.h"

namespace jotpane {

IntParse parse_int64(std::string_view text) noexcept {
  const IntParse syntax_error{0, IntError::syntax};
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax_error;

  int base = 10;
  bool after_prefix = false;
  if (s[0] == '0' && s.size() >= 2) {
    const char prefix = chars::to_lower(s[1]);
    if (prefix == 'x' || prefix == 'o' || prefix == 'b') {
      base = prefix == 'x' ? 16 : prefix == 'o' ? 8 : 2;
      s.remove_prefix(2);
      after_prefix = true;
    } else {
      base = 8;  // a leading zero: octal, and the zero itself counts as a digit
    }
  }

  // An underscore must follow a digit or the base prefix, and be followed by a digit.
  enum class Last { start, digit, underscore };
  Last last = after_prefix ? Last::digit : Last::start;
  std::size_t digits = 0;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (const char c : s) {
    if (c == '_') {
      if (last != Last::digit) return syntax_error;
      last = Last::underscore;
      continue;
    }
    const int d = chars::hex_value(c);  // the digit in bases up to 16, or -1
    if (d < 0 || d >= base) return syntax_error;
    last = Last::digit;
    ++digits;
    const auto ubase = static_cast<std::uint64_t>(base);
    const auto ud = static_cast<std::uint64_t>(d);
    if (magnitude > (UINT64_MAX - ud) / ubase) {
      overflow = true;
    } else {
      magnitude = magnitude * ubase + ud;
    }
  }
  if (digits == 0 || last == Last::underscore) return syntax_error;

  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(INT64_MAX);
  if (overflow || magnitude > kMaxPositive + (negative ? 1 : 0)) {
    return IntParse{negative ? INT64_MIN : INT64_MAX, IntError::range};
  }
  if (negative) {
    // -(2^63) has no positive counterpart; build it without overflowing.
    const std::int64_t value =
        magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    return IntParse{value, IntError::none};
  }
  return IntParse{static_cast<std::int64_t>(magnitude), IntError::none};
}

}  // namespace jotpane
