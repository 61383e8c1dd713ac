// The runtime without HTTP: coroutines on a worker, over socket pairs.
#include "runtime/runtime.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/task.h"
#include "runtime/worker.h"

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

// What the coroutines of a test did, one character each, in order.
class Log {
 public:
  Log() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  ~Log() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  void put(char c) const { (void)::write(fds_[1], &c, 1); }
  // The next `count` characters, fewer if none comes for 5 s.
  std::string take(std::size_t count) const {
    std::string got;
    while (got.size() < count) {
      pollfd p{fds_[0], POLLIN, 0};
      char c;
      if (::poll(&p, 1, 5000) != 1 || ::read(fds_[0], &c, 1) != 1) break;
      got += c;
    }
    return got;
  }

 private:
  int fds_[2] = {-1, -1};
};

// Reads and drops what has arrived: how many bytes, or -1 at the end of the
// stream. Forgets readability once the socket is drained, as SocketSource does.
int take_arrived(Socket& socket) {
  int got = 0;
  while (true) {
    char bytes[64];
    const ssize_t n = ::recv(socket.fd, bytes, sizeof bytes, 0);
    if (n > 0) {
      got += static_cast<int>(n);
    } else if (n == 0) {
      return got > 0 ? got : -1;
    } else {
      socket.readable = false;
      return got;
    }
  }
}

// Starts on its first bytes, then sets a timer of `length` and waits for the
// socket or the timer: logs its name, then 'r' when bytes ended the wait or
// 't' when the timer did, and returns.
Task timed_reader(int, const Log& log, char name, Linger length) {
  Socket& socket = co_await this_socket();
  take_arrived(socket);
  socket.worker->set_timer(socket, length);
  log.put(name);
  co_await ReadableOrTimer{socket};
  log.put(take_arrived(socket) > 0 ? 'r' : 't');
}

TEST(Runtime, TimersOfBothLengthsFallDueInTheOrderOfTheirDeadlines) {
  Log log;  // outlives the runtime, as every thing its coroutines use
  Runtime runtime(1);
  Pair full, brief;
  start(timed_reader(full.theirs, log, 'F', Linger::full), runtime.worker(0));
  start(timed_reader(brief.theirs, log, 'B', Linger::brief), runtime.worker(0));
  runtime.start(no_failure);
  ASSERT_EQ(::send(full.ours, "x", 1, 0), 1);
  ASSERT_EQ(log.take(1), "F");
  ASSERT_EQ(::send(brief.ours, "x", 1, 0), 1);
  // The brief timer, set last, falls due first; the full one is still set, so
  // bytes end its wait.
  EXPECT_EQ(log.take(2), "Bt");
  ASSERT_EQ(::send(full.ours, "x", 1, 0), 1);
  EXPECT_EQ(log.take(1), "r");
  EXPECT_EQ(full.read(), "<end>");
  EXPECT_EQ(brief.read(), "<end>");
}

// As timed_reader, then waits for bytes without a timer (while its timer is
// still set): logs 'r' for bytes, '!' when woken with none, until the end.
Task reader_past_its_timer(int, const Log& log) {
  Socket& socket = co_await this_socket();
  take_arrived(socket);
  socket.worker->set_timer(socket, Linger::brief);
  log.put('s');
  co_await ReadableOrTimer{socket};
  log.put(take_arrived(socket) > 0 ? 'r' : 't');
  while (true) {
    co_await Readable{socket};
    const int got = take_arrived(socket);
    if (got < 0) co_return;
    log.put(got > 0 ? 'r' : '!');
  }
}

// Echoes each byte it reads until its peer ends; throws std::bad_alloc on "?"
// and another exception on "!".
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
    if (byte == '?') throw std::bad_alloc();
    if (byte == '!') throw std::runtime_error("this connection fails");
    (void)::send(fd, &byte, 1, MSG_NOSIGNAL);
  }
}

