#include "cli/quote.h"

#include <gtest/gtest.h>

#include <string_view>

namespace jotpane {
namespace {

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
        QuoteCase{"a\"b", R"("a\"b")"}, QuoteCase{"a\\b", R"("a\\b")"}, QuoteCase{"'", R"("'")"},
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

}  // namespace
}  // namespace jotpane
