// The confinement, tried for real: a child process confines itself with the
// program's own function, tries one act, and reports over a pipe what came of it
// (or, for a crash, dies as it should, with its line on standard error).
#include "confinement/confinement.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "confinement/landlock.h"
#include "epoll_instances.h"
#include "log.h"
#include "runtime/runtime.h"

namespace jotpane::confinement {
namespace {

// Everything a child writes to `fd` until it ends; closes `fd`.
std::string read_to_end(int fd) {
  std::string text;
  char chunk[256];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// An act that ran to its end but did something else than it should.
constexpr int kWrongResult = -1;

// What the child holds before it confines itself, as the server holds its
// listening socket, epoll instances and eventfds by then.
struct Holdings {
  std::string file;   // a file that exists
  int listener = -1;  // listening on loopback, with one connection waiting
  sockaddr_in listener_address{};
  int client = -1;         // the waiting connection's other end
  int unbound = -1;        // a TCP socket neither bound nor connected
  int pair[2] = {-1, -1};  // a connected pair of stream sockets
  int epoll = -1;
  int event = -1;        // an eventfd
  int timer = -1;        // a timerfd, as the end of a pause in accepting
  int log_reader = -1;   // what the child writes on standard error comes out here (a socket)
  pid_t bystander = -1;  // another process, started by the child, that waits
};

int error_of(long rc) { return rc < 0 ? errno : 0; }

Holdings take_holdings(const std::string& file) {
  Holdings h;
  h.file = file;
  h.listener = ::socket(AF_INET, SOCK_STREAM, 0);
  h.listener_address.sin_family = AF_INET;
  h.listener_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof h.listener_address;
  auto* address = reinterpret_cast<sockaddr*>(&h.listener_address);
  if (::bind(h.listener, address, length) != 0 || ::listen(h.listener, 8) != 0 ||
      ::getsockname(h.listener, address, &length) != 0)
    std::abort();
  h.client = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(h.client, address, length) != 0) std::abort();
  h.unbound = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, h.pair) != 0) std::abort();
  h.epoll = ::epoll_create1(0);
  h.timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
  h.event = ::eventfd(0, EFD_NONBLOCK);
  int log[2];  // read with recv, as the server reads
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, log) != 0 || ::dup2(log[1], STDERR_FILENO) < 0)
    std::abort();
  h.log_reader = log[0];
  // The bystander waits for the child to end: for the end of a pipe only the
  // child writes to. (A parent-death signal would not reach it: the confined
  // child may not signal it.)
  int lifeline[2];
  if (::pipe(lifeline) != 0) std::abort();
  h.bystander = ::fork();
  if (h.bystander == 0) {
    for (int fd = 0; fd < 1024; ++fd)
      if (fd != lifeline[0]) ::close(fd);
    char byte;
    [[maybe_unused]] const ssize_t n = ::read(lifeline[0], &byte, 1);
    ::_exit(0);
  }
  ::close(lifeline[0]);
  // The program's first line, before it confines itself: the first line reads
  // the time zone, which a confined process could not.
  log_line("started");
  return h;
}

// ---------------------------------------------------------------------------
// What an attacker would want, and the server never does once it serves.

int open_for_reading(Holdings& h) { return error_of(::open(h.file.c_str(), O_RDONLY)); }

int open_for_writing(Holdings& h) {
  return error_of(::open((h.file + ".new").c_str(), O_WRONLY | O_CREAT, 0600));
}

int make_socket(Holdings&) { return error_of(::socket(AF_INET, SOCK_STREAM, 0)); }

int connect_anywhere(Holdings& h) {
  return error_of(::connect(h.unbound, reinterpret_cast<sockaddr*>(&h.listener_address),
                            sizeof h.listener_address));
}

int bind_a_port(Holdings& h) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return error_of(::bind(h.unbound, reinterpret_cast<sockaddr*>(&address), sizeof address));
}

int run_a_program(Holdings&) {
  char* const argv[] = {const_cast<char*>("true"), nullptr};
  ::execv("/bin/true", argv);  // returns only when it fails
  return errno;
}

