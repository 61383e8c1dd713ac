/*
 * Specifies the command line: which arguments start the server and on which port, which ask for
 * help, and the exact wording of each error. One parameterized test runs three tables, one per
 * outcome, and a separate test fixes the usage text. Parsing goes from left to right and stops at
 * the first help request, the first error or the first argument that is not an option. What
 * follows that point has no effect, and many cases exist to prove it.
 */
#include "cli/options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace jotpane {
namespace {

struct CommandCase {
  // The arguments without the program name, so an empty list stands for a start without any
  // options.
  std::vector<std::string_view> args;
  CommandLine::Outcome outcome;
  std::int64_t port;       // checked when the outcome is run
  std::string_view error;  // checked when the outcome is error
};

// Lets GoogleTest show a failing case as its arguments. The quotes make empty arguments and
// embedded spaces visible.
std::ostream& operator<<(std::ostream& os, const CommandCase& c) {
  os << '[';
  for (const auto& a : c.args) os << " '" << a << "'";
  return os << " ]";
}

class ParseCommandLine : public testing::TestWithParam<CommandCase> {};

TEST_P(ParseCommandLine, GivesTheOutcome) {
  const CommandCase& c = GetParam();
  const CommandLine got = parse_command_line(c.args);
  // Stops here on a wrong outcome, since the port and error checks below depend on it. The
  // parser's own error is printed to show why it refused the input.
  ASSERT_EQ(got.outcome, c.outcome) << "error: " << got.error;
  if (c.outcome == CommandLine::Outcome::run) {
    EXPECT_EQ(got.port, c.port);
  }
  if (c.outcome == CommandLine::Outcome::error) {
    EXPECT_EQ(got.error, c.error);
  } else {
    // Run and help must both leave the error empty. The port is not compared for help, so the 0 in
    // those cases carries no meaning.
    EXPECT_EQ(got.error, "");
  }
}

constexpr auto kRun = CommandLine::Outcome::run;
constexpr auto kHelp = CommandLine::Outcome::help;
constexpr auto kError = CommandLine::Outcome::error;

// Without -port the result is 8080. One or two dashes, and a value after = or in the next
// argument, are equivalent. When the option is repeated the last value wins, so 1, 2, 3 gives 3.
// The values 70000 and -1 are accepted: at this stage the port is any 64-bit integer, with no
// check that it is a usable port. A lone dash and an empty string count as non-options and end the
// parsing, as "--" does.
INSTANTIATE_TEST_SUITE_P(
    Serving, ParseCommandLine,
    testing::Values(
        CommandCase{{}, kRun, 8080, ""}, CommandCase{{"-port", "9000"}, kRun, 9000, ""},
        CommandCase{{"--port", "9000"}, kRun, 9000, ""},
        CommandCase{{"-port=9000"}, kRun, 9000, ""}, CommandCase{{"--port=9000"}, kRun, 9000, ""},
        CommandCase{{"-port", "0x1F90"}, kRun, 8080, ""},
        CommandCase{{"-port=017620"}, kRun, 8080, ""},
        CommandCase{{"-port", "8_080"}, kRun, 8080, ""}, CommandCase{{"-port=0"}, kRun, 0, ""},
        CommandCase{{"-port", "70000"}, kRun, 70000, ""},
        CommandCase{{"-port", "-1"}, kRun, -1, ""}, CommandCase{{"-port=-1"}, kRun, -1, ""},
        CommandCase{{"-port", "9000", "-port", "9001"}, kRun, 9001, ""},
        CommandCase{{"-port=1", "--port", "2", "--port=3"}, kRun, 3, ""},
        // The first argument that is not an option ends the options; the rest is ignored.
        CommandCase{{"extra", "-port", "9000"}, kRun, 8080, ""},
        CommandCase{{"-port", "9000", "extra", "-port", "abc"}, kRun, 9000, ""},
        CommandCase{{"-", "-port", "1"}, kRun, 8080, ""},
        CommandCase{{"", "-port", "1"}, kRun, 8080, ""},
        CommandCase{{"-port", "9000", "-"}, kRun, 9000, ""},
        CommandCase{{"--", "-port", "1"}, kRun, 8080, ""},
        CommandCase{{"-port", "9000", "--", "-nonsense"}, kRun, 9000, ""}));

// Help ends the parsing at once, so the bad port or unknown option after -h is not reported. An
// option before it must still be valid. A value attached to the help option is ignored.
INSTANTIATE_TEST_SUITE_P(
    Help, ParseCommandLine,
    testing::Values(CommandCase{{"-h"}, kHelp, 0, ""}, CommandCase{{"-help"}, kHelp, 0, ""},
                    CommandCase{{"--help"}, kHelp, 0, ""}, CommandCase{{"--h"}, kHelp, 0, ""},
                    CommandCase{{"-help=x"}, kHelp, 0, ""}, CommandCase{{"-h="}, kHelp, 0, ""},
                    CommandCase{{"-port", "1", "-h"}, kHelp, 0, ""},
                    CommandCase{{"-h", "-port", "abc"}, kHelp, 0, ""},
                    CommandCase{{"-h", "-nonsense"}, kHelp, 0, ""}));

// Messages name the option with one dash and without its value, however it was typed: --PORT=1 is
// reported as -PORT, and -x=a=b as -x. Syntax errors repeat the argument unchanged instead. Names
// are case-sensitive and need an exact match, so -port9000 is an unknown option and not a port. A
// refused value is shown in quotes with its special characters escaped: in the raw strings, \t is
// a backslash and a t, not a tab.
INSTANTIATE_TEST_SUITE_P(
    Errors, ParseCommandLine,
    testing::Values(
        CommandCase{{"-p", "9000"}, kError, 0, "flag provided but not defined: -p"},
        CommandCase{{"-Port", "9000"}, kError, 0, "flag provided but not defined: -Port"},
        CommandCase{{"--PORT=1"}, kError, 0, "flag provided but not defined: -PORT"},
        CommandCase{{"-port9000"}, kError, 0, "flag provided but not defined: -port9000"},
        CommandCase{{"-x=a=b"}, kError, 0, "flag provided but not defined: -x"},
        CommandCase{{"-H"}, kError, 0, "flag provided but not defined: -H"},
        CommandCase{{"-Help"}, kError, 0, "flag provided but not defined: -Help"},
        CommandCase{{"---port"}, kError, 0, "bad flag syntax: ---port"},
        CommandCase{{"---"}, kError, 0, "bad flag syntax: ---"},
        CommandCase{{"-=1"}, kError, 0, "bad flag syntax: -=1"},
        CommandCase{{"--=1"}, kError, 0, "bad flag syntax: --=1"},
        CommandCase{{"-port"}, kError, 0, "flag needs an argument: -port"},
        CommandCase{{"--port"}, kError, 0, "flag needs an argument: -port"},
        CommandCase{
            {"-port", "abc"}, kError, 0, R"(invalid value "abc" for flag -port: parse error)"},
        CommandCase{
            {"-port", "08080"}, kError, 0, R"(invalid value "08080" for flag -port: parse error)"},
        CommandCase{{"-port="}, kError, 0, R"(invalid value "" for flag -port: parse error)"},
        CommandCase{{"-port", ""}, kError, 0, R"(invalid value "" for flag -port: parse error)"},
        CommandCase{{"-port", "99999999999999999999"},
                    kError,
                    0,
                    R"(invalid value "99999999999999999999" for flag -port: value out of range)"},
        CommandCase{{"--port=-9223372036854775809"},
                    kError,
                    0,
                    R"(invalid value "-9223372036854775809" for flag -port: value out of range)"},
        // The next argument is the value whatever it looks like.
        CommandCase{
            {"-port", "-h"}, kError, 0, R"(invalid value "-h" for flag -port: parse error)"},
        CommandCase{
            {"-port", "--"}, kError, 0, R"(invalid value "--" for flag -port: parse error)"},
        CommandCase{{"-port", "1 2\t\"x\"\\"},
                    kError,
                    0,
                    R"(invalid value "1 2\t\"x\"\\" for flag -port: parse error)"},
        CommandCase{{"-port=a=b"}, kError, 0, R"(invalid value "a=b" for flag -port: parse error)"},
        // Only the first error counts.
        CommandCase{{"-port", "abc", "-x"},
                    kError,
                    0,
                    R"(invalid value "abc" for flag -port: parse error)"},
        CommandCase{{"-x", "-port", "abc"}, kError, 0, "flag provided but not defined: -x"},
        CommandCase{{"-port", "1", "-port", "abc"},
                    kError,
                    0,
                    R"(invalid value "abc" for flag -port: parse error)"}));

// The name is printed just as given, including directories and spaces, not cut down to its last
// part.
TEST(UsageText, NamesTheProgramAsInvoked) {
  for (const char* program : {"jotpane", "/usr/local/bin/jotpane", "./my jotpane"}) {
    EXPECT_EQ(usage_text(program), "Usage of " + std::string(program) +
                                       ":\n  -port int\n    \tport to listen on (default 8080)\n");
  }
}

}  // namespace
}  // namespace jotpane
