/*
 * Starts a server binary as a child process, speaks HTTP/1.x to it over loopback sockets and
 * inspects it from outside through /proc and netlink. A Process owns the child and the read ends
 * of its output pipes; output is collected by pump(), which runs only while a test calls one of
 * the waiting or reading methods. start_server() joins a free port, a Process and a probe request
 * into a running server. A Client keeps received bytes in one buffer, from which read_response()
 * cuts off one response at a time. The last part joins three views in /proc to tell which epoll
 * instance watches a connection.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "epoll_instances.h"

// The program has to declare this itself under POSIX; the Process constructor copies the child's
// environment from it.
extern char** environ;

namespace jotpane::test {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped to 0..1,000,000 so that the result fits the int that poll() takes and is not negative,
// which poll() would read as "wait forever". A deadline 3 ms in the past gives 0; one an hour away
// gives 1,000,000. Fractions are cut, so 0.9 ms left also gives 0.
int millis_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

// Takes the error number as an argument instead of reading errno, so a caller can save it before a
// close() that may overwrite it.
std::string errno_text(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// Harness failures leave as std::runtime_error; wait_until_serving() catches that very type to
// turn a failed probe into false.
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// Keeps the flags already set. The pipes need this because read_available() reads until EAGAIN and
// would hang on a blocking descriptor once the pipe is empty.
void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// ASCII only and independent of the locale, which is what header names and hexadecimal digits
// need.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The length check comes first, so the loop can index both views with one counter.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Strips only spaces and tabs, the optional whitespace HTTP allows around a field value; other
// control characters stay visible to the test.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads what one fd offers into `out`. Returns false at EOF or a hard error.
bool read_available(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // Zero bytes means that the write ends of the pipe are closed, so the caller may close its
    // descriptor.
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // EAGAIN only says that the pipe is empty for now; true keeps the descriptor open for a later
    // read.
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

}  // namespace

// An unset variable and an empty one both fall back to the path built in, unlike
// server_emulator(), where empty has a meaning of its own.
const char* jotpane_binary() {
  const char* override_path = std::getenv("JOTPANE_TEST_BINARY");
  if (override_path != nullptr && *override_path != '\0') return override_path;
  return JOTPANE_BINARY;
}

// ---------------------------------------------------------------------------------------------
// Process

namespace {
// Leaves the other options at their defaults, so the constructor that takes only arguments can
// delegate to the full one.
ProcessOptions with_args(std::vector<std::string> args) {
  ProcessOptions options;
  options.args = std::move(args);
  return options;
}
}  // namespace

// A variable set to the empty string is returned as it is, and the constructor takes empty as "run
// the binary directly".
std::string server_emulator() {
  const char* emulator_override = std::getenv("JOTPANE_TEST_EMULATOR");
  return emulator_override != nullptr ? emulator_override : JOTPANE_EMULATOR;
}

Process::Process(std::vector<std::string> args) : Process(with_args(std::move(args))) {}

// Returns once the child has executed the program, or throws. The child reports a failed start
// through exec_pipe: its write end is close-on-exec, so a successful execve() shows up as end of
// file and a failed one as an errno value.
Process::Process(const ProcessOptions& options) {
  const std::string binary = options.binary.empty() ? jotpane_binary() : options.binary;

  // Everything the child needs is built before fork(): after it, only async-signal-safe calls.
  std::vector<std::string> argv_store;
  // Under an emulator (a cross build's server), the emulator runs the binary and hands it
  // argv[0] (qemu-user's -0). JOTPANE_TEST_EMULATOR, when set, replaces the build's
  // emulator; set empty, the server runs directly (a cross build's tests run on their own
  // machine's kernel: scripts/test-arm64-kernel).
  const std::string emulator = server_emulator();
  // The file to execute is kept apart from argv[0], which a test may set to something else.
  const std::string& program = emulator.empty() ? binary : emulator;
  // With an emulator the vector becomes {emulator, "-0", argv0, binary, args...}; without one it
  // is {argv0, args...}.
  if (!emulator.empty()) argv_store.insert(argv_store.end(), {emulator, "-0"});
  argv_store.push_back(options.argv0.empty() ? binary : options.argv0);
  if (!emulator.empty()) argv_store.push_back(binary);
  argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // The pointers refer to the strings in argv_store, so they are taken only after its last
  // insertion; growing the vector later would move the strings.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    // An inherited entry is left out when the options set the same name. Otherwise the name would
    // stand twice in the child's environment, and which value counts would depend on the reader.
    const bool overridden = std::any_of(options.env.begin(), options.env.end(),
                                        [&](const auto& kv) { return kv.first == name; });
    if (!overridden) env_store.emplace_back(entry);
  }
  for (const auto& [name, value] : options.env) env_store.push_back(name + "=" + value);
  // Same rule as for argv: env_store must not change once these pointers are taken.
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  int exec_pipe[2];
  // The flag keeps the original pipe ends out of the executed program. The copies dup2() makes on
  // descriptors 0 to 2 do not carry it, so those stay open there.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) fail(errno_text("pipe2", errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) fail(errno_text("pipe2", errno));
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) fail(errno_text("pipe2", errno));
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) fail(errno_text("open /dev/null", errno));

  // Taken before fork() so that the child can compare its parent with it.
  const pid_t parent = ::getpid();
  const bool limit_files = options.nofile_limit.has_value();
  // Soft and hard limit get the same value, so the server cannot raise it again by itself unless
  // privileged. Without a limit in the options the zeros are not used.
  const rlimit files{options.nofile_limit.value_or(0), options.nofile_limit.value_or(0)};

  const pid_t pid = ::fork();
  if (pid < 0) fail(errno_text("fork", errno));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl() took effect, its death signal will not come; the changed
    // parent pid reveals that case and the child ends itself.
    if (::getppid() != parent) ::_exit(127);
    // Signals start with their default actions and unblocked, whatever the test process did.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Ignored signals stay ignored across execve(), so they are reset by hand. The call fails for
    // SIGKILL and SIGSTOP, whose actions cannot change, and that result is ignored.
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    // Descriptors the test process inherited without close-on-exec must not
    // reach the server: they would count against its open-file limit.
    const unsigned keep = static_cast<unsigned>(exec_pipe[1]);
    // The two ranges spare just the pipe that reports a failed start. With keep at 9, the first
    // call closes 3 to 8 and the second 10 and up; with keep at 3 the first range would be empty
    // and is skipped.
    if (keep > 3) ::close_range(3, keep - 1, 0);
    ::close_range(keep + 1, ~0U, 0);
    // Lowered in the child, so the test process keeps its own limit. A failure takes the same road
    // to the parent as a failed execve().
    if (limit_files && ::setrlimit(RLIMIT_NOFILE, &files) != 0) {
      const int err = errno;
      [[maybe_unused]] auto w = ::write(exec_pipe[1], &err, sizeof err);
      ::_exit(127);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve() failed, as it does not return on success.
    const int err = errno;
    [[maybe_unused]] auto w = ::write(exec_pipe[1], &err, sizeof err);
    ::_exit(127);
  }

  ::close(null_fd);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(exec_pipe[1]);
  // The read below blocks until the child executes the program or exits. The parent has closed its
  // own copy of the write end by now; with that copy open, end of file would not come.
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(exec_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(exec_pipe[0]);
  // Bytes arrived, so the program did not start. The constructor is about to throw and no
  // destructor will run for this object, so the pipes and the child are cleaned up here.
  if (n > 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    ::waitpid(pid, nullptr, 0);
    fail(errno_text(("cannot start " + binary).c_str(), child_errno));
  }

  pid_ = pid;
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  set_nonblocking(out_fd_);
  set_nonblocking(err_fd_);
}

Process::~Process() {
  // The confined program names a system call its filter does not list and
  // goes on without it: the test that ran it fails, whatever else it saw.
  if (pid_ >= 0) {
    // stderr_text() pumps first, so a message still sitting in the pipe is seen too.
    const std::string& text = stderr_text();
    const std::size_t end = text.find(" is not on the allow list\n");
    if (end != std::string::npos) {
      // Cuts out the line that holds the message. For "a\nfoo is not on the allow list\n", start
      // is 1 and end is 5, so three characters from index 2 give "foo". On the first line there is
      // no earlier newline and the cut starts at 0.
      const std::size_t start = text.rfind('\n', end);
      ADD_FAILURE() << "the program met a call its filter does not list: "
                    << text.substr(start == std::string::npos ? 0 : start + 1,
                                   end - (start == std::string::npos ? 0 : start + 1))
                    << " is not on the allow list";
    }
  }
  // ADD_FAILURE() does not leave the function, so the child is ended and the pipes are closed
  // after a reported failure as well.
  kill();
  close_fds();
}

// The source is left with -1 for pid and descriptors, so its destructor has nothing to kill or
// close. The status goes through std::exchange because a moved-from optional would still hold a
// value.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

// The child this object held is killed and reaped, and its pipes closed, before the new ones are
// taken over; overwriting the members first would lose them.
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    kill();
    close_fds();
    pid_ = std::exchange(other.pid_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    err_fd_ = std::exchange(other.err_fd_, -1);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

// Setting each descriptor to -1 as it is closed makes a second call harmless; the number may by
// then belong to another open file.
void Process::close_fds() {
  if (out_fd_ >= 0) ::close(std::exchange(out_fd_, -1));
  if (err_fd_ >= 0) ::close(std::exchange(err_fd_, -1));
}

// Waits up to the timeout for output on either pipe, then takes all there is without blocking.
// Reading both at once matters: a child blocked on a full stdout pipe would not get to its next
// stderr line.
void Process::pump(Millis timeout) {
  pollfd fds[2];
  int count = 0;
  if (out_fd_ >= 0) fds[count++] = pollfd{out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[count++] = pollfd{err_fd_, POLLIN, 0};
  // With both pipes closed there is nothing to poll, so the pause is slept instead; otherwise
  // loops such as the one in wait_exit() would spin.
  if (count == 0) {
    if (timeout.count() > 0) std::this_thread::sleep_for(timeout);
    return;
  }
  const int ready = ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(timeout.count()));
  // A timeout and an interrupted poll() are treated alike: the callers that wait have a deadline
  // of their own and come back.
  if (ready <= 0) return;
  for (int i = 0; i < count; ++i) {
    // poll() also reports a hang-up, which was not asked for. Such a pipe is read like one with
    // data, and the read then finds the end of file.
    if (fds[i].revents == 0) continue;
    // A reference to the member, not a copy, so that closing below also sets the member to -1.
    int& fd = fds[i].fd == out_fd_ ? out_fd_ : err_fd_;
    std::string& sink = fds[i].fd == out_fd_ ? out_ : err_;
    if (!read_available(fd, sink)) ::close(std::exchange(fd, -1));
  }
}

// A child's status can be collected only once, so it is stored in status_ and later calls answer
// from there. False means that the child still runs or that there is none.
bool Process::try_reap() {
  if (status_) return true;
  if (pid_ < 0) return false;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // waitpid() with WNOHANG gives 0 while the child still runs.
  if (r != pid_) return false;
  if (WIFEXITED(raw)) {
    status_ = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    // The shell's convention for death by signal: SIGKILL, number 9, gives 137.
    status_ = 128 + WTERMSIG(raw);
  } else {
    return false;
  }
  return true;
}

// The bound matters when a process started by the child still holds a write end, since end of file
// would then not come.
void Process::drain_after_exit() {
  // The child has ended, so its ends of the pipes are closed: read to EOF, bounded all the same.
  const auto deadline = Clock::now() + 2s;
  while ((out_fd_ >= 0 || err_fd_ >= 0) && Clock::now() < deadline) pump(20ms);
}

// Searches the whole text since the start, so words printed before the call count at once. Gives
// up early when the pipe is closed, as no more text can come.
bool Process::wait_for_stderr(std::string_view needle, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (err_.find(needle) != std::string::npos) return true;
    if (err_fd_ < 0 || Clock::now() >= deadline) return false;
    pump(std::min<Millis>(Millis(millis_left(deadline)), 50ms));
  }
}

// Counts newlines since the start of the process, not since the call; a last line without its
// newline does not count yet.
bool Process::wait_for_stderr_lines(std::size_t lines, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (static_cast<std::size_t>(std::count(err_.begin(), err_.end(), '\n')) >= lines) return true;
    if (err_fd_ < 0 || Clock::now() >= deadline) return false;
    pump(std::min<Millis>(Millis(millis_left(deadline)), 50ms));
  }
}

// Collects what has arrived without waiting for more. The reference is to the member, so the text
// behind it grows with later calls that pump.
const std::string& Process::stderr_text() {
  pump(0ms);
  return err_;
}

const std::string& Process::stdout_text() {
  pump(0ms);
  return out_;
}

// Keeps reading the pipes while it waits; a child with much to say would otherwise block on a full
// pipe and not exit. Once it has ended, the pipes are drained, so both texts are complete when the
// status is returned. Returns nullopt when time runs out, with the child left running.
std::optional<int> Process::wait_exit(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (try_reap()) {
      drain_after_exit();
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    // The end of the child is noticed at the top of the loop, hence the short slices of 10 ms.
    pump(std::min<Millis>(Millis(millis_left(deadline)), 10ms));
  }
}

// Also collects the status of a child that has ended; until then it lingers as a zombie whose pid
// still exists.
bool Process::running() { return pid_ >= 0 && !try_reap(); }

// The check comes first because a reaped pid may be given to another process. A child that ends
// between the check and the call is still unreaped, so its number is not yet free.
void Process::send_signal(int signal) {
  if (pid_ >= 0 && !try_reap()) ::kill(pid_, signal);
}

void Process::kill() {
  if (pid_ < 0 || status_) return;
  // A child that has already ended keeps its real exit status instead of one that says it was
  // killed.
  if (try_reap()) return;
  ::kill(pid_, SIGKILL);
  // A blocking wait is fine here, since SIGKILL cannot be caught or ignored. Storing the status
  // lets a later wait_exit() return at once.
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, 0);
  } while (r < 0 && errno == EINTR);
  status_ = WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : WEXITSTATUS(raw);
}

// ---------------------------------------------------------------------------------------------
// Ports and servers

int listen_on_free_port(int& port) {
  // Binds to port 0, which lets the kernel pick, and reads the choice back with getsockname(). The
  // descriptor returned belongs to the caller, and the port stays taken while it is open.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    // Accepting IPv4 on the IPv6 socket makes the kernel pick a port that is free in both
    // families.
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 4) == 0) {
      socklen_t len = sizeof addr;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
      port = ntohs(addr.sin6_port);
      return fd;
    }
    ::close(fd);
  }
  // Reached where IPv6 is missing or could not be bound: the same steps with IPv4 alone.
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail(errno_text("socket", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    // Saved because the close() that follows may change errno.
    const int err = errno;
    ::close(fd);
    fail(errno_text("bind", err));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// The port is released before it is returned, so another process can take it before the server
// does; start_server() tries again in that case.
int free_port() {
  int port = 0;
  ::close(listen_on_free_port(port));
  return port;
}

// Binding is what tells: an IPv6 socket can often be created where no interface has the address
// ::1.
bool ipv6_loopback_available() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Gives up at once when the process has ended. The connection is only a probe: the temporary
// Client closes it at the end of the condition.
bool wait_until_listening(Process& process, int port, Millis timeout, Family family) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (!process.running()) return false;
    if (Client::try_connect(port, family, std::min<Millis>(Millis(millis_left(deadline)), 500ms))) {
      return true;
    }
    // Checked after an attempt, so even a timeout of zero gets one.
    if (Clock::now() >= deadline) return false;
    process.wait_exit(20ms);  // a short pause that also reads the child's pipes
  }
}

// An accepted connection proves only that someone listens on the port. A 200 to "OPTIONS *" shows
// that requests are answered. All steps share one deadline, so together they stay near the
// timeout.
bool wait_until_serving(Process& process, int port, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  if (!wait_until_listening(process, port, timeout)) return false;
  try {
    Client client = Client::connect(port, Family::ipv4, Millis(millis_left(deadline)));
    client.send_all("OPTIONS * HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
                    Millis(millis_left(deadline)));
    if (client.read_response(Millis(millis_left(deadline))).status != 200) return false;
    // Its end of the connection gone too, so that it is not counted among the server's.
    return client.is_closed_by_peer(Millis(millis_left(deadline)));
  } catch (const std::runtime_error&) {
    return false;  // not this program's answer, or none in time
  }
}

// Tries up to three times with a fresh port, but only while the server's own message says that the
// port was taken; another cause would most likely come back, so the loop ends and the text is
// thrown.
Server start_server(const ServerOptions& options) {
  std::string last_error;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int port = free_port();
    ProcessOptions po;
    po.args = {"-port", std::to_string(port)};
    po.args.insert(po.args.end(), options.extra_args.begin(), options.extra_args.end());
    po.nofile_limit = options.nofile_limit;
    po.env = options.env;
    Process process(po);
    if (wait_until_serving(process, port, options.timeout)) return Server{std::move(process), port};
    // The order matters: once the child has ended, wait_exit() drains the pipes, so the text read
    // next is complete. It is copied because the Process goes away with this pass of the loop.
    process.kill();
    process.wait_exit(1s);
    last_error = process.stderr_text();
    if (last_error.find("address already in use") == std::string::npos) break;
  }
  fail("the server did not start; its standard error:\n" + last_error);
}

// Counts the entries of /proc/PID/fd. Throws std::filesystem::filesystem_error when the folder
// cannot be read, for example because the process is gone.
int open_files(pid_t pid) {
  int n = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Adds up the first field of each thread's schedstat, its time on a CPU in nanoseconds. Threads
// with 1,500,000,000 and 500,000,000 give 2.0. Threads that have ended are no longer listed and do
// not count. The result is empty when no thread could be read.
std::optional<double> cpu_seconds(pid_t pid) {
  std::optional<double> total;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long nanoseconds = 0;
    // A thread that ends between the listing and the open leaves the stream failed and is skipped.
    if (in >> nanoseconds) total = total.value_or(0) + static_cast<double>(nanoseconds) / 1e9;
  }
  return total;
}

// Moves only the soft limit, not below its present value and not above the hard one. With soft
// 1024, hard 4096 and 10000 wanted, it asks for 4096 and returns false.
bool raise_own_file_limit(rlim_t wanted) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min<rlim_t>(std::max(limit.rlim_cur, wanted), limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur >= wanted;
}

// The request comes first, so that files opened on first use are counted. Its connection may stay
// open for a moment on the server's side, hence the wait until the count settles.
int resting_open_files(const Server& server) {
  exchange(server.port, "GET /warm HTTP/1.1\r\nHost: a\r\n\r\n");
  int files = open_files(server.process.pid());
  for (int same = 0; same < 5;) {
    std::this_thread::sleep_for(100ms);
    const int now = open_files(server.process.pid());
    // Five equal comparisons in a row are needed, about half a second of rest; a changed count
    // starts again from 0.
    same = now == files ? same + 1 : 0;
    files = now;
  }
  return files;
}

// ---------------------------------------------------------------------------------------------
// Responses

std::optional<std::string> Response::header(std::string_view name) const {
  // Names compare without regard to case and the first match wins; use header_count() to notice a
  // repeated field.
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::size_t Response::header_count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const auto& kv) { return iequals(kv.first, name); }));
}

// Order, spelling and repeats are kept as received, so a test can compare the exact list.
std::vector<std::string> Response::header_names() const {
  std::vector<std::string> names;
  for (const auto& kv : headers) names.push_back(kv.first);
  return names;
}

// Includes the empty line that ends the head. Text without that line is returned whole.
std::string Response::head() const {
  const auto end = raw.find("\r\n\r\n");
  return end == std::string::npos ? raw : raw.substr(0, end + 4);
}

std::string mask_date(std::string_view raw) {
  // Only the head is searched, so a body that happens to hold "Date:" stays as it is.
  const auto head_end = raw.find("\r\n\r\n");
  // Adding 2 takes in the CRLF of the last header line but not the empty line. For "Date:
  // x\r\n\r\nBody" head_end is 7 and the limit 9: the loop handles "Date: x", and the rest,
  // "\r\nBody", is copied unchanged.
  const std::size_t limit = head_end == std::string_view::npos ? raw.size() : head_end + 2;
  std::string out;
  std::size_t pos = 0;
  while (pos < limit) {
    const std::size_t eol = raw.find("\r\n", pos);
    const std::size_t line_end = eol == std::string_view::npos ? raw.size() : eol;
    const std::string_view line = raw.substr(pos, line_end - pos);
    if (line.size() >= 5 && iequals(line.substr(0, 5), "date:")) {
      // The name is copied from the input, so a difference in its letter case still shows.
      out += line.substr(0, 5);
      out += " <date>";
    } else {
      out += line;
    }
    if (eol == std::string_view::npos) return out;
    out += "\r\n";
    pos = eol + 2;
  }
  out += raw.substr(pos);
  return out;
}

bool is_imf_fixdate(std::string_view v) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  static constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // All offsets below rely on this exact length.
  if (v.size() != 29) return false;
  // Checks that n characters from index `at` are digits and that their value lies within lo and
  // hi: for "06" at 5 it computes 6 and compares it with 1 to 31.
  const auto digits = [&](std::size_t at, std::size_t n, int lo, int hi) {
    int value = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (v[i] < '0' || v[i] > '9') return false;
      value = value * 10 + (v[i] - '0');
    }
    return value >= lo && value <= hi;
  };
  // Each field is checked by itself, with second 60 allowed for a leap second. Whether the weekday
  // or the day fits the month is not checked: "Mon, 31 Feb 2024 00:00:00 GMT" passes.
  return std::find(std::begin(kDays), std::end(kDays), v.substr(0, 3)) != std::end(kDays) &&
         v.substr(3, 2) == ", " && digits(5, 2, 1, 31) && v[7] == ' ' &&
         std::find(std::begin(kMonths), std::end(kMonths), v.substr(8, 3)) != std::end(kMonths) &&
         v[11] == ' ' && digits(12, 4, 1900, 9999) && v[16] == ' ' && digits(17, 2, 0, 23) &&
         v[19] == ':' && digits(20, 2, 0, 59) && v[22] == ':' && digits(23, 2, 0, 60) &&
         v.substr(25) == " GMT";
}

// The limit counts input bytes, not the longer escaped output. Backslashes are doubled, so an
// escape cannot be confused with the same characters in the data.
std::string printable(std::string_view bytes, std::size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
    // Unsigned, so that bytes from 0x80 up give table indexes from 0 to 15: 0xE9 becomes \xe9.
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      // The escape is followed by a real line break, so a printed head keeps its lines.
      out += "\\n\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  if (bytes.size() > limit) out += "... (" + std::to_string(bytes.size()) + " bytes in all)";
  return out;
}

// ---------------------------------------------------------------------------------------------
// Client

std::optional<Client> Client::try_connect(int port, Family family, Millis timeout) {
  // The socket is non-blocking from the start, so that the timeout and not the kernel's own limit
  // decides how long a connect may take.
  const int domain = family == Family::ipv6 ? AF_INET6 : AF_INET;
  const int fd = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  // From here on the Client owns the descriptor, and the early returns below close it.
  Client client(fd);
  sockaddr_storage storage{};
  socklen_t len;
  if (family == Family::ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *a;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), len) == 0) return client;
  // The usual answer of a non-blocking connect; other errors, such as a refusal, are final.
  if (errno != EINPROGRESS) return std::nullopt;
  pollfd p{fd, POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return std::nullopt;
  // The socket also becomes writable when the connect failed, so SO_ERROR has to tell the two
  // apart.
  int err = 0;
  socklen_t err_len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0 || err != 0) return std::nullopt;
  return client;
}

Client Client::connect(int port, Family family, Millis timeout) {
  auto client = try_connect(port, family, timeout);
  if (!client) {
    fail("cannot connect to " + std::string(family == Family::ipv6 ? "[::1]" : "127.0.0.1") + ":" +
         std::to_string(port));
  }
  return std::move(*client);
}

// Sends an empty line and no request. HTTP/1.1 has servers skip an empty line ahead of the request
// line, so no response is due.
Client Client::connect_idle(int port) {
  Client client = connect(port);
  client.send_all("\r\n");
  return client;
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

// Bytes received but not yet consumed move along with the descriptor, so a response half read can
// be finished through the new object.
Client::Client(Client&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      eof_(other.eof_),
      reset_(other.reset_) {}

// The connection held so far is closed first; the self-assignment check keeps that from closing
// the one being moved.
Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    eof_ = other.eof_;
    reset_ = other.reset_;
  }
  return *this;
}

// On false, part of the bytes may already have been sent, so the connection is no use for another
// request.
bool Client::try_send_all(std::string_view bytes, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; the SIGPIPE raised otherwise
    // would by default end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      // An interrupted poll() also lands here, so only a passed deadline counts as a timeout.
      if (::poll(&p, 1, millis_left(deadline)) <= 0 && Clock::now() >= deadline) return false;
      continue;
    }
    // Remembered so that send_all() can name the cause in its message.
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) reset_ = true;
    return false;
  }
  return true;
}

void Client::send_all(std::string_view bytes, Millis timeout) {
  const std::size_t total = bytes.size();
  if (!try_send_all(bytes, timeout)) {
    fail("send_all: could not write " + std::to_string(total) + " bytes" +
         (reset_ ? " (connection reset by the server)" : " (timed out or failed)"));
  }
}

// Appends what one recv() yields and returns true only if bytes were added. False stands for a
// close, a reset or a passed deadline, which callers tell apart with closed_by_peer(). After a
// close or reset it returns at once.
bool Client::fill(Clock::time_point deadline) {
  if (eof_ || reset_) return false;
  for (;;) {
    char buf[65536];
    // Reading comes before the look at the clock, so data already there is taken even when the
    // deadline has passed.
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      buffer_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    // Errors other than "nothing there yet" all count as a reset.
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      reset_ = true;
      return false;
    }
    const int wait = millis_left(deadline);
    if (wait == 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait) == 0) return false;
  }
}

// Hands out buffered bytes without touching the socket. An empty result means that nothing came in
// time or that the connection ended.
std::string Client::read_some(Millis timeout) {
  if (buffer_.empty()) fill(Clock::now() + timeout);
  return std::exchange(buffer_, std::string());
}

// The result begins with bytes left over from earlier reads. A connection still open at the
// deadline is an error, not a short answer.
std::string Client::read_until_closed(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  while (fill(deadline)) {
  }
  if (!closed_by_peer()) {
    fail("read_until_closed: the connection was still open after " +
         std::to_string(timeout.count()) + " ms; received:\n" + printable(buffer_));
  }
  return std::exchange(buffer_, std::string());
}

// Reads on until the close, as that only shows after the data ahead of it. Those bytes stay in
// buffer_ for a later read.
bool Client::is_closed_by_peer(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  while (fill(deadline)) {
  }
  return closed_by_peer();
}

// Finds the end of the head, splits it, picks the body's framing and cuts exactly that response
// from buffer_. Positions are kept as indexes because more() appends to the buffer and may move
// it. An interim 1xx is returned as a response of its own, so the final one needs another call.
Response Client::read_response(Millis timeout, bool head_request) {
  const auto deadline = Clock::now() + timeout;
  // Returns only when new bytes arrived and throws otherwise, which is what ends the `while (...)
  // more(...)` loops below.
  const auto more = [&](const char* waiting_for) {
    if (fill(deadline)) return;
    std::string why = closed_by_peer() ? "the connection closed" : "timed out";
    fail("read_response: " + why + " while waiting for " + waiting_for + "; received:\n" +
         printable(buffer_));
  };
  const auto bad = [&](const std::string& what) {
    fail("read_response: " + what + "; received:\n" + printable(buffer_));
  };

  std::size_t head_end;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) more("the end of the head");

  Response r;
  // A view into buffer_, usable only until the next more(); the fields are copied into the
  // response before that.
  const std::string_view head(buffer_.data(), head_end + 2);  // lines, each with its CRLF
  std::size_t pos = head.find("\r\n");
  const std::string_view status_line = head.substr(0, pos);
  pos += 2;
  // "HTTP/1.1 200 OK"
  const std::size_t sp1 = status_line.find(' ');
  if (sp1 == std::string_view::npos || status_line.substr(0, 5) != "HTTP/") bad("no status line");
  r.version = status_line.substr(0, sp1);
  const std::string_view rest = status_line.substr(sp1 + 1);
  if (rest.size() < 3 ||
      !std::all_of(rest.begin(), rest.begin() + 3, [](char c) { return c >= '0' && c <= '9'; })) {
    bad("no status code");
  }
  r.status = std::stoi(std::string(rest.substr(0, 3)));
  // "HTTP/1.1 200 OK" leaves "200 OK" here and the reason is "OK". A line that stops after the
  // code passes with an empty reason.
  if (rest.size() > 3) {
    if (rest[3] != ' ') bad("malformed status line");
    r.reason = rest.substr(4);
  }
  while (pos < head.size()) {
    const std::size_t eol = head.find("\r\n", pos);
    const std::string_view line = head.substr(pos, eol - pos);
    pos = eol + 2;
    const std::size_t colon = line.find(':');
    // A colon in first place would mean an empty name.
    if (colon == std::string_view::npos || colon == 0) bad("malformed header line");
    r.headers.emplace_back(std::string(line.substr(0, colon)),
                           std::string(trim(line.substr(colon + 1))));
  }

  std::size_t at = head_end + 4;  // first byte after the head in buffer_
  // Such responses may carry a Content-Length for a body that is not sent, as with HEAD or 304;
  // going by it would wait for bytes that do not come.
  const bool no_body =
      head_request || (r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304;
  std::string transfer_coding;
  for (const auto& [n, v] : r.headers) {
    if (iequals(n, "Transfer-Encoding")) transfer_coding = v;  // the last one counts
  }
  // Only the last coding in the list frames the message: "gzip, chunked" gives "chunked".
  const auto last_coding = [&] {
    const std::size_t comma = transfer_coding.rfind(',');
    return std::string(trim(comma == std::string::npos
                                ? std::string_view(transfer_coding)
                                : std::string_view(transfer_coding).substr(comma + 1)));
  }();

  // The order of the branches is HTTP's: Transfer-Encoding overrides Content-Length, and without
  // either the body runs to the close.
  if (no_body) {
    // nothing to read
  } else if (!transfer_coding.empty() && iequals(last_coding, "chunked")) {
    r.chunked = true;
    for (;;) {
      std::size_t eol;
      while ((eol = buffer_.find("\r\n", at)) == std::string::npos) more("a chunk size line");
      std::string_view size_line(buffer_.data() + at, eol - at);
      // Drops a chunk extension: "1a;x=y" leaves "1a", which the loop below turns into 1 * 16 + 10
      // = 26.
      size_line = size_line.substr(0, size_line.find(';'));
      size_line = trim(size_line);
      // Fifteen hexadecimal digits are 60 bits, so the sum cannot overflow a 64-bit size.
      if (size_line.empty() || size_line.size() > 15) bad("bad chunk size line");
      std::size_t size = 0;
      for (char c : size_line) {
        int d = 0;
        if (c >= '0' && c <= '9') {
          d = c - '0';
        } else if (lower(c) >= 'a' && lower(c) <= 'f') {
          d = lower(c) - 'a' + 10;
        } else {
          bad("bad chunk size line");
        }
        size = size * 16 + static_cast<std::size_t>(d);
      }
      at = eol + 2;
      // The zero chunk ends the body and is not recorded in chunk_sizes.
      if (size == 0) {
        // Trailer fields, then the empty line.
        for (;;) {
          while ((eol = buffer_.find("\r\n", at)) == std::string::npos)
            more("the end of the trailers");
          const std::size_t line_start = at;
          at = eol + 2;
          // The line is empty when its CRLF stands right at its start. Trailer lines before it are
          // kept raw, each with its CRLF.
          if (eol == line_start) break;
          r.trailers.append(buffer_, line_start, at - line_start);
        }
        break;
      }
      while (buffer_.size() < at + size + 2) more("chunk data");
      // The loop above waited for the data and the two bytes after it, so the check of the closing
      // CRLF stays within the buffer.
      r.body.append(buffer_, at, size);
      r.chunk_sizes.push_back(size);
      if (buffer_.compare(at + size, 2, "\r\n") != 0) bad("chunk data not followed by CRLF");
      at += size + 2;
    }
  } else if (const auto length = r.header("Content-Length")) {
    std::size_t n = 0;
    // The test for empty is needed because all_of() accepts an empty string, on which stoull()
    // would throw. Fifteen digits keep the value in range.
    if (length->empty() || length->size() > 15 ||
        !std::all_of(length->begin(), length->end(), [](char c) { return c >= '0' && c <= '9'; })) {
      bad("bad Content-Length");
    }
    n = std::stoull(*length);
    while (buffer_.size() < at + n) more("the body");
    r.body = buffer_.substr(at, n);
    at += n;
  } else {
    // Without framing only the close marks the end, so running out of time here is an error and
    // not a complete body.
    while (fill(deadline)) {
    }
    if (!closed_by_peer()) {
      fail("read_response: timed out waiting for the close that ends the body; received:\n" +
           printable(buffer_));
    }
    r.ended_by_close = true;
    r.body = buffer_.substr(at);
    at = buffer_.size();
  }

  // The exact bytes of this response. What follows stays in the buffer for the next call, which is
  // how pipelined responses are read one by one.
  r.raw = buffer_.substr(0, at);
  buffer_.erase(0, at);
  return r;
}

// Waits for the server's close, then keeps sending single bytes to see whether a reset follows: a
// peer that only shut down its sending side still takes them, while a fully closed socket answers
// with a reset. The timeout applies to each of the two waits.
Client::CloseObservation Client::observe_close(Millis timeout) {
  CloseObservation o;
  if (!is_closed_by_peer(timeout)) return o;
  o.fin = true;
  const auto fin_at = Clock::now();
  // The connection ended with a reset straight away, so there is no interval to measure.
  if (reset_) {
    o.reset = true;
    o.fin_was_reset = true;
    return o;
  }
  const auto deadline = fin_at + timeout;
  while (Clock::now() < deadline) {
    if (::send(fd_, "x", 1, MSG_NOSIGNAL) < 0 && errno != EAGAIN && errno != EWOULDBLOCK &&
        errno != EINTR) {
      reset_ = true;
    }
    // Depending on timing, a reset shows as a failed send, as ECONNRESET on a read or as a pending
    // socket error, so all three places are checked.
    if (!reset_) {
      pollfd p{fd_, POLLIN | POLLRDHUP, 0};
      ::poll(&p, 1, 10);
      char c;
      if (::recv(fd_, &c, 1, MSG_DONTWAIT) < 0 && errno == ECONNRESET) reset_ = true;
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) reset_ = true;
    }
    if (reset_) {
      o.reset = true;
      o.fin_to_reset = std::chrono::duration_cast<Millis>(Clock::now() - fin_at);
      return o;
    }
  }
  return o;
}

// Closes only the sending direction; the response can still be read.
void Client::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

void Client::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void Client::abort() {
  if (fd_ < 0) return;
  // Linger with a time of zero makes close() drop unsent data and send a reset instead of an
  // orderly end.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(std::exchange(fd_, -1));
}

// The connection closes on return, even if the server would keep it open. The timeout applies to
// sending and reading separately.
Response exchange(int port, std::string_view request, bool head_request, Millis timeout) {
  Client client = Client::connect(port);
  client.send_all(request, timeout);
  return client.read_response(timeout, head_request);
}

// Asks the kernel for the receive queue of the server's end of this connection, which needs no
// help from the server. Returns nullopt when the kernel knows no such socket and throws when the
// query itself fails.
std::optional<std::size_t> unread_by_server(const Client& client) {
  sockaddr_storage self{};
  sockaddr_storage peer{};
  socklen_t self_length = sizeof self;
  socklen_t peer_length = sizeof peer;
  if (::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&self), &self_length) != 0 ||
      ::getpeername(client.fd(), reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0)
    return std::nullopt;
  // One socket asked for by its addresses: the server's end, whose source is the client's peer.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = static_cast<std::uint8_t>(self.ss_family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  // All bits set, so the socket is found in whatever TCP state it is.
  ask.request.idiag_states = ~0u;
  inet_diag_sockid& id = ask.request.id;
  if (self.ss_family == AF_INET6) {
    const auto& s = reinterpret_cast<const sockaddr_in6&>(self);
    const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
    // Source and destination are swapped against the client's view. Ports and addresses stay in
    // network byte order, which is how the request carries them.
    id.idiag_sport = p.sin6_port;
    id.idiag_dport = s.sin6_port;
    std::memcpy(id.idiag_src, &p.sin6_addr, sizeof p.sin6_addr);
    std::memcpy(id.idiag_dst, &s.sin6_addr, sizeof s.sin6_addr);
  } else {
    const auto& s = reinterpret_cast<const sockaddr_in&>(self);
    const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
    id.idiag_sport = p.sin_port;
    id.idiag_dport = s.sin_port;
    std::memcpy(id.idiag_src, &p.sin_addr, sizeof p.sin_addr);
    std::memcpy(id.idiag_dst, &s.sin_addr, sizeof s.sin_addr);
  }
  // No cookie is known, so the kernel matches by addresses and ports alone.
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag < 0) fail(errno_text("socket(NETLINK_SOCK_DIAG)", errno));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // Aligned because the bytes are read through a netlink header pointer below.
  alignas(nlmsghdr) char answer[8192];
  // Stays -1 when the request could not be sent, so one check below covers sending and receiving.
  ssize_t got = -1;
  if (::sendto(diag, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof ask)) {
    do {
      got = ::recv(diag, answer, sizeof answer, 0);
    } while (got < 0 && errno == EINTR);
  }
  const int err = errno;
  ::close(diag);
  if (got < 0) fail(errno_text("socket diagnostics", err));
  const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
  const auto length = static_cast<std::size_t>(got);
  // An error comes back as a message of another type. The length checks make sure that a whole
  // inet_diag_msg is there before it is read.
  if (length < sizeof *header || header->nlmsg_len > length ||
      header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return std::nullopt;  // an error: no such socket
  return static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->idiag_rqueue;
}

}  // namespace jotpane::test

namespace jotpane::test {

// ---------------------------------------------------------------------------------------------
// Which worker holds a connection

namespace {

// With `peer` true this is the server's port as the client sees it, otherwise the client's own.
int local_port(int fd, bool peer) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) fail(errno_text(peer ? "getpeername" : "getsockname", errno));
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

// Server port and client port of a connection.
using Ports = std::pair<int, int>;

// The inodes of the server's ends of the connections `wanted` names, from one pass over
// /proc/PID/net/tcp and tcp6 (which list every socket of the network namespace, thousands
// on a busy machine: one pass for all the connections, not one each).
std::map<unsigned long, Ports> socket_inodes(pid_t pid, const std::set<Ports>& wanted) {
  std::map<unsigned long, Ports> inodes;
  // Both tables are read because an IPv4 connection accepted on an IPv6 socket is listed in tcp6.
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout
      // inode", each address as hexadecimal digits, a colon and the port.
      unsigned local = 0, remote = 0;
      unsigned long inode = 0;
      // Only ports and inode are stored. "0100007F:1F90 0100007F:C350" gives local 8080 and remote
      // 50000. Inode 0 marks a socket that no file refers to, such as one in TIME_WAIT.
      if (std::sscanf(line.c_str(),
                      " %*u: %*[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%x %*x %*x:%*x %*x:%*x %*x %*u %*u %lu",
                      &local, &remote, &inode) != 3 ||
          inode == 0)
        continue;
      const Ports ports{static_cast<int>(local), static_cast<int>(remote)};
      // Pairs are server port first, so the client's own end, listed with the ports the other way
      // round, does not match.
      if (wanted.count(ports) != 0) inodes[inode] = ports;
    }
  }
  return inodes;
}

// A descriptor closed since the listing gives an empty string, which matches no socket pattern.
std::string link_of(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::read_symlink(path, ignored).string();
}

// The descriptors of process `pid` that are sockets, by the socket's inode.
std::map<unsigned long, int> socket_descriptors(pid_t pid) {
  std::map<unsigned long, int> descriptors;
  // With an error code given, a folder that cannot be opened yields an empty map instead of an
  // exception.
  std::error_code ignored;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
    unsigned long inode = 0;
    if (std::sscanf(link_of(entry.path()).c_str(), "socket:[%lu]", &inode) == 1)
      descriptors[inode] = std::stoi(entry.path().filename().string());
  }
  return descriptors;
}

// The descriptors epoll instance `epoll` of process `pid` watches ("tfd: N" in its fdinfo).
std::set<int> watched_by(pid_t pid, int epoll) {
  std::set<int> watched;
  std::ifstream in("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(epoll));
  std::string word;
  // Goes word by word, so the other fields of the file are passed over. A file that cannot be
  // opened gives an empty set.
  while (in >> word) {
    if (word != "tfd:") continue;
    int fd = -1;
    if (in >> fd) watched.insert(fd);
  }
  return watched;
}

}  // namespace

// A worker is known to the tests by the number of its epoll descriptor inside the server process.
std::vector<int> worker_epolls(pid_t pid) {
  return test_support::epoll_instances(std::to_string(pid));
}

// Follows each connection from its ports to a socket inode, from there to the server's descriptor
// and on to the epoll instance watching it. Ports {8080, 50000} with inode 777 on descriptor 12,
// listed as "tfd: 12" under epoll 5, give 5. Results stand in the order of `clients`; those not
// found by the deadline stay empty.
std::vector<std::optional<int>> workers_of(pid_t pid, const std::vector<const Client*>& clients,
                                           Millis timeout) {
  std::vector<std::optional<int>> found(clients.size());
  std::map<Ports, std::size_t> index;
  for (std::size_t i = 0; i < clients.size(); ++i)
    index[{local_port(clients[i]->fd(), true), local_port(clients[i]->fd(), false)}] = i;
  const std::vector<int> epolls = worker_epolls(pid);
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // Until the server has accepted each connection and a worker watches it.
    std::set<Ports> wanted;
    // Connections already found drop out, so later rounds look only for the rest.
    for (const auto& [ports, i] : index)
      if (!found[i]) wanted.insert(ports);
    if (wanted.empty()) return found;
    const std::map<unsigned long, Ports> inodes = socket_inodes(pid, wanted);
    const std::map<unsigned long, int> descriptors = socket_descriptors(pid);
    std::map<int, int> worker_of_descriptor;
    for (int epoll : epolls)
      for (int fd : watched_by(pid, epoll)) worker_of_descriptor[fd] = epoll;
    // The views are read one after another while the server runs, so a socket in one may be
    // missing from the next; the following round looks again.
    for (const auto& [inode, ports] : inodes) {
      const auto descriptor = descriptors.find(inode);
      if (descriptor == descriptors.end()) continue;
      const auto worker = worker_of_descriptor.find(descriptor->second);
      if (worker != worker_of_descriptor.end()) found[index.at(ports)] = worker->second;
    }
    // Checked after a full pass, so even a timeout of zero gets one look.
    if (Clock::now() >= deadline) return found;
    std::this_thread::sleep_for(1ms);
  }
}

std::vector<std::optional<int>> workers_of(pid_t pid, const std::vector<Client>& clients,
                                           Millis timeout) {
  // The pointers only borrow the clients, for the length of the call.
  std::vector<const Client*> pointers;
  for (const Client& c : clients) pointers.push_back(&c);
  return workers_of(pid, pointers, timeout);
}

std::optional<int> worker_of(pid_t pid, const Client& client, Millis timeout) {
  return workers_of(pid, std::vector<const Client*>{&client}, timeout)[0];
}

// `worker` must be one of the values worker_epolls() gives. Connections that landed elsewhere are
// moved into `others`, so they stay open for as long as the caller keeps them.
Client connect_on_worker(const Server& server, int worker, std::vector<Client>& others) {
  // In rounds of as many connections as there are workers, each round's
  // holders found in one look at the server.
  const std::size_t round = std::max<std::size_t>(4, worker_epolls(server.process.pid()).size());
  for (std::size_t tried = 0; tried < 1000; tried += round) {
    std::vector<Client> batch;
    for (std::size_t i = 0; i < round; ++i) batch.push_back(Client::connect_idle(server.port));
    const std::vector<std::optional<int>> holders = workers_of(server.process.pid(), batch);
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      // workers_of() has already waited out its timeout, so an empty entry is final.
      if (!holders[i]) fail("the server did not take a connection in time");
      if (!found && *holders[i] == worker) found = i;
    }
    // While `found` is empty it differs from each index, so the whole batch goes to `others`;
    // otherwise the match is held back and returned below.
    for (std::size_t i = 0; i < batch.size(); ++i)
      if (i != found) others.push_back(std::move(batch[i]));
    if (found) return std::move(batch[*found]);
  }
  fail("a thousand connections, none on worker " + std::to_string(worker));
}

}  // namespace jotpane::test