int start_a_process(Holdings&) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  if (pid < 0) return errno;
  ::waitpid(pid, nullptr, 0);
  return 0;
}

int trace_another_process(Holdings& h) {
  return error_of(::ptrace(PTRACE_SEIZE, h.bystander, nullptr, nullptr));
}

int signal_another_process(Holdings& h) { return error_of(::kill(h.bystander, SIGTERM)); }

int map_executable_memory(Holdings&) {
  void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return page == MAP_FAILED ? errno : 0;
}

int make_memory_executable(Holdings&) {
  void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return kWrongResult;
  return error_of(::mprotect(page, 4096, PROT_READ | PROT_EXEC));
}

// ---------------------------------------------------------------------------
// What the server does while it serves, with the calls it makes (traced over the
// whole test run): recvfrom, sendmsg, epoll_wait or epoll_pwait, write on an
// eventfd and on standard error, timerfd_settime; it never reads its eventfds or
// its timer, which it watches edge-triggered. These show each kind of call
// allowed; the proof that serving needs no other is the black-box suite, run
// against the confined program, which fails on any line the filter writes for
// an unlisted call. The acts below must write none either.

int accept_a_connection(Holdings& h) {
  const int fd = ::accept4(h.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return errno;
  return error_of(::close(fd));
}

// Read with recv, answered with sendmsg, half-closed and closed, as connections are.
int read_write_and_close(Holdings& h) {
  char text[] = "ping";
  iovec part{text, 4};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  if (::sendmsg(h.pair[0], &message, MSG_NOSIGNAL) != 4) return errno;
  char got[8] = {};
  if (::recv(h.pair[1], got, sizeof got, 0) != 4) return errno;
  if (std::memcmp(got, "ping", 4) != 0) return kWrongResult;
  if (::shutdown(h.pair[0], SHUT_WR) != 0) return errno;
  if (::recv(h.pair[1], got, sizeof got, 0) != 0) return kWrongResult;
  return error_of(::close(h.pair[0]));
}

int watch_with_epoll(Holdings& h) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET;
  if (::epoll_ctl(h.epoll, EPOLL_CTL_ADD, h.pair[1], &event) != 0) return errno;
  if (::write(h.pair[0], "x", 1) != 1) return errno;
  epoll_event ready[4];
  const int n = ::epoll_wait(h.epoll, ready, 4, 1000);
  if (n < 0) return errno;
  if (n != 1) return kWrongResult;
  return error_of(::epoll_ctl(h.epoll, EPOLL_CTL_DEL, h.pair[1], nullptr));
}

// A worker's wake-up: a write on its eventfd ends its wait.
int wake_through_an_eventfd(Holdings& h) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET;
  if (::epoll_ctl(h.epoll, EPOLL_CTL_ADD, h.event, &event) != 0) return errno;
  const std::uint64_t one = 1;
  if (::write(h.event, &one, sizeof one) != sizeof one) return errno;
  epoll_event ready[4];
  const int n = ::epoll_wait(h.epoll, ready, 4, 1000);
  return n < 0 ? errno : n == 1 ? 0 : kWrongResult;
}

// A connection's timed wait, and the pause before accepting again, which ends
// when a timer the workers watch, and never read, falls due.
int wait_a_while(Holdings& h) {
  epoll_event ready[1];
  if (::epoll_wait(h.epoll, ready, 1, 5) != 0) return errno;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET;
  event.data.fd = h.timer;
  if (::epoll_ctl(h.epoll, EPOLL_CTL_ADD, h.timer, &event) != 0) return errno;
  timespec now{};
  if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) return errno;
  itimerspec due{};
  due.it_value.tv_sec = now.tv_sec;
  due.it_value.tv_nsec = now.tv_nsec + 5'000'000;
  if (due.it_value.tv_nsec >= 1'000'000'000) {
    due.it_value.tv_sec += 1;
    due.it_value.tv_nsec -= 1'000'000'000;
  }
  if (::timerfd_settime(h.timer, TFD_TIMER_ABSTIME, &due, nullptr) != 0) return errno;
  const int n = ::epoll_wait(h.epoll, ready, 1, 5000);
  if (n < 0) return errno;
  return n == 1 && ready[0].data.fd == h.timer ? 0 : kWrongResult;
}

