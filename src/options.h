#pragma once
// The command line: one option, `port`, in the classic single-or-double dash style.
#include <cstdint>
#include <span>
#include <string>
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

constexpr std::int64_t kDefaultPort = 8080;

struct CommandLine {
  enum class Outcome { run, help, error };
  Outcome outcome = Outcome::run;
  std::int64_t port = kDefaultPort;
  std::string error;  // the error line without its line feed, when outcome == error
};

// The text in double quotes, with a backslash before '"' and '\\', the escapes \a \b \f \n
// \r \t \v, \xNN for other control bytes and bytes that are not valid UTF-8, and \uNNNN or
// \UNNNNNNNN for other characters that are not printable. Printable UTF-8 is kept as it is.
std::string quote_text(std::string_view text);

// Parses the arguments that follow the program's name.
CommandLine parse_command_line(std::span<const std::string_view> args);

// The three-line usage text, each line ended by a line feed.
std::string usage_text(std::string_view program);

// ":" and the port in decimal, as used in the start-up line and as the listen address.
std::string listen_address(std::int64_t port);

}  // namespace jotpane
