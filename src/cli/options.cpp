/*
 * Walks the arguments from left to right, splitting each option into a name and a value and
 * passing the value to parse_int64. The first error or help request ends the walk, and a repeated
 * port overwrites the earlier one. Whatever follows the options is ignored.
 */
#include "cli/options.h"

#include <cstddef>
#include <string>
#include <utility>

#include "cli/number.h"
#include "cli/quote.h"

namespace jotpane {

namespace {

constexpr std::string_view kOptionName = "port";
constexpr std::string_view kOptionUsage = "port to listen on";

}  // namespace

CommandLine parse_command_line(std::span<const std::string_view> args) {
  CommandLine result;
  const auto fail = [&result](std::string message) {
    result.outcome = CommandLine::Outcome::error;
    result.error = std::move(message);
    return result;
  };

  std::size_t i = 0;
  while (i < args.size()) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends the options
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options and is consumed
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    // "-" and "--" have already left the loop, so name holds at least one character here;
    // "---port" and "-=5" are rejected.
    if (name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + std::string(arg));
    ++i;

    bool has_value = false;
    std::string_view value;
    // "-port=80" splits into "port" and "80". "-port=" yields an empty value, and has_value keeps
    // it from taking the next argument, so parse_int64 reports a syntax error.
    const std::size_t eq = name.find('=', 1);
    if (eq != std::string_view::npos) {
      has_value = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    if (name != kOptionName) {
      if (name == "h" || name == "help") {
        result.outcome = CommandLine::Outcome::help;
        return result;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (!has_value) {
      if (i == args.size()) return fail("flag needs an argument: -" + std::string(name));
      // The next argument is taken even if it starts with a dash: "-port -5" reads -5.
      value = args[i++];
    }
    const IntParse parsed = parse_int64(value);
    if (parsed.error != IntError::none) {
      const char* reason = parsed.error == IntError::range ? "value out of range" : "parse error";
      return fail("invalid value " + quote_text(value) + " for flag -" + std::string(name) + ": " +
                  reason);
    }
    result.port = parsed.value;
  }
  return result;
}

std::string usage_text(std::string_view program) {
  std::string text = "Usage of ";
  text += program;
  text += ":\n  -";
  text += kOptionName;
  text += " int\n    \t";
  text += kOptionUsage;
  text += " (default " + std::to_string(kDefaultPort) + ")\n";
  return text;
}

std::string listen_address(std::int64_t port) { return ":" + std::to_string(port); }

}  // namespace jotpane