// Blocks large enough to be mapped apart, and the heap grown, as the server's
// buffers are (with new and delete: nothing of the server calls realloc).
int grow_and_return_memory(Holdings&) {
  constexpr std::size_t kLarge = 64 << 20;
  auto large = std::make_unique<char[]>(kLarge);
  std::memset(large.get(), 1, kLarge);
  const bool kept = large[kLarge - 1] == 1;
  large.reset();
  std::string small;  // the heap
  for (int i = 0; i < 100000; ++i) small += "0123456789";
  return kept && small.size() == 1000000 ? 0 : kWrongResult;
}

// Starts a thread, which waits until this one wakes it.
int start_and_wake_a_thread(Holdings&) {
  try {
    std::mutex lock;
    std::condition_variable changed;
    bool woken = false;
    bool answered = false;
    std::thread thread([&] {
      std::unique_lock held(lock);
      changed.wait(held, [&] { return woken; });
      answered = true;
      changed.notify_one();
    });
    {
      std::unique_lock held(lock);
      woken = true;
      changed.notify_one();
      changed.wait(held, [&] { return answered; });
    }
    thread.join();
    return 0;
  } catch (const std::system_error& e) {
    return e.code().value();
  }
}

int write_the_log_line(Holdings& h) {
  log_line("confined");
  std::string text;
  char chunk[64];
  while (std::count(text.begin(), text.end(), '\n') < 2) {
    const ssize_t n = ::recv(h.log_reader, chunk, sizeof chunk, 0);
    if (n < 0) return errno;
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  const std::regex lines(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d started\n)"
                         R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d confined\n)");
  return std::regex_match(text, lines) ? 0 : kWrongResult;
}

// ---------------------------------------------------------------------------

enum class Confinement { whole, landlock_alone };

struct Report {
  Applied applied;
  int result = kWrongResult;         // 0: the act worked; else its errno
  bool named_unlisted_call = false;  // the filter wrote its line for an unlisted call
};

// What the child has written on standard error and the act has not read.
std::string unread_log(const Holdings& h) {
  std::string text;
  char chunk[256];
  for (ssize_t n; (n = ::recv(h.log_reader, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;)
    text.append(chunk, static_cast<std::size_t>(n));
  return text;
}

// Runs `act` in a child confined as asked and returns its report.
Report run_confined(int (*act)(Holdings&), Confinement confinement, const std::string& file) {
  int channel[2];
  if (::pipe(channel) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    Holdings holdings = take_holdings(file);
    Report report;
    if (confinement == Confinement::whole) {
      report.applied = confine();
    } else if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) {
      report.applied.no_new_privileges = true;
      report.applied.landlock_abi = deny_files_network_and_others();
    }
    report.result = act(holdings);
    report.named_unlisted_call =
        unread_log(holdings).find(" is not on the allow list\n") != std::string::npos;
    [[maybe_unused]] const ssize_t n = ::write(channel[1], &report, sizeof report);
    ::_exit(0);
  }
  ::close(channel[1]);
  Report report;
  const ssize_t n = ::read(channel[0], &report, sizeof report);
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(n, static_cast<ssize_t>(sizeof report)) << "the child reported nothing";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "child status " << status
      << (WIFSIGNALED(status) ? std::string(", killed by ") + ::strsignal(WTERMSIG(status)) : "");
  return report;
}

std::string describe(int result) {
  if (result == 0) return "worked";
  if (result == kWrongResult) return "did something else";
  return std::string("failed: ") + std::strerror(result);
}

// A file that exists, for the child to try to open.
class ConfinementTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!kBuiltIn) GTEST_SKIP() << "this build does not confine itself";
    char name[] = "/tmp/jotpane-confinement-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    file_ = name;
  }
  void TearDown() override {
    if (file_.empty()) return;
    ::unlink(file_.c_str());
    ::unlink((file_ + ".new").c_str());
  }
  std::string file_;
};