TEST(Runtime, ATimerWhoseWaitBytesEndedWakesNothingAndTheWorkerServesOn) {
  Log log, gone_log;
  Runtime runtime(1);
  Pair reader, gone, other;
  start(reader_past_its_timer(reader.theirs, log), runtime.worker(0));
  start(timed_reader(gone.theirs, gone_log, 'g', Linger::brief), runtime.worker(0));
  start(echo(other.theirs), runtime.worker(0));
  runtime.start(no_failure);
  ASSERT_EQ(::send(reader.ours, "x", 1, 0), 1);
  ASSERT_EQ(::send(gone.ours, "x", 1, 0), 1);
  ASSERT_EQ(log.take(1), "s");
  ASSERT_EQ(gone_log.take(1), "g");
  // Bytes end both timed waits; one connection then waits untimed, the other
  // ends (its socket, with the timer, goes) before the timers fall due.
  ASSERT_EQ(::send(reader.ours, "y", 1, 0), 1);
  ASSERT_EQ(::send(gone.ours, "y", 1, 0), 1);
  EXPECT_EQ(log.take(1), "r");
  EXPECT_EQ(gone_log.take(1), "r");
  EXPECT_EQ(gone.read(), "<end>");
  // Past both deadlines; two exchanges make sure the worker has looked at its
  // timers since.
  std::this_thread::sleep_for(kBriefLingerTime + 200ms);
  for (const char* byte : {"a", "b"}) {
    ASSERT_EQ(::send(other.ours, byte, 1, 0), 1);
    EXPECT_EQ(other.read(), byte);
  }
  // Woken by nothing but bytes: none for the timer.
  ASSERT_EQ(::send(reader.ours, "z", 1, 0), 1);
  EXPECT_EQ(log.take(1), "r");
  ::shutdown(reader.ours, SHUT_WR);
  EXPECT_EQ(reader.read(), "<end>");
  ASSERT_EQ(::send(other.ours, "c", 1, 0), 1);
  EXPECT_EQ(other.read(), "c");
}

// Always has work: takes a whole turn each time it runs, counting its turns,
// until `stop`.
Task flooder(int, std::atomic<int>& turns, const std::atomic<bool>& stop) {
  Socket& socket = co_await this_socket();
  take_arrived(socket);
  while (!stop) {
    turns.fetch_add(1);
    charge_turn(socket, kTurnBudget);
    co_await NextTurn{socket};
  }
}

// Answers its first bytes with the number of turns `turns` counts then.
Task turn_reporter(int fd, const std::atomic<int>& turns) {
  Socket& socket = co_await this_socket();
  take_arrived(socket);
  const std::string seen = std::to_string(turns.load());
  (void)::send(fd, seen.data(), seen.size(), MSG_NOSIGNAL);
}

TEST(Runtime, AConnectionThatAlwaysHasWorkLetsAReadyOneRunBetweenItsTurns) {
  std::atomic<int> turns{0};
  std::atomic<bool> stop{false};
  Runtime runtime(1);
  // However the test ends, the flood stops, so that the worker can too.
  const std::unique_ptr<std::atomic<bool>, void (*)(std::atomic<bool>*)> stop_at_exit(
      &stop, [](std::atomic<bool>* flag) { *flag = true; });
  Pair flood, ready;
  start(flooder(flood.theirs, turns, stop), runtime.worker(0));
  start(turn_reporter(ready.theirs, turns), runtime.worker(0));
  runtime.start(no_failure);
  ASSERT_EQ(::send(flood.ours, "x", 1, 0), 1);
  for (int i = 0; i < 500 && turns.load() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(turns.load(), 3) << "the flooding connection has no turns after its first";
  ASSERT_EQ(::send(ready.ours, "x", 1, 0), 1);
  const std::string seen = ready.read();
  ASSERT_NE(seen, "<error>") << "the ready connection never ran";
  // And the flooding one has turns after it.
  const int before = std::stoi(seen);
  EXPECT_GE(before, 3);
  for (int i = 0; i < 500 && turns.load() <= before + 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(turns.load(), before + 1);
  stop = true;
  EXPECT_EQ(flood.read(), "<end>");
}

// Two echoing connections on one worker; one fails on the byte `trigger`. It
// ends, and the other is served before and after.
void expect_only_the_failing_connection_ends(char trigger) {
  Runtime runtime(1);
  Pair failing, other;
  start(echo(failing.theirs), runtime.worker(0));
  start(echo(other.theirs), runtime.worker(0));
  runtime.start(no_failure);
  ASSERT_EQ(::send(other.ours, "a", 1, 0), 1);
  EXPECT_EQ(other.read(), "a");
  ASSERT_EQ(::send(failing.ours, &trigger, 1, 0), 1);
  EXPECT_EQ(failing.read(), "<end>");
  ASSERT_EQ(::send(other.ours, "b", 1, 0), 1);
  EXPECT_EQ(other.read(), "b");
}

TEST(Runtime, RunningOutOfMemoryEndsOnlyItsOwnConnection) {
  expect_only_the_failing_connection_ends('?');
}

#ifdef JOTPANE_STOP_ON_BUG
// A build made to find bugs stops on one, so that no test or fuzzer misses it.
TEST(RuntimeDeathTest, AnExceptionOtherThanOutOfMemoryStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime runtime(1);
        Pair failing;
        start(echo(failing.theirs), runtime.worker(0));
        runtime.start(no_failure);
        (void)::send(failing.ours, "!", 1, 0);
        (void)failing.read();
        std::this_thread::sleep_for(5s);
      },
      "bug: a connection threw: this connection fails");
}
#else
// Other builds end the connection the bug struck, and serve the others.
TEST(Runtime, AnExceptionEndsOnlyItsOwnConnection) { expect_only_the_failing_connection_ends('!'); }
#endif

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
