// The runtime without HTTP: coroutines on a worker, over socket pairs.
#include "runtime/runtime.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/task.h"

namespace jotpane::runtime {
namespace {

using namespace std::chrono_literals;

void no_failure(const std::string& error) { ADD_FAILURE() << "worker failed: " << error; }

// A socket pair: the worker's end non-blocking, the test's end blocking.
struct Pair {
  int ours = -1;
  int theirs = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = fds[0];
    theirs = fds[1];
    ::fcntl(theirs, F_SETFL, O_NONBLOCK);
    timeval wait{5, 0};
    ::setsockopt(ours, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~Pair() {
    if (ours >= 0) ::close(ours);
  }
  // What the test reads from its end: bytes, or "<end>" when the worker's end closed.
  std::string read() const {
    char bytes[64];
    const ssize_t n = ::recv(ours, bytes, sizeof bytes, 0);
    if (n == 0) return "<end>";
    if (n < 0) return "<error>";
    return std::string(bytes, static_cast<std::size_t>(n));
  }
};

// Hands a coroutine to a worker before its thread starts; the worker's end of
// the pair is its socket.
void start(Task task, Worker& worker) {
  ASSERT_NE(task.socket(), nullptr);
  ASSERT_TRUE(worker.adopt(*task.socket()));
}

// Waits for its first byte, then for `delay` (reading nothing more), then
// writes its name to `log` and returns.
Task sleeper(int fd, int log, char name, std::chrono::milliseconds delay) {
  Socket& socket = co_await this_socket();
  char byte;
  while (::recv(fd, &byte, 1, 0) != 1) {
    socket.readable = false;
    co_await Readable{socket};
  }
  socket.readable = false;
  co_await ReadableUntil{socket, Clock::now() + delay};
  (void)::write(log, &name, 1);
}

TEST(Runtime, TimersFallDueInTheOrderOfTheirDeadlinesNotOfTheirSetting) {
  Runtime runtime(1);
  int log[2];
  ASSERT_EQ(::pipe(log), 0);
  Pair slow, fast, middle;
  start(sleeper(slow.theirs, log[1], 's', 300ms), runtime.worker(0));
  start(sleeper(fast.theirs, log[1], 'f', 20ms), runtime.worker(0));
  start(sleeper(middle.theirs, log[1], 'm', 150ms), runtime.worker(0));
  runtime.start(no_failure);
  for (const Pair* p : {&slow, &fast, &middle}) {
    ASSERT_EQ(::send(p->ours, "x", 1, 0), 1);
    std::this_thread::sleep_for(10ms);  // set in this order
  }
  std::string order(3, ' ');
  for (char& c : order) ASSERT_EQ(::read(log[0], &c, 1), 1);
  EXPECT_EQ(order, "fms");
  for (const Pair* p : {&slow, &fast, &middle}) EXPECT_EQ(p->read(), "<end>");
  ::close(log[0]);
  ::close(log[1]);
}

// Echoes each byte it reads until its peer ends; throws on the byte "!".
Task echo(int fd) {
  Socket& socket = co_await this_socket();
  while (true) {
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    if (n == 0) co_return;
    if (n < 0) {
      socket.readable = false;
      co_await Readable{socket};
      continue;
    }
    if (byte == '!') throw std::runtime_error("this connection fails");
    (void)::send(fd, &byte, 1, MSG_NOSIGNAL);
  }
}

TEST(Runtime, AnExceptionEndsOnlyItsOwnConnection) {
  Runtime runtime(1);
  Pair failing, other;
  start(echo(failing.theirs), runtime.worker(0));
  start(echo(other.theirs), runtime.worker(0));
  runtime.start(no_failure);
  ASSERT_EQ(::send(other.ours, "a", 1, 0), 1);
  EXPECT_EQ(other.read(), "a");
  ASSERT_EQ(::send(failing.ours, "!", 1, 0), 1);
  EXPECT_EQ(failing.read(), "<end>");
  ASSERT_EQ(::send(other.ours, "b", 1, 0), 1);
  EXPECT_EQ(other.read(), "b");
}

TEST(Runtime, OnDestructionStopsItsThreadsAndEndsTheConnectionsItHolds) {
  Pair parked, fresh;
  {
    Runtime runtime(2);
    start(echo(parked.theirs), runtime.worker(0));
    start(echo(fresh.theirs), runtime.worker(1));  // never started: no byte arrives
    runtime.start(no_failure);
    ASSERT_EQ(::send(parked.ours, "a", 1, 0), 1);
    EXPECT_EQ(parked.read(), "a");  // now parked, waiting to read
  }
  // Both coroutine frames were freed, which closed their sockets.
  EXPECT_EQ(parked.read(), "<end>");
  EXPECT_EQ(fresh.read(), "<end>");
}

// The descriptors of this process that are epoll instances.
std::vector<int> epoll_instances() {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    if (std::filesystem::read_symlink(entry.path(), ignored).string() == "anon_inode:[eventpoll]")
      found.push_back(std::stoi(entry.path().filename().string()));
  }
  return found;
}

std::mutex failure_lock;
std::string failure;
void record_failure(const std::string& error) {
  const std::lock_guard lock(failure_lock);
  failure = error;
}

TEST(Runtime, AWorkerWhoseEventLoopFailsReportsIt) {
  const std::vector<int> before = epoll_instances();
  Runtime runtime(1);
  runtime.start(record_failure);
  int epoll = -1;
  for (int fd : epoll_instances())
    if (std::find(before.begin(), before.end(), fd) == before.end()) epoll = fd;
  ASSERT_GE(epoll, 0);
  // Its epoll descriptor now names something else: the next wait fails.
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::dup2(null, epoll), epoll);
  ::close(null);
  runtime.worker(0).wake();
  for (int i = 0; i < 500; ++i) {
    {
      const std::lock_guard lock(failure_lock);
      if (!failure.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  const std::lock_guard lock(failure_lock);
  EXPECT_EQ(failure, "epoll_wait: invalid argument");
}

}  // namespace
}  // namespace jotpane::runtime

// ---------------------------------------------------------------------------------------------
// Accepting: every worker takes connections from one listening socket.

namespace jotpane::runtime {
namespace {

// A listening socket on a free port of 127.0.0.1, non-blocking, as the workers need it.
struct Listener {
  int fd = -1;
  int port = 0;
  explicit Listener(bool listening = true) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    if (listening) {
      EXPECT_EQ(::listen(fd, SOMAXCONN), 0);
    }
  }
  ~Listener() { ::close(fd); }
  // A blocking client connection, with a time limit on reads.
  int connect() const {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    timeval wait{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return client;
  }
};

// Serves what it is handed with echo(); answers a failed accept with `verdict`
// (a pause lasting `pause`) and counts the failures.
class EchoAcceptor final : public Acceptor {
 public:
  explicit EchoAcceptor(AcceptFailure::Verdict verdict = AcceptFailure::Verdict::fail,
                        std::chrono::milliseconds pause = 0ms)
      : verdict_(verdict), pause_(pause) {}
  void serve(int fd, Worker& worker) noexcept override {
    Task task = echo(fd);
    if (task.socket() == nullptr) ::close(fd);
    else if (!worker.adopt(*task.socket())) task.socket()->coroutine.destroy();
  }
  AcceptFailure failed(int error) override {
    ++failures;
    return {verdict_, Clock::now() + pause_, "accept: " + std::to_string(error)};
  }
  std::atomic<int> failures{0};

