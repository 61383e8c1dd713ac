/*
 * Covers the path handling behind redirects: cleaning, percent-encoding, comparing decoded paths,
 * and building the redirect's location and body. The first two tables also check that the
 * yes-or-no functions agree with the ones that rewrite the path.
 */
#include <gtest/gtest.h>

#include <string>

#include "answers.h"
#include "http/path.h"

namespace jotpane::http {
namespace {

// A trailing slash survives cleaning, but a final ".." leaves none: "/a/./" gives "/a/" while
// "/a/b/.." gives "/a". Escapes are not decoded, so "/%2e%2e" is an ordinary name.
TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {
           Case{"", "/"},
           Case{"/", "/"},
           Case{"//", "/"},
           Case{"/./", "/"},
           Case{"/a/../", "/"},
           Case{"/..", "/"},
           Case{"/../..//a", "/a"},
           Case{"/a/b/..", "/a"},
           Case{"/a/./", "/a/"},
           Case{"/x//", "/x/"},
           Case{"/a//b///c", "/a/b/c"},
           Case{"/a/b/../../c/.", "/c"},
           Case{"/%2e%2e", "/%2e%2e"},
           Case{"/%2F", "/%2F"},
           Case{"/...", "/..."},
           Case{"/a/..b", "/a/..b"},
       }) {
    EXPECT_EQ(clean_path(c.in), c.out) << c.in;
    EXPECT_EQ(is_clean(c.in), std::string(c.in) == c.out) << c.in;
  }
}

// The percent sign is kept, so "%41" is not escaped a second time.
TEST(EncodePath, KeepsPathCharactersAndEscapesTheRest) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {
           Case{"/a-b_c.d~e!$&'()*+,;=:@%41/", "/a-b_c.d~e!$&'()*+,;=:@%41/"},
           Case{"/a b\\c\"<>^`{|}#[]", "/a%20b%5Cc%22%3C%3E%5E%60%7B%7C%7D%23%5B%5D"},
           Case{"/\xc3\xa9", "/%C3%A9"},
           Case{"/\x01\x7f", "/%01%7F"},
       }) {
    EXPECT_EQ(encode_path(c.in), c.out) << c.in;
    EXPECT_EQ(needs_encoding(c.in), std::string(c.in) != c.out) << c.in;
  }
}

// Clients read a location starting with "//" as naming a host, and many treat a backslash as a
// slash. Encoding comes first and turns the backslash into %5C, so cleaning can't bring a bare one
// to the front.
TEST(EncodePath, NoCleanedPathCanReadAsAnotherHost) {
  for (const char* target : {"/./\\evil.example", "/\\\\evil", "/..//\\x", "///evil", "/.//evil"}) {
    std::string cleaned = clean_path(encode_path(target));
    EXPECT_FALSE(cleaned.starts_with("//")) << target << " -> " << cleaned;
    EXPECT_FALSE(cleaned.starts_with("/\\")) << target << " -> " << cleaned;
  }
  EXPECT_EQ(clean_path(encode_path("/./\\evil.example")), "/%5Cevil.example");
}

// The first argument alone is decoded; the second is compared as it stands.
TEST(DecodesTo, ComparesThePercentDecodedPath) {
  struct Case {
    const char* path;
    const char* expected;
    bool equal;
  };
  for (const Case& c : {
           Case{"/", "/", true},
           Case{"/%2F", "/", false},
           Case{"/%2F", "//", true},
           Case{"/%61b", "/ab", true},
           Case{"/%6", "/%6", true},  // too short to be an escape
           Case{"", "/", false},
           Case{"/a", "/", false},
       }) {
    EXPECT_EQ(decodes_to(c.path, c.expected), c.equal) << c.path << " vs " << c.expected;
  }
}

TEST(Redirect, LocationEscapesHighBytesInLowerCase) {
  EXPECT_EQ(location_value("/a?q=\xc3\xa9&x"), "/a?q=%c3%a9&x");
}

TEST(Redirect, BodyEscapesMarkup) {
  EXPECT_EQ(redirect_body("/"), answers::redirect_body("/"));
  // The expected body is built from a target that is already escaped, with quotes as numeric
  // references.
  EXPECT_EQ(redirect_body("/?a=1&b=\"'<>"),
            answers::redirect_body("/?a=1&amp;b=&#34;&#39;&lt;&gt;"));
}

}  // namespace
}  // namespace jotpane::http
