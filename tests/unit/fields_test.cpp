/*
 * Checks how header field values are read: a token looked up in a comma-separated list, and a
 * length parsed strictly into a caller's variable.
 */
#include "http/fields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace jotpane::http {
namespace {

TEST(Tokens, MatchListsIgnoringCaseAndBlanks) {
  EXPECT_TRUE(has_token("keep-alive", "keep-alive"));
  EXPECT_TRUE(has_token("foo ,\tKeep-Alive , bar", "keep-alive"));
  EXPECT_FALSE(has_token("keep-alived", "keep-alive"));
  EXPECT_FALSE(has_token("", "close"));
  // Only a comma separates elements, so "foo close" is one element and does not match.
  EXPECT_FALSE(has_token("foo close", "close"));
}

// The one contract both the request reader and the response writer rely on.
TEST(ParseLength, AcceptsPlainDecimalUpToTheSignedMaximum) {
  struct Case {
    std::string_view text;
    bool valid;
    std::uint64_t value;
  };
  // The limit is on the value, not the digit count: 2^63-1 passes even with a leading zero, 2^63
  // fails, and 2^64 would wrap to 0 in 64 bits.
  const Case cases[] = {
      {"0", true, 0},
      {"000", true, 0},
      {"19", true, 19},
      {"9223372036854775807", true, 9223372036854775807ULL},
      {"09223372036854775807", true, 9223372036854775807ULL},
      {"9223372036854775808", false, 0},
      {"18446744073709551616", false, 0},
      {"", false, 0},
      {"+1", false, 0},
      {"-1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1x", false, 0},
      {"0x10", false, 0},
      {"1,1", false, 0},
  };
  for (const Case& c : cases) {
    // A value no case expects, so a refused text must be seen to leave the output untouched.
    std::uint64_t out = 12345;
    EXPECT_EQ(parse_length(c.text, out), c.valid) << '"' << c.text << '"';
    EXPECT_EQ(out, c.valid ? c.value : 12345) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace jotpane::http
