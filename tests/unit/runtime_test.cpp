// The runtime without HTTP: coroutines on workers, over socket pairs and a
// listening socket on loopback, taken as the program takes them.
#include "runtime/runtime.h"
#include "runtime/io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "epoll_instances.h"
#include "runtime/task.h"
#include "runtime/worker.h"
#include "worker_harness.h"

namespace jotpane::runtime {
namespace {

using namespace std::chrono_literals;
using test_support::epoll_instances;
using test_support::new_epoll_instance;
using test_support::no_failure;
using test_support::Pair;

// Hands a coroutine to a worker before its thread starts, as a listener
// hands it a connection: it runs in the worker's first pass.
void start(Task task, Worker& worker) {
  ASSERT_NE(task.socket(), nullptr);
  worker.adopt_and_run(*task.socket());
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
// stream.
int take_arrived(Socket& socket) {
  int got = 0;
  while (true) {
    char bytes[64];
    const std::size_t n = runtime::receive(socket, bytes, sizeof bytes);
    if (n == 0) return got > 0 ? got : -1;
    if (n == runtime::kWouldWait || n == runtime::kTurnOver) return got;
    got += static_cast<int>(n);
  }
}

// Sets a timer of `length` at once, then waits for the socket or the timer:
// logs its name when the timer ended the wait, 'r' when bytes did.
Task timed_wait(Accepted, const Log& log, char name, Clock::duration length) {
  Socket& socket = co_await this_socket();
  socket.set_timer(length);
  co_await ReadableOrTimer{};
  log.put(take_arrived(socket) > 0 ? 'r' : name);
}

TEST(Runtime, TimersFallDueInTheOrderOfTheirDeadlinesWhateverTheirLengths) {
  // More lengths than the worker keeps lists for, set out of deadline order,
  // all in its first pass.
  struct Timer {
    char name;
    std::chrono::milliseconds length;
  };
  const Timer timers[] = {{'a', 600ms}, {'b', 200ms}, {'c', 1000ms}, {'d', 400ms},
                          {'e', 800ms}, {'f', 300ms}, {'g', 400ms}};
  static_assert(std::size(timers) > kTimerLengths + 1);
  Log log;  // outlives the runtime, as every thing its coroutines use
  Runtime runtime(1);
  std::vector<std::unique_ptr<Pair>> pairs;
  for (const Timer& timer : timers) {
    pairs.push_back(std::make_unique<Pair>());
    start(timed_wait(Accepted{pairs.back()->server}, log, timer.name, timer.length),
          runtime.worker(0));
  }
  runtime.start(no_failure);
  EXPECT_EQ(log.take(std::size(timers)), "bfdgaec");
}

// Starts on its first bytes, then sets a timer of `length` and waits for the
// socket or the timer: logs its name, then 'r' when bytes ended the wait or
// 't' when the timer did, and returns.
Task timed_reader(Accepted, const Log& log, char name, Clock::duration length) {
  Socket& socket = co_await this_socket();
  co_await Readable{};
  take_arrived(socket);
  socket.set_timer(length);
  log.put(name);
  co_await ReadableOrTimer{};
  log.put(take_arrived(socket) > 0 ? 'r' : 't');
}

constexpr auto kShortTimer = 500ms;

// As timed_reader, then waits for bytes without a timer (while its timer is
// still set): logs 'r' for bytes, '!' when woken with none, until the end.
Task reader_past_its_timer(Accepted, const Log& log) {
  Socket& socket = co_await this_socket();
  co_await Readable{};
  take_arrived(socket);
  socket.set_timer(kShortTimer);
  log.put('s');
  co_await ReadableOrTimer{};
  log.put(take_arrived(socket) > 0 ? 'r' : 't');
  while (true) {
    co_await Readable{};
    const int got = take_arrived(socket);
    if (got < 0) co_return;
    log.put(got > 0 ? 'r' : '!');
  }
}

// Echoes each byte it reads until its peer ends; throws std::bad_alloc on "?"
// and another exception on "!".
Task echo(Accepted connection) {
  Socket& socket = co_await this_socket();
  while (true) {
    char byte;
    const std::size_t n = runtime::receive(socket, &byte, 1);
    if (n == 0) co_return;
    if (n == runtime::kWouldWait) {
      co_await Readable{};
      continue;
    }
    if (n == runtime::kTurnOver) {
      co_await NextTurn{};
      continue;
    }
    if (byte == '?') throw std::bad_alloc();
    if (byte == '!') throw std::runtime_error("this connection fails");
    (void)::send(connection.fd, &byte, 1, MSG_NOSIGNAL);
  }
}

TEST(Runtime, ATimerWhoseWaitBytesEndedWakesNothingAndTheWorkerServesOn) {
  Log log, gone_log;
  Runtime runtime(1);
  Pair reader, gone, other;
  start(reader_past_its_timer(Accepted{reader.server}, log), runtime.worker(0));
  start(timed_reader(Accepted{gone.server}, gone_log, 'g', kShortTimer), runtime.worker(0));
  start(echo(Accepted{other.server}), runtime.worker(0));
  runtime.start(no_failure);
  ASSERT_EQ(::send(reader.client, "x", 1, 0), 1);
  ASSERT_EQ(::send(gone.client, "x", 1, 0), 1);
  ASSERT_EQ(log.take(1), "s");
  ASSERT_EQ(gone_log.take(1), "g");
  // Bytes end both timed waits; one connection then waits untimed, the other
  // ends (its socket, with the timer, goes) before the timers fall due.
  ASSERT_EQ(::send(reader.client, "y", 1, 0), 1);
  ASSERT_EQ(::send(gone.client, "y", 1, 0), 1);
  EXPECT_EQ(log.take(1), "r");
  EXPECT_EQ(gone_log.take(1), "r");
  EXPECT_EQ(gone.read(), "<end>");
  // Past both deadlines; two exchanges make sure the worker has looked at its
  // timers since.
  std::this_thread::sleep_for(kShortTimer + 200ms);
  for (const char* byte : {"a", "b"}) {
    ASSERT_EQ(::send(other.client, byte, 1, 0), 1);
    EXPECT_EQ(other.read(), byte);
  }
  // Woken by nothing but bytes: none for the timer.
  ASSERT_EQ(::send(reader.client, "z", 1, 0), 1);
  EXPECT_EQ(log.take(1), "r");
  ::shutdown(reader.client, SHUT_WR);
  EXPECT_EQ(reader.read(), "<end>");
  ASSERT_EQ(::send(other.client, "c", 1, 0), 1);
  EXPECT_EQ(other.read(), "c");
}

// Always has work: takes a whole turn each time it runs, counting its turns,
// until `stop`.
Task flooder(Accepted, std::atomic<int>& turns, const std::atomic<bool>& stop) {
  Socket& socket = co_await this_socket();
  co_await Readable{};
  take_arrived(socket);
  while (!stop) {
    turns.fetch_add(1);
    charge_turn(socket, kTurnBudget);
    co_await NextTurn{};
  }
}

// Answers its first bytes with the number of turns `turns` counts then.
Task turn_reporter(Accepted connection, const std::atomic<int>& turns) {
  Socket& socket = co_await this_socket();
  co_await Readable{};
  take_arrived(socket);
  const std::string seen = std::to_string(turns.load());
  (void)::send(connection.fd, seen.data(), seen.size(), MSG_NOSIGNAL);
}

TEST(Runtime, AConnectionThatAlwaysHasWorkLetsAReadyOneRunBetweenItsTurns) {
  std::atomic<int> turns{0};
  std::atomic<bool> stop{false};
  Runtime runtime(1);
  // However the test ends, the flood stops, so that the worker can too.
  const std::unique_ptr<std::atomic<bool>, void (*)(std::atomic<bool>*)> stop_at_exit(
      &stop, [](std::atomic<bool>* flag) { *flag = true; });
  Pair flood, ready;
  start(flooder(Accepted{flood.server}, turns, stop), runtime.worker(0));
  start(turn_reporter(Accepted{ready.server}, turns), runtime.worker(0));
  runtime.start(no_failure);
  ASSERT_EQ(::send(flood.client, "x", 1, 0), 1);
  for (int i = 0; i < 500 && turns.load() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(turns.load(), 3) << "the flooding connection has no turns after its first";
  ASSERT_EQ(::send(ready.client, "x", 1, 0), 1);
  const std::string seen = ready.read();
  ASSERT_NE(seen, "<timeout>") << "the ready connection never ran";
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
  start(echo(Accepted{failing.server}), runtime.worker(0));
  start(echo(Accepted{other.server}), runtime.worker(0));
  runtime.start(no_failure);
  ASSERT_EQ(::send(other.client, "a", 1, 0), 1);
  EXPECT_EQ(other.read(), "a");
  ASSERT_EQ(::send(failing.client, &trigger, 1, 0), 1);
  EXPECT_EQ(failing.read(), "<end>");
  ASSERT_EQ(::send(other.client, "b", 1, 0), 1);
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
        start(echo(Accepted{failing.server}), runtime.worker(0));
        runtime.start(no_failure);
        (void)::send(failing.client, "!", 1, 0);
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
    start(echo(Accepted{parked.server}), runtime.worker(0));
    start(echo(Accepted{fresh.server}), runtime.worker(1));  // parked before its first byte
    runtime.start(no_failure);
    ASSERT_EQ(::send(parked.client, "a", 1, 0), 1);
    EXPECT_EQ(parked.read(), "a");  // now parked, waiting to read
  }
  // Both coroutine frames were freed, which closed their sockets.
  EXPECT_EQ(parked.read(), "<end>");
  EXPECT_EQ(fresh.read(), "<end>");
}

// Fills its socket, then waits for room: its first park is for writability.
// Sends "!" once it has room again.
Task fill_then_wait_for_room(Accepted connection) {
  Socket& socket = co_await this_socket();
  std::string chunk(4096, 'w');
  while (true) {
    iovec part{chunk.data(), chunk.size()};
    iovec* parts = &part;
    int count = 1;
    if (runtime::send(socket, parts, count) != runtime::Sent::all) break;
  }
  co_await Writable{};
  (void)::send(connection.fd, "!", 1, MSG_NOSIGNAL);
}

// Sets a timer far beyond the test at once, then waits for the socket or the
// timer: its first park is a timed one. Logs 'r' for bytes, 'e' for the
// client's end, 't' for the timer.
Task wait_with_a_long_timer(Accepted, const Log& log) {
  Socket& socket = co_await this_socket();
  socket.set_timer(std::chrono::hours(1));
  co_await ReadableOrTimer{};
  if (!socket.timer_set()) log.put('t');
  else log.put(take_arrived(socket) > 0 ? 'r' : 'e');
}

TEST(Runtime, AConnectionIsWatchedFromItsFirstParkWhateverItWaitsFor) {
  {
    SCOPED_TRACE("room to write");
    Runtime runtime(1);
    Pair pair;
    start(fill_then_wait_for_room(Accepted{pair.server}), runtime.worker(0));
    runtime.start(no_failure);
    const std::string got = pair.read_until("!");
    EXPECT_TRUE(got.ends_with("!")) << "ends with " << got.substr(got.size() - 12);
  }
  struct Case {
    const char* name;
    bool client_ends;
    char logged;
  };
  for (const Case& c : {Case{"bytes, with a timer set", false, 'r'},
                        Case{"the client's end, with a timer set", true, 'e'}}) {
    SCOPED_TRACE(c.name);
    Log log;
    Runtime runtime(1);
    Pair pair;
    start(wait_with_a_long_timer(Accepted{pair.server}, log), runtime.worker(0));
    runtime.start(no_failure);
    if (c.client_ends) ASSERT_EQ(::shutdown(pair.client, SHUT_WR), 0);
    else ASSERT_EQ(::send(pair.client, "x", 1, 0), 1);
    EXPECT_EQ(log.take(1), std::string(1, c.logged));
  }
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
  const int epoll = new_epoll_instance(before);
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

// Serves each connection accepted with the coroutine `serve`.
template <Task (*serve)(Accepted)>
class ServiceOf final : public Service {
 public:
  Socket* start(int fd) noexcept override {
    Task task = serve(Accepted{fd});
    if (task.socket() == nullptr) ::close(fd);
    return task.socket();
  }
};
using EchoService = ServiceOf<echo>;

// A blocking client connection to `port` on 127.0.0.1, with a time limit on reads.
int connect_to(int port) {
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

// One byte there and back on a connection of its own.
bool echoes(const Listener& listener, std::vector<int>& open) {
  const int client = connect_to(listener.port());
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
  EchoService service;
  Listener listener(service, "test");
  ASSERT_EQ(listener.open(0, ":0"), std::nullopt);
  const std::vector<int> before = epoll_instances();
  Runtime runtime(2);
  const int epoll = new_epoll_instance(before);
  ASSERT_GE(epoll, 0);
  runtime.accept(listener);
  runtime.start(record_failure);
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

// Sends back 'f' when the first read of its first turn brings a byte, 'p' when it has to
// park for it first.
Task first_read(Accepted connection) {
  Socket& socket = co_await this_socket();
  char byte;
  std::size_t n = runtime::receive(socket, &byte, 1);
  const char seen = n == 1 ? 'f' : 'p';
  while (n != 1 && n != 0) {
    if (n == runtime::kTurnOver) co_await NextTurn{};
    else co_await Readable{};
    n = runtime::receive(socket, &byte, 1);
  }
  (void)::send(connection.fd, &seen, 1, MSG_NOSIGNAL);
}

TEST(Accepting, AConnectionHandedOverWithItsFirstBytesReadsThemInItsFirstTurn) {
  ServiceOf<first_read> service;
  Listener listener(service, "test");
  ASSERT_EQ(listener.open(0, ":0"), std::nullopt);
  Runtime runtime(1);
  runtime.accept(listener);
  // Its byte is there before any worker runs, so before it is accepted.
  const int client = connect_to(listener.port());
  ASSERT_EQ(::send(client, "x", 1, MSG_NOSIGNAL), 1);
  runtime.start(no_failure);
  char seen = 0;
  EXPECT_EQ(::recv(client, &seen, 1, 0), 1);
  EXPECT_EQ(seen, 'f') << "parked before reading the bytes it was handed over with";
  ::close(client);
}

TEST(Accepting, AnAcceptThatFailsForGoodEndsTheLoopWithItsError) {
  {
    const std::lock_guard lock(failure_lock);
    failure.clear();
  }
  EchoService service;
  Listener listener(service, "test");
  ASSERT_EQ(listener.open(0, ":0"), std::nullopt);
  const int port = listener.port();
  // No longer listening: accepting fails at once, with EINVAL.
  ASSERT_EQ(::shutdown(listener.fd(), SHUT_RD), 0);
  Runtime runtime(1);
  runtime.accept(listener);
  runtime.start(record_failure);
  const std::string error = recorded_failure();
  EXPECT_TRUE(error.starts_with("accept tcp ")) << error;
  EXPECT_TRUE(error.ends_with(":" + std::to_string(port) + ": accept4: invalid argument")) << error;
}

}  // namespace
}  // namespace jotpane::runtime

// ---------------------------------------------------------------------------------------------
// Stepping aside: a worker that has served for a while without once waiting for events lets
// whatever waits for its CPU run (sched_yield), and one that waits between requests never
// needs to. This program counts the calls; the workers make no others.

namespace {
std::atomic<int> steps_aside{0};
}  // namespace

// Counts the call, then yields as the C library's would.
extern "C" int sched_yield() noexcept {
  steps_aside.fetch_add(1);
  return static_cast<int>(::syscall(SYS_sched_yield));
}

namespace jotpane::runtime {
namespace {

TEST(Runtime, AWorkerThatNeverWaitsStepsAsideNowAndThenNotOnEveryPass) {
  std::atomic<int> turns{0};
  std::atomic<bool> stop{false};
  Runtime runtime(1);
  const std::unique_ptr<std::atomic<bool>, void (*)(std::atomic<bool>*)> stop_at_exit(
      &stop, [](std::atomic<bool>* flag) { *flag = true; });
  Pair flood;
  start(flooder(Accepted{flood.server}, turns, stop), runtime.worker(0));
  runtime.start(no_failure);
  const int before = steps_aside.load();
  // Once the flood has begun, the worker always finds a turn to give: it never waits. Where
  // system calls are slow (an emulated machine), a look at epoll that finds events ready can
  // take as long as a wait off the CPU, which starts the worker's time afresh; it then steps
  // aside less often, so the test gives it up to 30 s.
  ASSERT_EQ(::send(flood.client, "x", 1, 0), 1);
  for (int i = 0; i < 3000 && steps_aside.load() - before < 20; ++i)
    std::this_thread::sleep_for(10ms);
  const int stepped = steps_aside.load() - before;
  const int passes = turns.load();
  EXPECT_GE(stepped, 20) << "stepped aside " << stepped << " times in " << passes << " turns";
  // A pass takes microseconds: many of them make up the time it serves before it steps aside.
  EXPECT_LT(stepped * 4, passes) << "stepped aside " << stepped << " times in " << passes
                                 << " turns";
  stop = true;
  EXPECT_EQ(flood.read(), "<end>");
}

}  // namespace

// The one way into a socket's readiness besides the worker's and the reading's: for a
// connection that forgets its bytes without reading them. Defined here alone, as the socket
// lets tests do (runtime/socket.h).
struct SocketTestAccess {
  static bool peer_closed(const Socket& socket) noexcept { return socket.peer_closed_; }
  // As a read that drained the socket would leave it.
  static void forget_readable(Socket& socket) noexcept { socket.readable_ = false; }
};

namespace {

// Counts the times bytes wake it, reading none of them, until its peer ends: its worker's pass
// makes no system call but the wait for the next event, however slow the machine.
Task count_wakes(Accepted, std::atomic<int>& wakes) {
  Socket& socket = co_await this_socket();
  while (true) {
    co_await Readable{};
    if (SocketTestAccess::peer_closed(socket)) co_return;
    wakes.fetch_add(1);
    SocketTestAccess::forget_readable(socket);  // the next byte brings an event of its own
  }
}

TEST(Runtime, AWorkerThatWaitsBetweenEventsDoesNotStepAside) {
  std::atomic<int> wakes{0};
  Runtime runtime(1);
  Pair pair;
  start(count_wakes(Accepted{pair.server}, wakes), runtime.worker(0));
  runtime.start(no_failure);
  constexpr int kWakes = 300;
  const int before = steps_aside.load();
  for (int i = 0; i < kWakes; ++i) {
    ASSERT_EQ(::send(pair.client, "w", 1, 0), 1);
    for (int waited = 0; waited < 5000 && wakes.load() <= i; ++waited)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(wakes.load(), i + 1);
    // The worker waits for the next byte meanwhile: its CPU is free for others.
    std::this_thread::sleep_for(1ms);
  }
  const int stepped = steps_aside.load() - before;
  // Only a worker held up halfway through a pass, by a busy machine, can have reason to.
  EXPECT_LT(stepped * 4, kWakes) << "stepped aside " << stepped << " times in " << kWakes
                                 << " passes, each after a wait";
}

}  // namespace
}  // namespace jotpane::runtime