struct Forbidden {
  const char* name;
  int (*act)(Holdings&);
  // How Landlock alone refuses it, from which version; version 0: it does not.
  int landlock_abi;
  int landlock_error;
};

const Forbidden kForbidden[] = {
    {"open a file for reading", open_for_reading, 1, EACCES},
    {"open a file for writing", open_for_writing, 1, EACCES},
    {"create a socket", make_socket, 0, 0},
    {"connect", connect_anywhere, 4, EACCES},
    {"bind", bind_a_port, 4, EACCES},
    {"run a program", run_a_program, 1, EACCES},
    {"start a process", start_a_process, 0, 0},
    {"trace another process", trace_another_process, 1, EPERM},
    {"signal another process", signal_another_process, 6, EPERM},
    {"map executable memory", map_executable_memory, 0, 0},
    {"make memory executable", make_memory_executable, 0, 0},
};

struct Needed {
  const char* name;
  int (*act)(Holdings&);
};

const Needed kNeeded[] = {
    {"accept on the listening socket", accept_a_connection},
    {"read, write, half-close and close", read_write_and_close},
    {"watch a socket with epoll", watch_with_epoll},
    {"wake a worker through its eventfd", wake_through_an_eventfd},
    {"a timed wait", wait_a_while},
    {"grow and return memory", grow_and_return_memory},
    {"start and wake a thread", start_and_wake_a_thread},
    {"the log line", write_the_log_line},
};

TEST_F(ConfinementTest, EveryActTheServerNeverDoesIsDenied) {
  for (const Forbidden& row : kForbidden) {
    SCOPED_TRACE(row.name);
    const Report report = run_confined(row.act, Confinement::whole, file_);
    ASSERT_TRUE(report.applied.no_new_privileges);
    if (!report.applied.system_call_filter) GTEST_SKIP() << "the kernel has no seccomp filters";
    // EPERM, from the filter, which comes before Landlock.
    EXPECT_EQ(report.result, EPERM) << describe(report.result);
  }
}

TEST_F(ConfinementTest, EveryActTheServerDoesStillWorks) {
  for (const Needed& row : kNeeded) {
    SCOPED_TRACE(row.name);
    const Report report = run_confined(row.act, Confinement::whole, file_);
    EXPECT_EQ(report.result, 0) << describe(report.result);
    EXPECT_FALSE(report.named_unlisted_call) << "a call the act needs is not on the allow list";
  }
}

// Landlock on its own, without the filter in front of it: what it refuses
// stays refused on a kernel, or in a build, where the filter lets more through.
TEST_F(ConfinementTest, LandlockAloneDeniesFilesNetworkAndOtherProcesses) {
  for (const Forbidden& row : kForbidden) {
    if (row.landlock_abi == 0) continue;
    SCOPED_TRACE(row.name);
    const Report report = run_confined(row.act, Confinement::landlock_alone, file_);
    if (report.applied.landlock_abi == 0) GTEST_SKIP() << "the kernel has no Landlock";
    if (report.applied.landlock_abi < row.landlock_abi) continue;
    EXPECT_EQ(report.result, row.landlock_error) << describe(report.result);
  }
  for (const Needed& row : kNeeded) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run_confined(row.act, Confinement::landlock_alone, file_).result, 0);
  }
}

// ---------------------------------------------------------------------------
// A crash, confined as the program is, reports as it would unconfined: the C
// library's or the C++ runtime's line on standard error, and the signal a
// crash report names.

void call_abort() { std::abort(); }

void free_twice() {
  void* volatile block = std::malloc(64);
  std::free(block);
  std::free(block);
}

// What std::terminate prints for an exception no handler takes.
void terminate_with_an_exception() {
  try {
    throw std::runtime_error("lost");
  } catch (...) {
    std::terminate();
  }
}

