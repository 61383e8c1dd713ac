#pragma once
// The syntax of a number on the command line.
#include <cstdint>
#include <string_view>

namespace jotpane {

enum class IntError { none, syntax, range };

struct IntParse {
  std::int64_t value = 0;
  IntError error = IntError::none;
};

// Reads a signed 64-bit integer: optional sign, then decimal, 0x/0o/0b prefixed,
// or leading-0 octal digits, with single underscores between digits.
IntParse parse_int64(std::string_view text) noexcept;

}  // namespace jotpane
