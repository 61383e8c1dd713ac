/*
 * Checks how log lines are formatted and how they reach standard error. The formatting tests feed
 * fixed calendar times to the formatter, so they don't depend on the clock. The writing tests swap
 * descriptor 2 for a temporary file, log, and then read the file back. Both the descriptor and TZ
 * belong to the whole process, so each is changed through an object that puts the old state back
 * when its scope ends.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace jotpane {
namespace {

// Takes calendar numbers and converts them to what std::tm stores: years since 1900 and months
// from 0, so 2024 and 1 become 124 and 0. Weekday, day of year and the daylight saving flag stay
// zero.
std::tm make_tm(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

// The expected stamps end in a space because the message follows directly. Year 999 must come out
// as 0999, which keeps the stamp's width constant.
TEST(FormatTimestamp, ZeroPadsEveryField) {
  struct Case {
    std::tm time;
    const char* expected;
  };
  const Case cases[] = {
      {make_tm(2024, 1, 2, 3, 4, 5), "2024/01/02 03:04:05 "},
      {make_tm(1999, 12, 31, 23, 59, 59), "1999/12/31 23:59:59 "},
      {make_tm(2000, 2, 29, 0, 0, 0), "2000/02/29 00:00:00 "},
      {make_tm(2026, 10, 10, 12, 30, 7), "2026/10/10 12:30:07 "},
      {make_tm(999, 7, 1, 9, 9, 9), "0999/07/01 09:09:09 "},
  };
  for (const Case& c : cases) EXPECT_EQ(format_timestamp(c.time), c.expected);
}

// A line feed is added when the message doesn't already end in one, so "" and "\n" give the same
// line. Existing line feeds are not trimmed: "two\n\n" keeps both.
TEST(FormatLogLine, EndsWithExactlyOneAddedLineFeed) {
  const std::tm t = make_tm(2024, 5, 6, 7, 8, 9);
  const std::string stamp = "2024/05/06 07:08:09 ";
  struct Case {
    std::string_view message;
    std::string expected;
  };
  const Case cases[] = {
      {"Jotpane running at http://localhost:8080",
       stamp + "Jotpane running at http://localhost:8080\n"},
      {"already ended\n", stamp + "already ended\n"},
      {"", stamp + "\n"},
      {"\n", stamp + "\n"},
      {"two\n\n", stamp + "two\n\n"},
      {"inner\nline", stamp + "inner\nline\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_log_line(t, c.message), c.expected) << c.message;
}

// Sends standard error to a temporary file while alive.
class CapturedStderr {
 public:
  CapturedStderr() : file_(std::tmpfile()) {
    if (file_ == nullptr) throw std::runtime_error("tmpfile failed");
    // Flushed before the swap, so that bytes still buffered go to the old target and not into the
    // capture.
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~CapturedStderr() {
    restore();
    std::fclose(file_);
  }
  // Ends the capture: later output goes to the real standard error again.
  std::string text() {
    restore();
    std::string out;
    // The duplicated descriptor shares its file offset with file_, so after logging the offset
    // stands behind the last byte written. Without the rewind nothing would be read.
    std::rewind(file_);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  // Setting saved_ to -1 makes a second call do nothing, so the destructor can follow text()
  // without reusing a closed descriptor.
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }
  std::FILE* file_;
  int saved_ = -1;
};

// Sets TZ for the lifetime of the object and restores it afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // Copied into a string because the later setenv may invalidate the pointer from getenv.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty means TZ was not set, in which case the destructor removes it instead of leaving an
  // empty value.
  std::optional<std::string> old_;
};

std::string stamp_at(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return format_timestamp(local);
}

TEST(LogLine, WritesOneStampedLineInLocalTime) {
  // A zone nine hours east of UTC with no daylight saving: a clock read in UTC would differ.
  ScopedTimeZone zone("XJT-9");
  CapturedStderr captured;
  const std::time_t before = std::time(nullptr);
  log_line("Jotpane running at http://localhost:8080");
  const std::time_t after = std::time(nullptr);
  const std::string text = captured.text();

  // The clock may tick between the two readings, so a line stamped with any second from before to
  // after is accepted.
  std::set<std::string> allowed;
  for (std::time_t t = before; t <= after; ++t) {
    allowed.insert(stamp_at(t) + "Jotpane running at http://localhost:8080\n");
  }
  EXPECT_TRUE(allowed.count(text)) << "got: " << text;

  std::time_t probe = before;
  std::tm utc{};
  gmtime_r(&probe, &utc);
  std::tm local{};
  localtime_r(&probe, &local);
  // Adding 24 keeps the difference positive across midnight: 20 hours UTC is 5 hours local, and (5
  // - 20 + 24) % 24 is 9.
  EXPECT_EQ((local.tm_hour - utc.tm_hour + 24) % 24, 9) << "the test zone did not apply";
}

TEST(LogLine, ConcurrentLinesNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 200;
  CapturedStderr captured;
  {
    // The inner block ends before the capture is read because destroying a jthread joins it. By
    // then each thread has finished logging.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // Long messages make a torn line likely if the writer ever split its output.
        const std::string filler(300 + 50 * t, static_cast<char>('a' + t));
        for (int i = 0; i < kLinesEach; ++i) {
          log_line("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + filler);
        }
      });
    }
  }
  const std::string text = captured.text();
  const std::regex line_re(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d thread (\d) line (\d+) ([a-h]+))");
  std::istringstream in(text);
  std::string line;
  // Holds the line number expected next from each thread. Threads may mix in any order, but the
  // lines of one thread must count upwards.
  std::vector<int> next(kThreads, 0);
  int count = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_re)) << "torn line: " << line.substr(0, 120);
    const int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]) << "lines of one thread out of order";
    // Continues from the number just seen, so one missing line is reported once and not again for
    // each line after it.
    next[t] = std::stoi(m[2]) + 1;
    EXPECT_EQ(m[3].str(), std::string(300 + 50 * t, static_cast<char>('a' + t)));
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLinesEach);
  // getline also accepts a last line without a line feed, so the ending needs its own check.
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace jotpane
