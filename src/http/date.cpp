/*
 * Writes a time as 29 characters at fixed offsets, with no terminating zero, and keeps the latest
 * result per thread. http_date_now reads the clock and calls format_http_date when the second has
 * changed; two small helpers put names and digit pairs in place.
 */
#include "http/date.h"

#include <time.h>

#include <chrono>

namespace jotpane::http {
namespace {

void two_digits(char* out, unsigned v) {
  out[0] = static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
}

void three_letters(char* out, const char* names, unsigned index) {
  out[0] = names[index * 3];
  out[1] = names[index * 3 + 1];
  out[2] = names[index * 3 + 2];
}

}  // namespace

void format_http_date(std::time_t t, char* out) noexcept {
  static constexpr char kDays[] = "SunMonTueWedThuFriSat";  // C's order: Sunday is 0
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  using namespace std::chrono;
  const sys_seconds time{seconds{t}};
  // floor rounds down before 1970 too, so the clock part is never negative: -1 gives 31 December
  // 1969, 23:59:59.
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};

  three_letters(out, kDays, weekday{day}.c_encoding());
  out[3] = ',';
  out[4] = ' ';
  two_digits(out + 5, static_cast<unsigned>(date.day()));
  out[7] = ' ';
  three_letters(out + 8, kMonths, static_cast<unsigned>(date.month()) - 1);
  out[11] = ' ';
  // Below 10000 both halves stay under 100, as two_digits needs: 1994 gives 19 and 94.
  const auto year = static_cast<unsigned>(static_cast<int>(date.year())) % 10000;
  two_digits(out + 12, year / 100);
  two_digits(out + 14, year % 100);
  out[16] = ' ';
  two_digits(out + 17, static_cast<unsigned>(clock.hours().count()));
  out[19] = ':';
  two_digits(out + 20, static_cast<unsigned>(clock.minutes().count()));
  out[22] = ':';
  two_digits(out + 23, static_cast<unsigned>(clock.seconds().count()));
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
  // Tested for inequality, so a clock set back also reformats.
  if (now.tv_sec != cached_second) {
    format_http_date(now.tv_sec, cached);
    cached_second = now.tv_sec;
  }
  // The view points into this thread's buffer, which a call in another second overwrites.
  return {cached, kHttpDateLength};
}

}  // namespace jotpane::http
