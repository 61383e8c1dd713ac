// Load and faults against the real binary, bounded in count and time, loopback only:
// many clients at once, clients that vanish mid-answer, long pipelines, and running
// out of file descriptors.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace jotpane::test {
namespace {

// Lets this test process hold many sockets at once.
void raise_own_file_limit(rlim_t wanted) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min<rlim_t>(std::max(limit.rlim_cur, wanted), limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
}

rlim_t own_file_limit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

int thread_count(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

int open_files(pid_t pid) {
  int n = 0;
  for (auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Polls until `done` holds or the time is up.
template <typename Condition>
bool eventually(Condition done, Millis timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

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
          c.send_all(page ? "GET / HTTP/1.1\r\nHost: a\r\n\r\n" : "GET //q HTTP/1.1\r\nHost: a\r\n\r\n");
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

TEST(Load, ClientsLeavingMidPageLeaveNothingBehind) {
  Server server = start_server();
  // Let the server settle (the start-up probe's connection ends), then take its
  // resting counts. Sanitizer runtimes may keep threads of their own, so the
  // count at rest is measured rather than assumed.
  exchange(server.port, "GET /warm HTTP/1.1\r\nHost: a\r\n\r\n");
  std::this_thread::sleep_for(500ms);
  const int threads = thread_count(server.process.pid());
  const int files = open_files(server.process.pid());

  constexpr int kClients = 1000;
  for (int i = 0; i < kClients; ++i) {
    Client c = Client::connect(server.port);
    c.send_all("GET / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n");
    if (i % 2 == 0) c.read_some(2s);  // part of the page, then gone
    if (i % 3 == 0) c.abort();        // some leave with a reset
  }
  EXPECT_TRUE(eventually([&] { return thread_count(server.process.pid()) == threads; }, 20s))
      << "threads: " << thread_count(server.process.pid()) << ", at rest " << threads;
  EXPECT_TRUE(eventually([&] { return open_files(server.process.pid()) == files; }, 20s))
      << "open files: " << open_files(server.process.pid()) << ", at rest " << files;
  EXPECT_EQ(exchange(server.port, "GET / HTTP/1.1\r\nHost: a\r\n\r\n").status, 200);
}

TEST(Load, TenThousandKeepAliveConnections) {
  constexpr int kConnections = 10000;
  raise_own_file_limit(kConnections + 200);
  if (own_file_limit() < kConnections + 100) GTEST_SKIP() << "open-file limit too low here";
  Server server = start_server();

  std::vector<Client> clients;
  clients.reserve(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(Client::connect(server.port));
    clients.back().send_all("GET /c" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n");
  }
  int answered = 0;
  for (auto& c : clients) answered += c.read_response(30s).status == 404;
  EXPECT_EQ(answered, kConnections);
  // Every connection is still open: a second request on each.
  for (int i = 0; i < kConnections; ++i)
    clients[i].send_all("GET //s" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n");
  int redirected = 0;
  for (int i = 0; i < kConnections; ++i)
    redirected += clients[i].read_response(30s).header("Location") == "/s" + std::to_string(i);
  EXPECT_EQ(redirected, kConnections);
}

TEST(Load, TenThousandPipelinedRequestsInOneWrite) {
  Server server = start_server();
  constexpr int kRequests = 10000;
  std::string batch;
  for (int i = 0; i < kRequests; ++i) batch += "GET //p" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n";
  Client c = Client::connect(server.port);
  // Send from another thread while answers are read here, so neither side's
  // buffers can fill up and stall the other.
  std::thread sender([&] {
    std::size_t sent = 0;
    while (sent < batch.size()) {
      ssize_t n = ::send(c.fd(), batch.data() + sent, batch.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else {
        pollfd p{c.fd(), POLLOUT, 0};
        if (::poll(&p, 1, 10000) <= 0) return;
      }
    }
  });
  int in_order = 0;
  for (int i = 0; i < kRequests; ++i) {
    Response r = c.read_response(30s);
    if (r.header("Location") != "/p" + std::to_string(i)) {
      ADD_FAILURE() << "answer " << i << " has Location " << r.header("Location").value_or("(none)");
      break;
    }
    ++in_order;
  }
  sender.join();
  EXPECT_EQ(in_order, kRequests);
}

TEST(Fault, RunningOutOfFilesBacksOffAndRecovers) {
  constexpr rlim_t kLimit = 24;
  ServerOptions options;
  options.nofile_limit = kLimit;
  Server server = start_server(options);

  // More connections than the server can hold: the ones it cannot accept wait in the backlog.
  std::vector<Client> clients;
  for (rlim_t i = 0; i < kLimit + 8; ++i) clients.push_back(Client::connect(server.port));
  const std::string prefix = "http: Accept error: accept tcp [::]:" + std::to_string(server.port) +
                             ": accept4: too many open files; retrying in ";
  ASSERT_TRUE(server.process.wait_for_stderr(prefix + "1s\n", 10s)) << server.process.stderr_text();

  // The delays double from 5 ms and stop at 1 s.
  std::vector<std::string> delays;
  const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: accept tcp \S+: accept4: )"
                        R"(too many open files; retrying in (\w+)\n)");
  const std::string text = server.process.stderr_text();
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
    delays.push_back((*it)[1]);
  const std::vector<std::string> expected = {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s"};
  ASSERT_GE(delays.size(), expected.size()) << text;
  EXPECT_EQ(std::vector<std::string>(delays.begin(), delays.begin() + 9), expected) << text;
  EXPECT_NE(text.find(prefix), std::string::npos) << text;

  // Closing the served connections lets the waiting ones in; the last one gets its answer.
  Client& waiting = clients.back();
  waiting.send_all("GET /late HTTP/1.1\r\nHost: a\r\n\r\n");
  for (std::size_t i = 0; i + 1 < clients.size(); ++i) clients[i].close();
  EXPECT_EQ(waiting.read_response(10s).status, 404);
  EXPECT_TRUE(server.process.running());
}

}  // namespace
}  // namespace jotpane::test
