// Load and faults against the real binary, bounded in count and time, loopback only:
// many clients at once, clients that vanish mid-answer, long pipelines, and running
// out of file descriptors.
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace jotpane::test {
namespace {

TEST(Load, ConcurrentClientsAllGetTheirAnswers) {
  Server server = start_server();
  constexpr int kClients = 16, kRequests = 50;
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      try {
        Client c = Client::connect(server.port);
        for (int i = 0; i < kRequests; ++i) {
          const bool page = (i + t) % 2 == 0;
          c.send_all(page ? "GET / HTTP/1.1\r\nHost: a\r\n\r\n"
                          : "GET //q HTTP/1.1\r\nHost: a\r\n\r\n");
          Response r = c.read_response();
          if (r.status != (page ? 200 : 307) || (!page && r.header("Location") != "/q")) ++wrong;
        }
      } catch (const std::exception&) {
        ++wrong;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Clients that open a new connection for every request, many at once: the
// connections come and go on every worker, and each is taken and answered.
TEST(Load, ConcurrentClientsWithAConnectionPerRequestAllGetTheirAnswers) {
  Server server = start_server();
  constexpr int kClients = 16, kRequests = 50;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  clients.reserve(kClients);
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&] {
      try {
        for (int i = 0; i < kRequests; ++i) {
          Client c = Client::connect(server.port);
          c.send_all("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
          answered += c.read_response(30s).status == 200;
        }
      } catch (const std::exception&) {
        // Counted as unanswered.
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(answered.load(), kClients * kRequests);
}

// Opens `count` connections, sends one request on each before reading any
// answer, then a second request on each: every connection is held at once,
// idle between its two requests, and answered twice. Returns the connections,
// still open.
std::vector<Client> hold_and_answer_twice(const Server& server, int count) {
  std::vector<Client> clients;
  clients.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    clients.push_back(Client::connect(server.port));
    clients.back().send_all("GET /c" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n");
  }
  int answered = 0;
  for (auto& c : clients) answered += c.read_response(30s).status == 404;
  EXPECT_EQ(answered, count);
  // Every connection is still open: a second request on each.
  for (int i = 0; i < count; ++i)
    clients[i].send_all("GET //s" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n");
  int redirected = 0;
  for (int i = 0; i < count; ++i)
    redirected += clients[i].read_response(30s).header("Location") == "/s" + std::to_string(i);
  EXPECT_EQ(redirected, count);
  return clients;
}

TEST(Load, ClientsLeavingMidPageLeaveNothingBehind) {
  Server server = start_server();
  const pid_t pid = server.process.pid();
  const int files = resting_open_files(server);

  // Connections held open show up as descriptors: the count below can see a
  // connection that is never let go.
  constexpr int kHeld = 100;
  {
    std::vector<Client> held;
    for (int i = 0; i < kHeld; ++i) {
      held.push_back(Client::connect(server.port));
      held.back().send_all("GET /h HTTP/1.1\r\nHost: a\r\n\r\n");
    }
    for (auto& c : held) ASSERT_EQ(c.read_response().status, 404);
    EXPECT_TRUE(eventually([&] { return open_files(pid) >= files + kHeld; }, 60s))
        << "open files: " << open_files(pid) << " with " << kHeld << " connections held, at rest "
        << files;
    for (int i = 0; i < kHeld; ++i)
      if (i % 2) held[i].abort();
  }

  // Clients that vanish at every stage: before sending anything, inside a
  // request head, while the page is on its way (having read some of it or
  // none), with an orderly close or a reset.
  constexpr int kClients = 1000;
  for (int i = 0; i < kClients; ++i) {
    Client c = Client::connect(server.port);
    switch (i % 4) {
      case 0: break;
      case 1: c.send_all("GET / HTTP/1.1\r\nHo"); break;
      default:
        c.send_all("GET / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n");
        if (i % 4 == 2) c.read_some(2s);  // part of the page, then gone
        break;
    }
    if (i % 3 == 0) c.abort();  // some leave with a reset
  }
  EXPECT_TRUE(eventually([&] { return open_files(pid) == files; }, 60s))
      << "open files: " << open_files(pid) << ", at rest " << files;
  EXPECT_EQ(exchange(server.port, "GET / HTTP/1.1\r\nHost: a\r\n\r\n").status, 200);
}

TEST(Load, TenThousandKeepAliveConnections) {
  constexpr int kConnections = 10000;
  if (!raise_own_file_limit(kConnections + 200)) GTEST_SKIP() << "open-file limit too low here";
  Server server = start_server();
  hold_and_answer_twice(server, kConnections);
}

// As many idle connections as the server's open-file limit leaves room for,
// every one accepted and answered twice: nothing but the descriptor limit
// bounds how many connections are served at once.
TEST(Load, AsManyConnectionsAsTheFileLimitAllows) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // A sanitized server starts a thread per connection slowly (about a minute
  // for 2,048 under ThreadSanitizer): a lower limit keeps the test in time.
  constexpr rlim_t kLimit = 512;
#else
  constexpr rlim_t kLimit = 2048;
#endif
  if (!raise_own_file_limit(kLimit + 200)) GTEST_SKIP() << "open-file limit too low here";
  ServerOptions options;
  options.nofile_limit = kLimit;
  Server server = start_server(options);
  const int files = resting_open_files(server);
  const int room = static_cast<int>(kLimit) - files;
  ASSERT_GT(room, static_cast<int>(kLimit) / 2) << files << " descriptors open at rest";

  {
    std::vector<Client> clients = hold_and_answer_twice(server, room);
    // At the limit: every descriptor the server may have is in use.
    EXPECT_EQ(open_files(server.process.pid()), static_cast<int>(kLimit))
        << files << " descriptors open at rest";
  }
  EXPECT_TRUE(eventually([&] { return open_files(server.process.pid()) == files; }, 60s))
      << "open files: " << open_files(server.process.pid()) << ", at rest " << files;
  EXPECT_EQ(exchange(server.port, "GET / HTTP/1.1\r\nHost: a\r\n\r\n").status, 200);
}

// Keep-alive connections opened all at once end up spread over the workers.
// A worker stops accepting once it holds more than its share (connections held
// by all, divided by the workers) plus a slack of two, checked before each
// connection it takes: so none holds more than its share plus three. With two
// workers that also bounds the other from below. The kernel alone would wake
// the same idle worker for most of them.
TEST(Load, ConnectionsOpenedAtOnceAreSpreadOverTheWorkers) {
  constexpr std::size_t kOverShare = 3;
  for (const std::size_t count : {16U, 64U}) {
    Server server = start_server();
    const pid_t pid = server.process.pid();
    std::vector<Client> clients;
    for (std::size_t i = 0; i < count; ++i) clients.push_back(Client::connect_idle(server.port));
    for (Client& c : clients) c.send_all("GET /k HTTP/1.1\r\nHost: a\r\n\r\n");
    for (Client& c : clients) ASSERT_EQ(c.read_response(30s).status, 404);
    // Read once every connection has its answer: the workers are all in place by then.
    const std::vector<int> workers = worker_epolls(pid);
    ASSERT_FALSE(workers.empty());
    if (workers.size() == 1) GTEST_SKIP() << "one worker: nothing to spread over";

    std::map<int, std::size_t> held;
    for (int worker : workers) held[worker] = 0;
    for (const std::optional<int>& worker : workers_of(pid, clients)) {
      ASSERT_TRUE(worker.has_value());
      ++held[*worker];
    }
    const std::size_t most = (count + workers.size() - 1) / workers.size() + kOverShare;
    std::string seen;
    for (const auto& [worker, n] : held) seen += std::to_string(n) + " ";
    for (const auto& [worker, n] : held)
      EXPECT_LE(n, most) << count << " connections over " << workers.size() << " workers: " << seen;
  }
}

// The server's threads that wait for events (in epoll_wait, or epoll_pwait
// where the architecture has no epoll_wait): at rest, its workers and only
// they (a sanitizer's own threads wait otherwise).
std::vector<std::string> waiting_for_events(pid_t pid) {
  std::vector<std::string> threads;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(task)) {
    std::ifstream in(entry.path() / "syscall");
    long call = -1;
    if (!(in >> call)) continue;
#ifdef SYS_epoll_wait
    if (call == SYS_epoll_wait) threads.push_back(entry.path().filename());
#endif
    if (call == SYS_epoll_pwait) threads.push_back(entry.path().filename());
  }
  return threads;
}

// How many times each of these threads of the server has given up its CPU of
// its own accord: a sleeping worker woken for a connection adds one.
std::vector<unsigned long long> wake_ups(pid_t pid, const std::vector<std::string>& threads) {
  std::vector<unsigned long long> counts;
  for (const std::string& thread : threads) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + thread + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with("voluntary_ctxt_switches:"))
        counts.push_back(std::stoull(line.substr(line.find(':') + 1)));
  }
  return counts;
}

// Short connections, one after another, each answered and closed: the kernel
// alone would hand every one to the same idle worker, and the others would
// sleep through them all. Each worker serves a few in turn, so after enough
// of them every worker has been woken.
TEST(Load, ShortConnectionsOneAfterAnotherAreSpreadOverTheWorkers) {
  Server server = start_server();
  const pid_t pid = server.process.pid();
  const std::size_t workers = worker_epolls(pid).size();
  if (workers == 1) GTEST_SKIP() << "one worker: nothing to spread over";
  // Its threads are the emulator's, waiting in the host's system calls.
  if (!server_emulator().empty()) GTEST_SKIP() << "the server runs under " << server_emulator();
  // Its first worker may answer before the last has started.
  std::vector<std::string> threads;
  ASSERT_TRUE(
      eventually([&] { return (threads = waiting_for_events(pid)).size() == workers; }, 30s))
      << threads.size() << " threads waiting for events, of " << workers << " workers";
  const std::vector<unsigned long long> before = wake_ups(pid, threads);
  ASSERT_EQ(before.size(), workers);
  // Enough for every worker to take its turn four times.
  for (std::size_t i = 0; i < workers * 4 * 16; ++i)
    ASSERT_EQ(
        exchange(server.port, "GET /s HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n").status,
        404);
  const std::vector<unsigned long long> after = wake_ups(pid, threads);
  ASSERT_EQ(after.size(), workers);
  // Each worker woken at least an eighth as often as they are on average (a
  // machine busy with other work can hold one up for a while).
  std::vector<unsigned long long> woken;
  std::string seen;
  for (std::size_t i = 0; i < workers; ++i) {
    woken.push_back(after[i] - before[i]);
    seen += std::to_string(woken.back()) + " ";
  }
  const unsigned long long all = std::accumulate(woken.begin(), woken.end(), 0ULL);
  for (const unsigned long long n : woken)
    EXPECT_GE(n * workers * 8, all) << "wake-ups per worker: " << seen;
}

// One worker per core the server may run on (a user's `taskset` or a
// container's cpuset limits them), not per core of the machine; as many as the
// test builds' JOTPANE_WORKERS asks for; and, whatever is asked, no more than a
// small share of the descriptors the server may open affords, so that it
// starts and serves with very few.
TEST(Load, WorkersAreOnePerCoreAsFarAsTheDescriptorsAfford) {
  struct Case {
    const char* name;
    bool one_core;                // the server may run on one core only
    const char* workers;          // JOTPANE_WORKERS ("": not set)
    std::optional<rlim_t> limit;  // the server's descriptor limit
    std::size_t expected;
  };
  const Case cases[] = {
      {"one core", true, "", std::nullopt, 1},
      {"three asked for", false, "3", std::nullopt, 3},
      // A worker holds two descriptors; workers take at most an eighth of them.
      {"64 asked for, 32 descriptors", false, "64", 32, 2},
      {"64 asked for, 24 descriptors", false, "64", 24, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cpu_set_t mine;
    ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
    if (c.one_core) {
      int first = 0;
      while (!CPU_ISSET(first, &mine)) ++first;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(first, &one);
      // The server inherits this thread's mask.
      ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    }
    ServerOptions options;
    options.env = {{"JOTPANE_WORKERS", c.workers}};
    options.nofile_limit = c.limit;
    std::optional<Server> server;
    try {
      server.emplace(start_server(options));
    } catch (...) {
      ::sched_setaffinity(0, sizeof mine, &mine);
      throw;
    }
    ::sched_setaffinity(0, sizeof mine, &mine);
    // Counted once the server has answered: it listens before it sets up its workers.
    EXPECT_EQ(exchange(server->port, "GET / HTTP/1.1\r\nHost: a\r\n\r\n").status, 200);
    EXPECT_EQ(worker_epolls(server->process.pid()).size(), c.expected);
    if (!c.limit) continue;
    // What the workers leave is for connections: most of the limit, held at once.
    const int files = resting_open_files(*server);
    const int room = static_cast<int>(*c.limit) - files;
    EXPECT_GE(room, static_cast<int>(*c.limit) * 2 / 3) << files << " descriptors open at rest";
    hold_and_answer_twice(*server, room);
  }
}

TEST(Load, TenThousandPipelinedRequestsInOneWrite) {
  Server server = start_server();
  constexpr int kRequests = 10000;
  std::string batch;
  for (int i = 0; i < kRequests; ++i)
    batch += "GET //p" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n";
  Client c = Client::connect(server.port);
  // Send from another thread while answers are read here, so neither side's
  // buffers can fill up and stall the other.
  // (Joined however the test ends: a failure below must not leave it running.)
  std::jthread sender([&] {
    std::size_t sent = 0;
    while (sent < batch.size()) {
      ssize_t n = ::send(c.fd(), batch.data() + sent, batch.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else {
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;  // the server is gone
        pollfd p{c.fd(), POLLOUT, 0};
        if (::poll(&p, 1, 10000) <= 0) return;
      }
    }
  });
  int in_order = 0;
  for (int i = 0; i < kRequests; ++i) {
    Response r = c.read_response(30s);
    if (r.header("Location") != "/p" + std::to_string(i)) {
      ADD_FAILURE() << "answer " << i << " has Location "
                    << r.header("Location").value_or("(none)");
      break;
    }
    ++in_order;
  }
  sender.join();
  EXPECT_EQ(in_order, kRequests);
}

TEST(Fault, RunningOutOfFilesBacksOffAndRecovers) {
  constexpr rlim_t kLimit = 48;
  ServerOptions options;
  options.nofile_limit = kLimit;
  Server server = start_server(options);
  // The start-up probe's connection must be gone first: a descriptor freed
  // midway would let one accept through and restart the delays.
  resting_open_files(server);

  // More connections than the server can hold: the ones it cannot accept wait in the backlog.
  std::vector<Client> clients;
  for (rlim_t i = 0; i < kLimit + 8; ++i) clients.push_back(Client::connect_idle(server.port));
  const std::string prefix = "http: Accept error: accept tcp [::]:" + std::to_string(server.port) +
                             ": accept4: too many open files; retrying in ";
  ASSERT_TRUE(server.process.wait_for_stderr(prefix + "1s\n", 30s)) << server.process.stderr_text();

  // The delays double from 5 ms and stop at 1 s.
  std::vector<std::string> delays;
  const std::regex line(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: accept tcp \S+: accept4: )"
      R"(too many open files; retrying in (\w+)\n)");
  const std::string text = server.process.stderr_text();
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator();
       ++it)
    delays.push_back((*it)[1]);
  const std::vector<std::string> expected = {"5ms",   "10ms",  "20ms",  "40ms", "80ms",
                                             "160ms", "320ms", "640ms", "1s"};
  ASSERT_GE(delays.size(), expected.size()) << text;
  EXPECT_EQ(std::vector<std::string>(delays.begin(), delays.begin() + 9), expected) << text;
  EXPECT_NE(text.find(prefix), std::string::npos) << text;

  // Paused, the workers sleep until the pause ends, though connections wait
  // all along: over two rounds of 1 s, a few accepts and lines, no more. A
  // worker that kept looking at the listening socket would use its core.
  const std::optional<double> cpu_before = cpu_seconds(server.process.pid());
  std::this_thread::sleep_for(2s);
  const std::optional<double> cpu_after = cpu_seconds(server.process.pid());
  ASSERT_TRUE(cpu_before && cpu_after)
      << "no CPU time by the nanosecond here (/proc/PID/task/*/schedstat)";
  EXPECT_LT(*cpu_after - *cpu_before, 0.25) << "seconds of CPU time used in 2 s of pauses";

  // Closing the served connections lets the waiting ones in; the last one gets its answer.
  Client& waiting = clients.back();
  waiting.send_all("GET /late HTTP/1.1\r\nHost: a\r\n\r\n");
  for (std::size_t i = 0; i + 1 < clients.size(); ++i) clients[i].close();
  EXPECT_EQ(waiting.read_response(30s).status, 404);
  ASSERT_TRUE(server.process.running());

  // Recovered in full: the next shortage starts again at 5 ms.
  const std::string& log = server.process.stderr_text();
  const std::size_t seen = log.size();
  const auto lines = static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  std::vector<Client> again;
  for (rlim_t i = 0; i < kLimit + 8; ++i) again.push_back(Client::connect_idle(server.port));
  ASSERT_TRUE(server.process.wait_for_stderr_lines(lines + 1, 30s)) << server.process.stderr_text();
  const std::string later = server.process.stderr_text().substr(seen);
  std::smatch first;
  ASSERT_TRUE(std::regex_search(later, first, line)) << later;
  EXPECT_EQ(first[1], "5ms") << later;
}

}  // namespace
}  // namespace jotpane::test