struct Crash {
  const char* name;
  void (*act)();
  std::string line;  // what standard error must hold; empty: nothing at all
  int signal;        // what the process must die of
};

// Forks a child that confines itself and makes its act; returns what it wrote
// on standard error and its wait status.
std::pair<std::string, int> crash_confined(const Crash& crash) {
  int log[2];
  if (::pipe(log) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(log[0]);
    ::dup2(log[1], STDERR_FILENO);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);  // no core file for the crashes it is meant to have
    if (!confine().system_call_filter) ::_exit(3);
    crash.act();
    ::_exit(4);
  }
  ::close(log[1]);
  const std::string text = read_to_end(log[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return {text, status};
}

TEST_F(ConfinementTest, ACrashWritesItsLineAndDiesOfItsSignal) {
  const Crash crashes[] = {
      {"abort", call_abort, "", SIGABRT},
      {"a block freed twice", free_twice, "free(): double free detected", SIGABRT},
      {"an exception no handler takes", terminate_with_an_exception,
       "terminate called after throwing an instance of 'std::runtime_error'\n  what():  lost\n",
       SIGABRT},
  };
  for (const Crash& crash : crashes) {
    SCOPED_TRACE(crash.name);
    const auto [text, status] = crash_confined(crash);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3)
      GTEST_SKIP() << "the kernel has no seccomp filters";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == crash.signal)
        << "child status " << status << ", expected death by " << ::strsignal(crash.signal)
        << (WIFSIGNALED(status) ? std::string(", killed by ") + ::strsignal(WTERMSIG(status)) : "");
    if (crash.line.empty()) EXPECT_EQ(text, "");
    else EXPECT_NE(text.find(crash.line), std::string::npos) << text;
  }
}

// ---------------------------------------------------------------------------
// A call the filter does not list names itself on standard error and fails;
// the program goes on, and can still write its own lines.

// The socket fails with EPERM (0: the line on standard error was not as it should be).
int make_a_socket(Holdings& h) {
  if (::socket(AF_INET, SOCK_STREAM, 0) >= 0) return kWrongResult;
  const int error = errno;
  log_line("after");
  const std::regex lines(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d started\n)"
                         "system call " +
                         std::to_string(SYS_socket) +
                         R"( is not on the allow list\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d after\n)");
  return std::regex_match(unread_log(h), lines) ? error : 0;
}

TEST_F(ConfinementTest, AnUnlistedCallIsNamedAndFailsAndTheProgramGoesOn) {
  const Report report = run_confined(make_a_socket, Confinement::whole, file_);
  if (!report.applied.system_call_filter) GTEST_SKIP() << "the kernel has no seccomp filters";
  EXPECT_EQ(report.result, EPERM) << describe(report.result);
}

// ---------------------------------------------------------------------------
// A worker whose event loop fails, confined: the program's fatal line, then
// exit status 1.

TEST_F(ConfinementTest, AWorkersFailureStillWritesTheFatalLineAndExitsOne) {
  int log[2];
  ASSERT_EQ(::pipe(log), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(log[1], STDERR_FILENO);
    ::alarm(30);          // a loop that does not fail must not hold the test for ever
    log_line("started");  // as the program does before it confines itself
    const std::vector<int> before = test_support::epoll_instances();
    runtime::Runtime runtime(1);
    const int epoll = test_support::new_epoll_instance(before);
    if (!confine().system_call_filter) ::_exit(3);
    runtime.start(jotpane::fail);
    // The loop's next wait, after the wake-up, finds its epoll instance gone.
    ::close(epoll);
    runtime.worker(0).wake();
    runtime.wait();  // as the program does; the failure ends the process first
    ::_exit(4);
  }
  ::close(log[1]);
  const std::string text = read_to_end(log[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child status " << status;
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "the kernel has no seccomp filters";
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d started\n)"
                       R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d epoll_wait: bad file descriptor\n)")))
      << text;
}

}  // namespace
}  // namespace jotpane::confinement
