// The command line of the real binary: help, option errors, the start-up line, the fatal line,
// and which port the server ends up serving on for each way of writing the option.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "harness.h"

namespace jotpane::test {
namespace {

// Runs the program as a child process with chosen arguments, argv[0] and environment, then
// compares its exit status, stderr and stdout with the texts expected. The helpers at the top
// build those texts: usage() gives plain text compared for equality, while startup_line_re() gives
// a pattern that must match the whole text. Tests of a run that ends wait for the exit before they
// read the output, and tests of a serving run first wait for the listening port or the first
// stderr line. Most groups are tables of cases fed to one parameterized test, and ports are picked
// at run time.
constexpr auto kWait = 10s;
// Matches the shape of a stamp such as "2024/01/02 03:04:05 ", not whether its digits make a real
// time. The trailing space belongs to it, so the message follows directly in the patterns built
// from it.
constexpr const char* kStamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

// The program name goes in unchanged, and the description line starts with four spaces and a tab.
// The result is compared for equality, so it must not pass through regex_escape().
std::string usage(const std::string& program) {
  return "Usage of " + program + ":\n  -port int\n    \tport to listen on (default 8080)\n";
}

// Puts a backslash before each character that has a meaning in a pattern: in the replacement, "$&"
// stands for the matched character. "address -1" becomes "address \-1", while ":8080" stays as it
// is.
std::string regex_escape(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\/-])");
  return std::regex_replace(text, special, R"(\$&)");
}

// The address comes with its colon, as in ":8080" or ":-1", and is escaped here, so callers pass
// it plain. The pattern ends with the line feed, so a match against all of stderr also proves that
// nothing came after this line.
std::string startup_line_re(const std::string& address) {
  return std::string(kStamp) + "Jotpane running at http://localhost" + regex_escape(address) + "\n";
}

// The quotes keep an empty argument visible in a failure message: {"-port", ""} gives "args:
// '-port' ''".
std::string describe(const std::vector<std::string>& args) {
  std::string out = "args:";
  for (const auto& a : args) out += " '" + a + "'";
  return out;
}

