#include "http/date.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace jotpane::http {
namespace {

// The C library's own formatting of the same instant, in the C locale.
std::string reference(std::time_t t) {
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return std::string(text, n);
}

TEST(HttpDate, AgreesWithTheCLibraryAcrossTheCalendar) {
  const std::time_t times[] = {
      0,             // 1970-01-01, a Thursday
      784111777,     // Sun, 06 Nov 1994 08:49:37
      951782400,     // 2000-02-29, a leap day in a century year
      1709164800,    // 2024-02-29
      1735689599,    // the last second of 2024
      2147483647,    // the last second a signed 32-bit count holds
      4102444800,    // 2100-01-01: 2100 is not a leap year
      253402300799,  // 9999-12-31 23:59:59
      -1,            // 1969-12-31 23:59:59
      -86400 * 365,  // 1969-01-01
      -2208988800,   // 1900-01-01
  };
  for (const std::time_t t : times) {
    char out[kHttpDateLength];
    format_http_date(t, out);
    EXPECT_EQ(std::string(out, kHttpDateLength), reference(t)) << t;
  }
  // Every day of four years, at a time of day that changes with it.
  for (std::time_t day = 0; day < 4 * 366; ++day) {
    const std::time_t t = 1704067200 + day * 86400 + (day * 3671) % 86400;
    char out[kHttpDateLength];
    format_http_date(t, out);
    ASSERT_EQ(std::string(out, kHttpDateLength), reference(t)) << t;
  }
}

}  // namespace
}  // namespace jotpane::http
