#include "base/log.h"

#include <cerrno>
#include <cstdio>
#include <mutex>

#include <time.h>
#include <unistd.h>

namespace jotpane {

namespace {

std::mutex& log_mutex() {
  static std::mutex mutex;
  return mutex;
}

// "YYYY/MM/DD HH:MM:SS ": the time stamp's length, for the years 0 to 9999.
constexpr std::size_t kTimestampLength = 20;

// Zero-padded decimal of at least `width` digits.
void append_padded(std::string& out, long value, int width) {
  char buf[24];  // the 20 digits and sign of any 64-bit long, with room to spare
  const int n = std::snprintf(buf, sizeof buf, "%0*ld", width, value);
  if (n > 0) out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::string format_timestamp(const std::tm& local) {
  std::string out;
  out.reserve(kTimestampLength);
  append_padded(out, 1900L + local.tm_year, 4);
  out += '/';
  append_padded(out, local.tm_mon + 1L, 2);
  out += '/';
  append_padded(out, local.tm_mday, 2);
  out += ' ';
  append_padded(out, local.tm_hour, 2);
  out += ':';
  append_padded(out, local.tm_min, 2);
  out += ':';
  append_padded(out, local.tm_sec, 2);
  out += ' ';
  return out;
}

std::string format_log_line(const std::tm& local, std::string_view message) {
  std::string line = format_timestamp(local);
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

void log_line(std::string_view message) {
  static const bool zone_read = (tzset(), true);  // localtime_r need not read TZ by itself
  (void)zone_read;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::string line = format_log_line(local, message);

  std::lock_guard<std::mutex> lock(log_mutex());
  write_stderr(line);
}

void fail(const std::string& error) {
  log_line(error);
  ::_exit(1);
}

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;  // standard error is gone; there is nowhere to report it
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace jotpane