 private:
  AcceptFailure::Verdict verdict_;
  std::chrono::milliseconds pause_;
};

// One byte there and back on a connection of its own.
bool echoes(const Listener& listener, std::vector<int>& open) {
  const int client = listener.connect();
  open.push_back(client);
  char byte = 'e';
  if (::send(client, &byte, 1, MSG_NOSIGNAL) != 1) return false;
  byte = 0;
  return ::recv(client, &byte, 1, 0) == 1 && byte == 'e';
}

// Waits up to 5 s for a failure to be recorded; returns its text.
std::string recorded_failure() {
  for (int i = 0; i < 500; ++i) {
    {
      const std::lock_guard lock(failure_lock);
      if (!failure.empty()) return failure;
    }
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

TEST(Accepting, WhenOneWorkersLoopFailsTheOthersTakeEveryConnection) {
  {
    const std::lock_guard lock(failure_lock);
    failure.clear();
  }
  Listener listener;
  EchoAcceptor acceptor;
  const std::vector<int> before = epoll_instances();
  Runtime runtime(2);
  runtime.listen(listener.fd, acceptor);
  runtime.start(record_failure);
  int epoll = -1;
  for (int fd : epoll_instances())
    if (std::find(before.begin(), before.end(), fd) == before.end()) epoll = fd;
  ASSERT_GE(epoll, 0);
  // One worker's epoll descriptor now names something else: its next wait fails.
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::dup2(null, epoll), epoll);
  ::close(null);
  runtime.worker(0).wake();
  runtime.worker(1).wake();
  EXPECT_EQ(recorded_failure(), "epoll_wait: invalid argument");
  // Held open all at once: the worker left takes them all, however many more
  // than its share of two workers' that is.
  std::vector<int> open;
  int echoed = 0;
  while (echoed < 32 && echoes(listener, open)) ++echoed;
  EXPECT_EQ(echoed, 32);
  for (int fd : open) ::close(fd);
}

TEST(Accepting, AnAcceptThatFailsForGoodEndsTheLoopWithItsError) {
  {
    const std::lock_guard lock(failure_lock);
    failure.clear();
  }
  // Not listening: accepting fails at once, with EINVAL.
  Listener listener(false);
  EchoAcceptor acceptor;
  Runtime runtime(1);
  runtime.listen(listener.fd, acceptor);
  runtime.start(record_failure);
  EXPECT_EQ(recorded_failure(), "accept: " + std::to_string(EINVAL));
  EXPECT_EQ(acceptor.failures.load(), 1);
}

TEST(Accepting, APauseStopsAcceptingUntilItEnds) {
  // Each failure pauses accepting for 50 ms: over 500 ms about ten of them,
  // neither one failure after another without a pause nor a pause that never ends.
  Listener listener(false);
  EchoAcceptor acceptor(AcceptFailure::Verdict::pause, 50ms);
  Runtime runtime(1);
  runtime.listen(listener.fd, acceptor);
  runtime.start(no_failure);
  std::this_thread::sleep_for(500ms);
  const int failures = acceptor.failures.load();
  EXPECT_GE(failures, 4);
  EXPECT_LE(failures, 11);
}

}  // namespace
}  // namespace jotpane::runtime