// A listening socket on every local address that keeps its port busy while it lives.
class PortHolder {
 public:
  // The socket is opened in the body, after both default member initializers have run. In the
  // initializer list the call would come before port_ is set to 0, and that would erase the port
  // just found.
  PortHolder() { fd_ = listen_on_free_port(port_); }
  ~PortHolder() { ::close(fd_); }
  // The destructor closes fd_, so a copy would close the same descriptor a second time.
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A request for the page gets the page's status: the server behind the port is this program's.
void expect_serves_page(int port) {
  const Response r =
      exchange(port, "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.status, 200) << printable(r.head());
  // The type is checked besides the status because the program's plain answers, such as its 404,
  // are text/plain.
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
}

// ---------------------------------------------------------------------------------------------
// Help

struct HelpCase {
  std::vector<std::string> args;
};

// GoogleTest finds PrintTo by the namespace of its argument, so it has to stay beside the case
// type. Without it a failing case would be shown as raw bytes.
void PrintTo(const HelpCase& c, std::ostream* os) { *os << describe(c.args); }

class Help : public testing::TestWithParam<HelpCase> {};

TEST_P(Help, WritesUsageToStderrAndExitsZero) {
  // argv[0] is echoed exactly as invoked: the binary's path, a bare name, a name with a space.
  for (const std::string& argv0 :
       {std::string(jotpane_binary()), std::string("jotpane"), std::string("./some dir/jp")}) {
    ProcessOptions options;
    options.args = GetParam().args;
    options.argv0 = argv0;
    Process p(options);
    EXPECT_EQ(p.wait_exit(kWait), 0) << describe(GetParam().args);
    EXPECT_EQ(p.stderr_text(), usage(argv0)) << describe(GetParam().args);
    EXPECT_EQ(p.stdout_text(), "");
  }
}

// In the last case the help option comes before the bad value "abc", so usage and status 0 show
// that reading stops at the help option. "-help=x" shows that a value attached to it changes
// nothing.
INSTANTIATE_TEST_SUITE_P(Requests, Help,
                         testing::Values(HelpCase{{"-h"}}, HelpCase{{"-help"}},
                                         HelpCase{{"--help"}}, HelpCase{{"--h"}},
                                         HelpCase{{"-help=x"}},
                                         HelpCase{{"-port", "9000", "-h", "-port", "abc"}}));

// ---------------------------------------------------------------------------------------------
// Option errors

struct ErrorCase {
  std::vector<std::string> args;
  std::string line;  // the error line without its line feed
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << describe(c.args); }

class OptionError : public testing::TestWithParam<ErrorCase> {};

// argv[0] is fixed because the usage text repeats it. The equality covers all of stderr: one error
// line, then the usage, and nothing else.
TEST_P(OptionError, WritesErrorLineAndUsageThenExitsTwo) {
  ProcessOptions options;
  options.args = GetParam().args;
  options.argv0 = "./jotpane";
  Process p(options);
  EXPECT_EQ(p.wait_exit(kWait), 2) << describe(GetParam().args);
  EXPECT_EQ(p.stderr_text(), GetParam().line + "\n" + usage("./jotpane"))
      << describe(GetParam().args);
  EXPECT_EQ(p.stdout_text(), "");
}

// Messages name the option with one dash and without its value, so "--verbose=1" is reported as
// "-verbose". "08080" fails because a leading zero means octal, which has no digit 8, and the
// twenty nines exceed a 64-bit integer. "-port" takes the next argument as its value even when it
// looks like an option, hence the error for "-h". In the quoted value, control bytes and the
// invalid byte 0xff are escaped, while the valid UTF-8 pair c3 a9 passes unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptionError,
    testing::Values(
        ErrorCase{{"-p", "9000"}, "flag provided but not defined: -p"},
        ErrorCase{{"-Port", "9000"}, "flag provided but not defined: -Port"},
        ErrorCase{{"--verbose=1"}, "flag provided but not defined: -verbose"},
        ErrorCase{{"---port"}, "bad flag syntax: ---port"},
        ErrorCase{{"-=1"}, "bad flag syntax: -=1"},
        ErrorCase{{"-port", "abc"}, R"(invalid value "abc" for flag -port: parse error)"},
        ErrorCase{{"-port", "08080"}, R"(invalid value "08080" for flag -port: parse error)"},
        ErrorCase{{"-port="}, R"(invalid value "" for flag -port: parse error)"},
        ErrorCase{{"-port", "99999999999999999999"},
                  R"(invalid value "99999999999999999999" for flag -port: value out of range)"},
        ErrorCase{{"-port"}, "flag needs an argument: -port"},
        ErrorCase{{"-port", "9000", "--port"}, "flag needs an argument: -port"},
        ErrorCase{{"-port", "-h"}, R"(invalid value "-h" for flag -port: parse error)"},
        ErrorCase{{"-port", "8 0\t\"\\\x01\xff\xc3\xa9"},
                  "invalid value \"8 0\\t\\\"\\\\\\x01\\xff\xc3\xa9\" for flag -port: parse error"},
        // Only the first error is reported.
        ErrorCase{{"-port", "abc", "-x"}, R"(invalid value "abc" for flag -port: parse error)"}));

// ---------------------------------------------------------------------------------------------
// The start-up line

TEST(StartupLine, IsOneStampedLineAndNothingElseWhileServing) {
  const int port = free_port();
  Process p(std::vector<std::string>{"-port", std::to_string(port)});
  ASSERT_TRUE(wait_until_listening(p, port, kWait)) << p.stderr_text();
  expect_serves_page(port);
  expect_serves_page(port);
  // No line per connection or per request: the start-up line stays the only output.
  p.wait_exit(200ms);
  // regex_match has to cover the whole text, so any second line would fail the test; a search
  // would let it through.
  EXPECT_TRUE(
      std::regex_match(p.stderr_text(), std::regex(startup_line_re(":" + std::to_string(port)))))
      << printable(p.stderr_text());
  EXPECT_EQ(p.stdout_text(), "");
}

// Shifts the time by the offset and formats it as if it were UTC, so the zone of the test's own
// process plays no part. For t = 0 and 11 hours the result is "1970/01/01 11:00:00 ", trailing
// space included, as in kStamp.
std::string stamp_in_zone(std::time_t t, int offset_hours) {
  const std::time_t shifted = t + offset_hours * 3600;
  std::tm tm{};
  gmtime_r(&shifted, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

TEST(StartupLine, StampIsTheLocalTimeOfTheConfiguredZone) {
  // Eleven hours east of UTC, with no daylight saving: a stamp in UTC could not pass.
  const int port = free_port();
  ProcessOptions options;
  options.args = {"-port", std::to_string(port)};
  // In a POSIX TZ value the number is what must be added to local time to get UTC, so "-11" means
  // eleven hours ahead of UTC. The letters are only a label.
  options.env = {{"TZ", "XET-11"}};
  // Read before the process starts, while the other bound is read after its line has arrived, so
  // the stamp must lie between the two, both included.
  const std::time_t before = std::time(nullptr);
  Process p(options);
  ASSERT_TRUE(p.wait_for_stderr_lines(1, kWait)) << p.stderr_text();
  const std::time_t after = std::time(nullptr);

  // Keeps the first line with its line feed; anything written after it plays no part here.
  const std::string line = p.stderr_text().substr(0, p.stderr_text().find('\n') + 1);
  std::set<std::string> allowed;
  // One candidate line for each second in the interval, since the start may fall on either side of
  // a second's change.
  for (std::time_t t = before; t <= after; ++t) {
    allowed.insert(stamp_in_zone(t, 11) +
                   "Jotpane running at http://localhost:" + std::to_string(port) + "\n");
  }
  EXPECT_TRUE(allowed.count(line))
      << "got: " << printable(line) << "expected near: " << *allowed.begin();
}

// ---------------------------------------------------------------------------------------------
// Fatal lines

struct FatalCase {
  std::vector<std::string> args;
  // Holds the port in decimal after its colon, even where the argument is written otherwise.
  std::string address;  // as in the start-up line
  std::string fatal;    // the fatal line's text
};

void PrintTo(const FatalCase& c, std::ostream* os) { *os << describe(c.args); }

class InvalidPort : public testing::TestWithParam<FatalCase> {};

// The start-up line comes even for a port that cannot be opened, and both lines carry a stamp. The
// fatal text is escaped because a negative port brings in a dash.
TEST_P(InvalidPort, StartupLineThenFatalLineThenExitOne) {
  Process p(GetParam().args);
  EXPECT_EQ(p.wait_exit(kWait), 1) << describe(GetParam().args);
  const std::string expected =
      "^" + startup_line_re(GetParam().address) + kStamp + regex_escape(GetParam().fatal) + "\n$";
  EXPECT_TRUE(std::regex_match(p.stderr_text(), std::regex(expected)))
      << describe(GetParam().args) << "\ngot:\n"
      << printable(p.stderr_text());
  EXPECT_EQ(p.stdout_text(), "");
}

// 65536 is the first number above the highest port. 0x11170 is 70000 (65536 + 4096 + 256 + 112),
// so that case expects the same lines as the decimal one. The last value is the lowest 64-bit
// integer: it still parses as a number and is refused only as a port.
INSTANTIATE_TEST_SUITE_P(
    OutOfRange, InvalidPort,
    testing::Values(
        FatalCase{{"-port", "70000"}, ":70000", "listen tcp: address 70000: invalid port"},
        FatalCase{{"-port", "-1"}, ":-1", "listen tcp: address -1: invalid port"},
        FatalCase{{"-port=65536"}, ":65536", "listen tcp: address 65536: invalid port"},
        FatalCase{{"--port", "0x11170"}, ":70000", "listen tcp: address 70000: invalid port"},
        FatalCase{{"-port", "-9223372036854775808"},
                  ":-9223372036854775808",
                  "listen tcp: address -9223372036854775808: invalid port"}));

TEST(PortInUse, StartupLineThenBindErrorThenExitOne) {
  // Must outlive both runs below: once it is destroyed the port is free, and the program would
  // start serving instead of failing.
  PortHolder holder;
  const std::string port = std::to_string(holder.port());
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", holder.port());
  // The port may be written in any form; both lines show it in decimal.
  for (const std::string& value : {port, std::string(hex)}) {
    Process p(std::vector<std::string>{"-port", value});
    EXPECT_EQ(p.wait_exit(kWait), 1);
    // The bind message is not escaped because it holds only letters, digits, spaces and colons.
    const std::string expected = "^" + startup_line_re(":" + port) + kStamp +
                                 "listen tcp :" + port + ": bind: address already in use\n$";
    EXPECT_TRUE(std::regex_match(p.stderr_text(), std::regex(expected)))
        << printable(p.stderr_text());
    EXPECT_EQ(p.stdout_text(), "");
  }
}

// ---------------------------------------------------------------------------------------------
// Which port gets served

std::string octal(int n) {
  // Gives bare digits, so 8080 becomes "17620"; callers add the "0" or "0o" themselves.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%o", n);
  return buf;
}

// Upper-case digits, so 8080 becomes "1F90". PortInUse writes its hexadecimal value in lower case,
// so both spellings get used.
std::string hex_upper(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%X", n);
  return buf;
}

// Takes the lowest digit first and puts each new one in front: 10 gives "0", "10", "010", "1010".
// Zero would give an empty text, so n must be positive.
std::string binary(int n) {
  std::string out;
  for (; n > 0; n /= 2) out.insert(out.begin(), static_cast<char>('0' + n % 2));
  return out;
}

struct FormCase {
  const char* name;
  // A function rather than a ready list, because the table is built before the test that picks the
  // free port runs.
  std::function<std::vector<std::string>(int port)> args;
};

void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

class PortForms : public testing::TestWithParam<FormCase> {};

// The start-up line must show the port in plain decimal however it was written, and the page must
// come from that same port.
TEST_P(PortForms, ServesOnThePortWritten) {
  const int port = free_port();
  const std::vector<std::string> args = GetParam().args(port);
  Process p(args);
  ASSERT_TRUE(wait_until_listening(p, port, kWait))
      << describe(args) << "\nstderr: " << printable(p.stderr_text());
  EXPECT_TRUE(
      std::regex_match(p.stderr_text(), std::regex(startup_line_re(":" + std::to_string(port)))))
      << describe(args) << "\nstderr: " << printable(p.stderr_text());
  expect_serves_page(port);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, PortForms,
    testing::Values(
        FormCase{"OneDash",
                 [](int p) {
                   return std::vector<std::string>{"-port", std::to_string(p)};
                 }},
        FormCase{"TwoDashes",
                 [](int p) {
                   return std::vector<std::string>{"--port", std::to_string(p)};
                 }},
        FormCase{"OneDashEquals",
                 [](int p) { return std::vector<std::string>{"-port=" + std::to_string(p)}; }},
        FormCase{"TwoDashesEquals",
                 [](int p) { return std::vector<std::string>{"--port=" + std::to_string(p)}; }},
        FormCase{"Plus",
                 [](int p) {
                   return std::vector<std::string>{"-port", "+" + std::to_string(p)};
                 }},
        FormCase{"Hex",
                 [](int p) {
                   return std::vector<std::string>{"-port", "0x" + hex_upper(p)};
                 }},
        FormCase{"HexUnderscore",
                 [](int p) {
                   // An underscore may stand directly after the base prefix, as well as between
                   // digits as in the Underscore case.
                   return std::vector<std::string>{"-port", "0X_" + hex_upper(p)};
                 }},
        FormCase{"LeadingZeroOctal",
                 [](int p) {
                   return std::vector<std::string>{"-port", "0" + octal(p)};
                 }},
        FormCase{"PrefixedOctal",
                 [](int p) { return std::vector<std::string>{"-port=0o" + octal(p)}; }},
        FormCase{"Binary",
                 [](int p) {
                   return std::vector<std::string>{"-port", "0b" + binary(p)};
                 }},
        FormCase{"Underscore",
                 [](int p) {
                   const std::string d = std::to_string(p);
                   // Splits after the first digit, so 8080 is written "8_080".
                   return std::vector<std::string>{"-port", d.substr(0, 1) + "_" + d.substr(1)};
                 }},
        FormCase{"LastValueWins",
                 [](int p) {
                   // The earlier values, 1 and 16, are valid numbers, so only the rule that the
                   // last one counts leads to the free port.
                   return std::vector<std::string>{"-port", "1", "--port=0x10", "-port",
                                                   std::to_string(p)};
                 }}),
    [](const testing::TestParamInfo<FormCase>& info) { return std::string(info.param.name); });

// Arguments after the first non-option are ignored, options among them too.
struct IgnoredCase {
  const char* name;
  // An empty string and a lone dash count as non-options, just like a word, while "--" ends the
  // options explicitly.
  std::vector<std::string> stop;  // what stands between "-port P" and "-port Q"
};

void PrintTo(const IgnoredCase& c, std::ostream* os) { *os << c.name; }

class IgnoredArguments : public testing::TestWithParam<IgnoredCase> {};

// The unknown "-nonsense" at the end makes this strict: had the program read on past the stop, it
// would have ended with an option error instead of serving.
TEST_P(IgnoredArguments, OptionsAfterTheStopAreNotRead) {
  const int served = free_port();
  const int ignored = free_port();
  std::vector<std::string> args{"-port", std::to_string(served)};
  args.insert(args.end(), GetParam().stop.begin(), GetParam().stop.end());
  args.insert(args.end(), {"-port", std::to_string(ignored), "-nonsense"});
  Process p(args);
  ASSERT_TRUE(wait_until_listening(p, served, kWait))
      << describe(args) << "\nstderr: " << printable(p.stderr_text());
  EXPECT_TRUE(
      std::regex_match(p.stderr_text(), std::regex(startup_line_re(":" + std::to_string(served)))))
      << printable(p.stderr_text());
  // Checked only after the first port is listening, so a refused connection here cannot merely
  // mean that the server was not up yet.
  EXPECT_FALSE(Client::try_connect(ignored, Family::ipv4, 1s)) << "the ignored port is served";
}

INSTANTIATE_TEST_SUITE_P(Stops, IgnoredArguments,
                         testing::Values(IgnoredCase{"Word", {"extra"}},
                                         IgnoredCase{"LoneDash", {"-"}}, IgnoredCase{"Empty", {""}},
                                         IgnoredCase{"DoubleDash", {"--"}}),
                         [](const testing::TestParamInfo<IgnoredCase>& info) {
                           return std::string(info.param.name);
                         });

// With no port given the server takes 8080. Another program may hold 8080 on this machine, so
// either outcome of opening it is accepted, but the port named must be 8080 and nothing else.
TEST(DefaultPort, IsEightyEighty) {
  // Appears after a non-option or after "--" in two of the argument lists, so it must have no
  // effect on the port taken.
  const int ignored = free_port();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{},
        std::vector<std::string>{"extra", "-port", std::to_string(ignored)},
        std::vector<std::string>{"--", "-port", std::to_string(ignored)}}) {
    Process p(args);
    ASSERT_TRUE(p.wait_for_stderr_lines(1, kWait)) << describe(args);
    // Only the first line is matched, because the bind error may already have followed it when
    // 8080 is taken.
    EXPECT_TRUE(std::regex_match(p.stderr_text().substr(0, p.stderr_text().find('\n') + 1),
                                 std::regex(startup_line_re(":8080"))))
        << describe(args) << "\nstderr: " << printable(p.stderr_text());
    if (wait_until_listening(p, 8080, kWait)) {
      EXPECT_FALSE(Client::try_connect(ignored, Family::ipv4, 1s));
    } else {
      EXPECT_EQ(p.wait_exit(kWait), 1);
      EXPECT_NE(p.stderr_text().find("listen tcp :8080: bind: address already in use\n"),
                std::string::npos)
          << printable(p.stderr_text());
    }
  }
}

TEST(PortZero, StartupLineNamesZeroAndTheServerKeepsRunning) {
  Process p(std::vector<std::string>{"-port=0"});
  ASSERT_TRUE(p.wait_for_stderr_lines(1, kWait));
  EXPECT_TRUE(std::regex_match(p.stderr_text(), std::regex(startup_line_re(":0"))))
      << printable(p.stderr_text());
  // The system picked a port and the server listens on it: it has not ended with a fatal line.
  EXPECT_EQ(p.wait_exit(500ms), std::nullopt) << printable(p.stderr_text());
  // The first line feed is also the last character, so there is still exactly one line after the
  // wait.
  EXPECT_EQ(p.stderr_text().find('\n'), p.stderr_text().size() - 1);
}

// ---------------------------------------------------------------------------------------------
// Signals end the process at once, with nothing written.

class Signals : public testing::TestWithParam<int> {};

TEST_P(Signals, EndTheProcessWithTheSignal) {
  Server server = start_server();
  Client idle = Client::connect_idle(server.port);  // an open connection does not hold the process
  server.process.send_signal(GetParam());
  // A death by signal is reported here as 128 plus its number, as shells do: 130 for SIGINT, 143
  // for SIGTERM. An ordinary exit with status 0 would therefore fail the test.
  EXPECT_EQ(server.process.wait_exit(kWait), 128 + GetParam());
  EXPECT_TRUE(std::regex_match(server.process.stderr_text(),
                               std::regex(startup_line_re(":" + std::to_string(server.port)))))
      << printable(server.process.stderr_text());
  // The client is still open on this side, so the end it sees comes from the server process going
  // away.
  EXPECT_TRUE(idle.is_closed_by_peer(kWait));
}

INSTANTIATE_TEST_SUITE_P(Kinds, Signals, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int>& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, and they must differ within the suite.
                           return std::string(info.param == SIGINT    ? "Interrupt"
                                              : info.param == SIGTERM ? "Terminate"
                                                                      : "HangUp");
                         });

}  // namespace
}  // namespace jotpane::test
