/*
 * Pins down which strings the integer parser accepts, what they are worth, and which of two
 * reasons it gives for refusing the others. The cases are tables run through two parameterized
 * fixtures, one for valid and one for invalid text. The accepted forms are decimal, hexadecimal,
 * octal and binary, with an optional sign and underscores as separators. Together the tables fix
 * the exact edges of the signed 64-bit range.
 */
#include "cli/number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace jotpane {
namespace {

struct IntCase {
  std::string_view text;
  std::int64_t value;
};

class ParseInt64Valid : public testing::TestWithParam<IntCase> {};

// The text is added to both failure messages, since the case's index alone would not show which
// input failed.
TEST_P(ParseInt64Valid, ReadsTheNumber) {
  const IntParse parsed = parse_int64(GetParam().text);
  EXPECT_EQ(parsed.error, IntError::none) << GetParam().text;
  EXPECT_EQ(parsed.value, GetParam().value) << GetParam().text;
}

// A leading zero selects octal just as 0o does: 017620 is 4096 + 3584 + 384 + 16 = 8080. Further
// zeros add nothing, so a long run of them must not count as overflow. The minimum is accepted in
// each base although its magnitude, 2^63, is one more than the maximum, so the sign has to be
// considered when the range is checked.
INSTANTIATE_TEST_SUITE_P(
    Forms, ParseInt64Valid,
    testing::Values(
        IntCase{"0", 0}, IntCase{"-0", 0}, IntCase{"+0", 0}, IntCase{"00", 0},
        IntCase{"8080", 8080}, IntCase{"+8080", 8080}, IntCase{"-1", -1}, IntCase{"70000", 70000},
        IntCase{"0x1F90", 8080}, IntCase{"0X1f90", 8080}, IntCase{"-0x10", -16},
        IntCase{"0o17620", 8080}, IntCase{"0O17620", 8080}, IntCase{"0b1010", 10},
        IntCase{"0B1", 1}, IntCase{"017620", 8080}, IntCase{"-017", -15}, IntCase{"8_080", 8080},
        IntCase{"1_2_3", 123}, IntCase{"0x_1F90", 8080}, IntCase{"0x1F_90", 8080},
        IntCase{"0o_17620", 8080}, IntCase{"0b_1_0", 2},
        IntCase{"0_17620", 8080},  // the leading zero is a digit, so an underscore may follow it
        IntCase{"9223372036854775807", INT64_MAX}, IntCase{"-9223372036854775808", INT64_MIN},
        IntCase{"0x7fffffffffffffff", INT64_MAX}, IntCase{"-0x8000000000000000", INT64_MIN},
        IntCase{"0o777777777777777777777", INT64_MAX}, IntCase{"0777777777777777777777", INT64_MAX},
        IntCase{"-0b1000000000000000000000000000000000000000000000000000000000000000", INT64_MIN},
        IntCase{"000000000000000000000000000000000000000000000000017620", 8080}));

// Has no value field: what the parser leaves in value after a failure is not checked.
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

// An underscore must stand between digits or directly after a base prefix, so 0x_1F90 is valid
// while 0x_, 1_ and 1__0 are not. 08080 fails because its leading zero makes it octal, where 8 is
// no digit. The case holding a zero byte passes its length explicitly, as a view made from the
// plain literal would stop before that byte and read as a valid 1.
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

// These are well formed but don't fit. 9223372036854775808 and -9223372036854775809 each lie one
// step outside the range. 18446744073709551616 is 2^64, which would wrap to 0 in unsigned 64-bit
// arithmetic, so a check made after the digits are accumulated would miss it.
INSTANTIATE_TEST_SUITE_P(Range, ParseInt64Invalid,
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

}  // namespace
}  // namespace jotpane
