// The runtime without HTTP: coroutines on a worker, over socket pairs.
#include "runtime/runtime.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
