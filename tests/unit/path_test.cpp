#include <gtest/gtest.h>

#include <string>

#include "http/path.h"

namespace jotpane::http {
namespace {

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

TEST(EncodePath, KeepsPathCharactersAndEscapesTheRest) {
  EXPECT_FALSE(needs_encoding("/a-b_c.d~e!$&'()*+,;=:@%41/"));
  EXPECT_EQ(encode_path("/a b\\c\"<>^`{|}#[]"), "/a%20b%5Cc%22%3C%3E%5E%60%7B%7C%7D%23%5B%5D");
  EXPECT_EQ(encode_path("/\xc3\xa9"), "/%C3%A9");
}

TEST(EncodePath, NoCleanedPathCanReadAsAnotherHost) {
  for (const char* target : {"/./\\evil.example", "/\\\\evil", "/..//\\x", "///evil", "/.//evil"}) {
    std::string cleaned = clean_path(encode_path(target));
    EXPECT_FALSE(cleaned.starts_with("//")) << target << " -> " << cleaned;
    EXPECT_FALSE(cleaned.starts_with("/\\")) << target << " -> " << cleaned;
  }
  EXPECT_EQ(clean_path(encode_path("/./\\evil.example")), "/%5Cevil.example");
}

TEST(DecodesTo, ComparesThePercentDecodedPath) {
  EXPECT_TRUE(decodes_to("/", "/"));
  EXPECT_FALSE(decodes_to("/%2F", "/"));
  EXPECT_TRUE(decodes_to("/%2F", "//"));
  EXPECT_TRUE(decodes_to("/%61b", "/ab"));
  EXPECT_FALSE(decodes_to("", "/"));
  EXPECT_FALSE(decodes_to("/a", "/"));
}

TEST(Redirect, LocationEscapesHighBytesInLowerCase) {
  EXPECT_EQ(location_value("/a?q=\xc3\xa9&x"), "/a?q=%c3%a9&x");
}

TEST(Redirect, BodyEscapesMarkup) {
  EXPECT_EQ(redirect_body("/"), "<a href=\"/\">Temporary Redirect</a>.\n\n");
  EXPECT_EQ(redirect_body("/").size(), 37u);
  EXPECT_EQ(redirect_body("/?a=1&b=\"'<>"),
            "<a href=\"/?a=1&amp;b=&#34;&#39;&lt;&gt;\">Temporary Redirect</a>.\n\n");
}

}  // namespace
}  // namespace jotpane::http
