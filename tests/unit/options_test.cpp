#include "options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace jotpane {
namespace {

struct IntCase {
  std::string_view text;
  std::int64_t value;
};

class ParseInt64Valid : public testing::TestWithParam<IntCase> {};

TEST_P(ParseInt64Valid, ReadsTheNumber) {
  const IntParse parsed = parse_int64(GetParam().text);
  EXPECT_EQ(parsed.error, IntError::none) << GetParam().text;
  EXPECT_EQ(parsed.value, GetParam().value) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ParseInt64Valid,
    testing::Values(
        IntCase{"0", 0}, IntCase{"-0", 0}, IntCase{"+0", 0}, IntCase{"00", 0},
        IntCase{"8080", 8080}, IntCase{"+8080", 8080}, IntCase{"-1", -1},
        IntCase{"70000", 70000}, IntCase{"0x1F90", 8080}, IntCase{"0X1f90", 8080},
        IntCase{"-0x10", -16}, IntCase{"0o17620", 8080}, IntCase{"0O17620", 8080},
        IntCase{"0b1010", 10}, IntCase{"0B1", 1}, IntCase{"017620", 8080}, IntCase{"-017", -15},
        IntCase{"8_080", 8080}, IntCase{"1_2_3", 123}, IntCase{"0x_1F90", 8080},
        IntCase{"0x1F_90", 8080}, IntCase{"0o_17620", 8080}, IntCase{"0b_1_0", 2},
        IntCase{"0_17620", 8080},  // the leading zero is a digit, so an underscore may follow it
        IntCase{"9223372036854775807", INT64_MAX}, IntCase{"-9223372036854775808", INT64_MIN},
        IntCase{"0x7fffffffffffffff", INT64_MAX}, IntCase{"-0x8000000000000000", INT64_MIN},
        IntCase{"0o777777777777777777777", INT64_MAX},
        IntCase{"0777777777777777777777", INT64_MAX},
        IntCase{"-0b1000000000000000000000000000000000000000000000000000000000000000", INT64_MIN},
        IntCase{"000000000000000000000000000000000000000000000000017620", 8080}));

struct BadIntCase {
  std::string_view text;
  IntError error;
};

class ParseInt64Invalid : public testing::TestWithParam<BadIntCase> {};

TEST_P(ParseInt64Invalid, ReportsTheReason) {
  const IntParse parsed = parse_int64(GetParam().text);
  EXPECT_EQ(parsed.error, GetParam().error) << '"' << GetParam().text << '"';
}

constexpr IntError kSyntax = IntError::syntax;
constexpr IntError kRange = IntError::range;

INSTANTIATE_TEST_SUITE_P(
    Syntax, ParseInt64Invalid,
    testing::Values(
        BadIntCase{"", kSyntax}, BadIntCase{"+", kSyntax}, BadIntCase{"-", kSyntax},
        BadIntCase{"+-1", kSyntax}, BadIntCase{"--1", kSyntax}, BadIntCase{"++1", kSyntax},
        BadIntCase{" 1", kSyntax}, BadIntCase{"1 ", kSyntax}, BadIntCase{"- 1", kSyntax},
        BadIntCase{"abc", kSyntax}, BadIntCase{"08080", kSyntax}, BadIntCase{"09", kSyntax},
        BadIntCase{"0x", kSyntax}, BadIntCase{"0X", kSyntax}, BadIntCase{"0o", kSyntax},
        BadIntCase{"0b", kSyntax}, BadIntCase{"-0x", kSyntax}, BadIntCase{"0b2", kSyntax},
        BadIntCase{"0o8", kSyntax}, BadIntCase{"0xg", kSyntax}, BadIntCase{"0x1F90h", kSyntax},
        BadIntCase{"1a", kSyntax}, BadIntCase{"0d10", kSyntax}, BadIntCase{"1.0", kSyntax},
        BadIntCase{"1e3", kSyntax}, BadIntCase{"_1", kSyntax}, BadIntCase{"1_", kSyntax},
        BadIntCase{"1__0", kSyntax}, BadIntCase{"0x__1", kSyntax}, BadIntCase{"0x_", kSyntax},
        BadIntCase{"0_", kSyntax}, BadIntCase{"+_1", kSyntax}, BadIntCase{"-_1", kSyntax},
        BadIntCase{"_0x1", kSyntax}, BadIntCase{"0_x1", kSyntax}, BadIntCase{"0x1F90_", kSyntax},
        BadIntCase{"\xd9\xa3", kSyntax},  // ARABIC-INDIC DIGIT THREE is not a digit here
        BadIntCase{std::string_view("1\0", 2), kSyntax},
        // A value that breaks the syntax is a syntax error even when its digits overflow.
        BadIntCase{"99999999999999999999x", kSyntax},
        BadIntCase{"99999999999999999999_", kSyntax}));

INSTANTIATE_TEST_SUITE_P(
    Range, ParseInt64Invalid,
    testing::Values(BadIntCase{"9223372036854775808", kRange},
                    BadIntCase{"-9223372036854775809", kRange},
                    BadIntCase{"99999999999999999999", kRange},
                    BadIntCase{"-99999999999999999999", kRange},
                    BadIntCase{"18446744073709551616", kRange},
                    BadIntCase{"0x8000000000000000", kRange},
                    BadIntCase{"-0x8000000000000001", kRange},
                    BadIntCase{"0xffffffffffffffffffff", kRange},
                    BadIntCase{"0o1000000000000000000000", kRange},
                    BadIntCase{"9_223_372_036_854_775_808", kRange}));

struct QuoteCase {
  std::string_view text;
  std::string_view quoted;
};

class QuoteText : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteText, QuotesAndEscapes) { EXPECT_EQ(quote_text(GetParam().text), GetParam().quoted); }

INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteText,
    testing::Values(
        QuoteCase{"", R"("")"}, QuoteCase{"abc", R"("abc")"}, QuoteCase{"a b~", R"("a b~")"},
        QuoteCase{"a\"b", R"("a\"b")"}, QuoteCase{"a\\b", R"("a\\b")"},
        QuoteCase{"'", R"("'")"},
        QuoteCase{"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        QuoteCase{std::string_view("\0\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
        // Printable UTF-8 stays as it is: accented letters, CJK, combining marks, emoji, U+FFFD.
        QuoteCase{"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        QuoteCase{"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
        QuoteCase{"e\xcc\x81", "\"e\xcc\x81\""},
        QuoteCase{"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        QuoteCase{"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
        // Characters that are not printable: C1 controls, spaces other than U+0020, format
        // characters, line and paragraph separators, private use, unassigned.
        QuoteCase{"\xc2\x80", R"("\u0080")"}, QuoteCase{"\xc2\xa0", R"("\u00a0")"},
        QuoteCase{"\xc2\xad", R"("\u00ad")"}, QuoteCase{"\xe2\x80\x8b", R"("\u200b")"},
        QuoteCase{"\xe2\x80\xa8", R"("\u2028")"}, QuoteCase{"\xe3\x80\x80", R"("\u3000")"},
        QuoteCase{"\xef\xbb\xbf", R"("\ufeff")"}, QuoteCase{"\xee\x80\x80", R"("\ue000")"},
        QuoteCase{"\xf3\xa0\x80\x81", R"("\U000e0001")"},
        QuoteCase{"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
        // Bytes that are not valid UTF-8 are escaped one by one.
        QuoteCase{"\xff", R"("\xff")"}, QuoteCase{"\xc3", R"("\xc3")"},
        QuoteCase{"\xc3(", R"("\xc3(")"}, QuoteCase{"\xc0\xaf", R"("\xc0\xaf")"},
        QuoteCase{"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
        QuoteCase{"\xed\xa0\x80", R"("\xed\xa0\x80")"},
        QuoteCase{"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
        QuoteCase{"\xe6\x97", R"("\xe6\x97")"}, QuoteCase{"\x80z", R"("\x80z")"}));

struct CommandCase {
  std::vector<std::string_view> args;
  CommandLine::Outcome outcome;
  std::int64_t port;      // checked when the outcome is run
  std::string_view error; // checked when the outcome is error
};

std::ostream& operator<<(std::ostream& os, const CommandCase& c) {
  os << '[';
  for (const auto& a : c.args) os << " '" << a << "'";
  return os << " ]";
}

class ParseCommandLine : public testing::TestWithParam<CommandCase> {};

TEST_P(ParseCommandLine, GivesTheOutcome) {
  const CommandCase& c = GetParam();
  const CommandLine got = parse_command_line(c.args);
  ASSERT_EQ(got.outcome, c.outcome) << "error: " << got.error;
  if (c.outcome == CommandLine::Outcome::run) {
    EXPECT_EQ(got.port, c.port);
  }
  if (c.outcome == CommandLine::Outcome::error) {
    EXPECT_EQ(got.error, c.error);
  } else {
    EXPECT_EQ(got.error, "");
  }
}

constexpr auto kRun = CommandLine::Outcome::run;
constexpr auto kHelp = CommandLine::Outcome::help;
constexpr auto kError = CommandLine::Outcome::error;

INSTANTIATE_TEST_SUITE_P(
    Serving, ParseCommandLine,
    testing::Values(
        CommandCase{{}, kRun, 8080, ""},
        CommandCase{{"-port", "9000"}, kRun, 9000, ""},
        CommandCase{{"--port", "9000"}, kRun, 9000, ""},
        CommandCase{{"-port=9000"}, kRun, 9000, ""},
        CommandCase{{"--port=9000"}, kRun, 9000, ""},
        CommandCase{{"-port", "0x1F90"}, kRun, 8080, ""},
        CommandCase{{"-port=017620"}, kRun, 8080, ""},
        CommandCase{{"-port", "8_080"}, kRun, 8080, ""},
        CommandCase{{"-port=0"}, kRun, 0, ""},
        CommandCase{{"-port", "70000"}, kRun, 70000, ""},
        CommandCase{{"-port", "-1"}, kRun, -1, ""},
        CommandCase{{"-port=-1"}, kRun, -1, ""},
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

INSTANTIATE_TEST_SUITE_P(
    Help, ParseCommandLine,
    testing::Values(CommandCase{{"-h"}, kHelp, 0, ""}, CommandCase{{"-help"}, kHelp, 0, ""},
                    CommandCase{{"--help"}, kHelp, 0, ""}, CommandCase{{"--h"}, kHelp, 0, ""},
                    CommandCase{{"-help=x"}, kHelp, 0, ""}, CommandCase{{"-h="}, kHelp, 0, ""},
                    CommandCase{{"-port", "1", "-h"}, kHelp, 0, ""},
                    CommandCase{{"-h", "-port", "abc"}, kHelp, 0, ""},
                    CommandCase{{"-h", "-nonsense"}, kHelp, 0, ""}));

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
        CommandCase{{"-port", "abc"}, kError, 0, R"(invalid value "abc" for flag -port: parse error)"},
        CommandCase{{"-port", "08080"}, kError, 0,
                    R"(invalid value "08080" for flag -port: parse error)"},
        CommandCase{{"-port="}, kError, 0, R"(invalid value "" for flag -port: parse error)"},
        CommandCase{{"-port", ""}, kError, 0, R"(invalid value "" for flag -port: parse error)"},
        CommandCase{{"-port", "99999999999999999999"}, kError, 0,
                    R"(invalid value "99999999999999999999" for flag -port: value out of range)"},
        CommandCase{{"--port=-9223372036854775809"}, kError, 0,
                    R"(invalid value "-9223372036854775809" for flag -port: value out of range)"},
        // The next argument is the value whatever it looks like.
        CommandCase{{"-port", "-h"}, kError, 0, R"(invalid value "-h" for flag -port: parse error)"},
        CommandCase{{"-port", "--"}, kError, 0, R"(invalid value "--" for flag -port: parse error)"},
        CommandCase{{"-port", "1 2\t\"x\"\\"}, kError, 0,
                    R"(invalid value "1 2\t\"x\"\\" for flag -port: parse error)"},
        CommandCase{{"-port=a=b"}, kError, 0, R"(invalid value "a=b" for flag -port: parse error)"},
        // Only the first error counts.
        CommandCase{{"-port", "abc", "-x"}, kError, 0,
                    R"(invalid value "abc" for flag -port: parse error)"},
        CommandCase{{"-x", "-port", "abc"}, kError, 0, "flag provided but not defined: -x"},
        CommandCase{{"-port", "1", "-port", "abc"}, kError, 0,
                    R"(invalid value "abc" for flag -port: parse error)"}));

TEST(UsageText, NamesTheProgramAsInvoked) {
  EXPECT_EQ(usage_text("jotpane"),
            "Usage of jotpane:\n  -port int\n    \tport to listen on (default 8080)\n");
  EXPECT_EQ(usage_text("/usr/local/bin/jotpane"),
            "Usage of /usr/local/bin/jotpane:\n  -port int\n    \tport to listen on (default 8080)\n");
  EXPECT_EQ(usage_text("./my jotpane"),
            "Usage of ./my jotpane:\n  -port int\n    \tport to listen on (default 8080)\n");
}

TEST(ListenAddress, IsColonAndDecimalPort) {
  EXPECT_EQ(listen_address(8080), ":8080");
  EXPECT_EQ(listen_address(0), ":0");
  EXPECT_EQ(listen_address(70000), ":70000");
  EXPECT_EQ(listen_address(-1), ":-1");
  EXPECT_EQ(listen_address(INT64_MIN), ":-9223372036854775808");
}

}  // namespace
}  // namespace jotpane
