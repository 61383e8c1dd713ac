#include "http/date.h"

#include <time.h>

namespace jotpane::http {
namespace {

void two_digits(char* out, int v) {
  out[0] = static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
}

// Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
void civil_from_days(long long z, int& year, int& month, int& day) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

}  // namespace

void format_http_date(std::time_t t, char* out) noexcept {
  static constexpr char kDays[] = "ThuFriSatSunMonTueWed";  // 1970-01-01 was a Thursday
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  long long secs = static_cast<long long>(t);
  long long days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  long long rem = secs - days * 86400;
  int year, month, day;
  civil_from_days(days, year, month, day);
  const int weekday = static_cast<int>(((days % 7) + 7) % 7);

  out[0] = kDays[weekday * 3];
  out[1] = kDays[weekday * 3 + 1];
  out[2] = kDays[weekday * 3 + 2];
  out[3] = ',';
  out[4] = ' ';
  two_digits(out + 5, day);
  out[7] = ' ';
  out[8] = kMonths[(month - 1) * 3];
  out[9] = kMonths[(month - 1) * 3 + 1];
  out[10] = kMonths[(month - 1) * 3 + 2];
  out[11] = ' ';
  int y = year % 10000;
  two_digits(out + 12, y / 100);
  two_digits(out + 14, y % 100);
  out[16] = ' ';
  two_digits(out + 17, static_cast<int>(rem / 3600));
  out[19] = ':';
  two_digits(out + 20, static_cast<int>(rem / 60 % 60));
  out[22] = ':';
  two_digits(out + 23, static_cast<int>(rem % 60));
  out[25] = ' ';
  out[26] = 'G';
  out[27] = 'M';
  out[28] = 'T';
}

std::string_view http_date_now() noexcept {
  thread_local std::time_t cached_second = -1;
  thread_local char cached[kHttpDateLength];
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec != cached_second) {
    format_http_date(now.tv_sec, cached);
    cached_second = now.tv_sec;
  }
  return {cached, kHttpDateLength};
}

}  // namespace jotpane::http
