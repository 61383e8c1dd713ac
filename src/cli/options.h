#pragma once
// The command line: one option, `port`, in the classic single-or-double dash style.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace jotpane {

constexpr std::int64_t kDefaultPort = 8080;

struct CommandLine {
  enum class Outcome { run, help, error };
  Outcome outcome = Outcome::run;
  std::int64_t port = kDefaultPort;
  std::string error;  // the error line without its line feed, when outcome == error
};

// Parses the arguments that follow the program's name.
CommandLine parse_command_line(std::span<const std::string_view> args);

// The three-line usage text, each line ended by a line feed.
std::string usage_text(std::string_view program);

// ":" and the port in decimal, as used in the start-up line and as the listen address.
std::string listen_address(std::int64_t port);

}  // namespace jotpane
