// What the server holds while its connections wait, seen from outside as its user sees it:
// its resident memory (VmRSS) against what it holds at rest, its descriptors, its CPU time.
// Connections that wait for their next request, uploads that stall, and lingering closes
// that end on their timers.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace jotpane::test {
namespace {

using Clock = std::chrono::steady_clock;

// Why the server's resident memory says nothing here, if it does not: a sanitizer's allocator
// and shadow memory, or an emulator (a cross build's server under qemu-user), whose own memory
// grows with each of the server's threads (some 800 KiB a worker as it first reads an upload).
std::string memory_unmeasurable() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return "a sanitizer's allocator holds memory of its own";
#endif
  const std::string emulator = server_emulator();
  if (!emulator.empty()) return "the server's memory is that of " + emulator;
  return {};
}

// The server's resident memory, in KiB.
long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// The same once it has stopped changing: what the server holds in the state the test brought
// it to, not a figure from halfway through its workers' passes.
long settled_resident_kib(pid_t pid) {
  long kib = resident_kib(pid);
  for (int same = 0, looks = 0; same < 3 && looks < 50; ++looks) {
    std::this_thread::sleep_for(100ms);
    const long now = resident_kib(pid);
    same = now == kib ? same + 1 : 0;
    kib = now;
  }
  return kib;
}

// Bytes sent to the server over loopback that it has not read yet, as the kernel's table of TCP
// sockets shows them: on their way in the clients' sockets (tx_queue) or waiting in its own
// (rx_queue).
unsigned long unread_by_server(pid_t pid, int port) {
  const auto port_of = [](const std::string& address) {
    return std::stoi(address.substr(address.rfind(':') + 1), nullptr, 16);
  };
  unsigned long unread = 0;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream columns(line);
      std::string slot, local, remote, state, queues;
      columns >> slot >> local >> remote >> state >> queues;
      const std::size_t colon = queues.find(':');
      if (port_of(local) == port) unread += std::stoul(queues.substr(colon + 1), nullptr, 16);
      if (port_of(remote) == port) unread += std::stoul(queues.substr(0, colon), nullptr, 16);
    }
  }
  return unread;
}

// What the server may take once per worker, whatever the number of connections: the pages its
// allocator starts a worker's heap with, and the block its first read takes.
long per_worker_kib(const Server& server) {
  const long page_kib = ::sysconf(_SC_PAGESIZE) / 1024;
  return static_cast<long>(worker_epolls(server.process.pid()).size() + 1) * 4 * page_kib;
}

// ---------------------------------------------------------------------------------------------
// Memory

// A connection waiting for its next request holds its coroutine frame and nothing of the
// request it last served: thousands of them hold no more once answered than they did, taken
// but not yet sent a byte, before their first request.
TEST(Memory, AnIdleConnectionHoldsNothingOfItsLastRequest) {
  if (const std::string why = memory_unmeasurable(); !why.empty()) GTEST_SKIP() << why;
  constexpr int kConnections = 3000;
  if (!raise_own_file_limit(kConnections + 200)) GTEST_SKIP() << "open-file limit too low here";
  // Connections that send nothing wait in the listening socket's queue until the kernel hands
  // them over; one that holds fewer would leave some of them out.
  std::ifstream somaxconn("/proc/sys/net/core/somaxconn");
  int backlog = 0;
  somaxconn >> backlog;
  if (backlog < kConnections + 100) GTEST_SKIP() << "a listening queue of " << backlog << " only";
  Server server = start_server();
  const pid_t pid = server.process.pid();
  const int files = resting_open_files(server);

  std::vector<Client> clients;
  clients.reserve(kConnections);
  for (int i = 0; i < kConnections; ++i) clients.push_back(Client::connect(server.port));
  // Handed over about a second after they connected, each parks at once for its first bytes.
  ASSERT_TRUE(eventually([&] { return open_files(pid) >= files + kConnections; }, 60s))
      << open_files(pid) << " descriptors open, " << files << " at rest";
  const long fresh = settled_resident_kib(pid);

  for (int i = 0; i < kConnections; ++i)
    clients[i].send_all("GET /i" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n");
  int answered = 0;
  for (Client& c : clients) answered += c.read_response().status == 404;
  ASSERT_EQ(answered, kConnections);
  const long served = settled_resident_kib(pid);

  // A tenth of a KiB each, against the 0.4 KiB a request's parser, head and body reader take.
  EXPECT_LE(served - fresh, kConnections / 10 + per_worker_kib(server))
      << "KiB resident: " << fresh << " with " << kConnections << " connections before their "
      << "first request, " << served << " once each is answered and waits for its next";
}

// A request whose body stops coming holds what its head needed and the room to read the body
// into: a block lent by its worker after a short head, the buffer grown for a head larger
// than that block. Hundreds of stalled uploads, each with more of its body sent than either.
TEST(Memory, AStalledUploadHoldsWhatItsHeadNeededAndNoMore) {
  if (const std::string why = memory_unmeasurable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    std::size_t head_size;  // the request's line and fields, up to the empty line
    long most_kib;          // resident memory each stalled upload may hold
  };
  const Case cases[] = {
      {"a short head", 100, 16},
      {"a head a little larger than a page", 4200, 48},
  };
  constexpr int kUploads = 300;
  // Within the 256 KiB the server reads of a body before it answers: it waits for the rest.
  constexpr std::size_t kDeclared = 250'000, kSent = 200'000;
  if (!raise_own_file_limit(kUploads + 200)) GTEST_SKIP() << "open-file limit too low here";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server = start_server();
    const pid_t pid = server.process.pid();
    resting_open_files(server);
    const long rest = settled_resident_kib(pid);

    std::string head =
        "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(kDeclared) +
        "\r\nX-Filler: ";
    head += std::string(c.head_size - head.size() - 4, 'f') + "\r\n\r\n";
    ASSERT_EQ(head.size(), c.head_size);
    const std::string upload = head + std::string(kSent, 'b');
    std::vector<Client> clients;
    for (int i = 0; i < kUploads; ++i) {
      clients.push_back(Client::connect(server.port));
      clients.back().send_all(upload);
    }
    ASSERT_TRUE(eventually([&] { return unread_by_server(pid, server.port) == 0; }, 60s))
        << unread_by_server(pid, server.port) << " bytes still unread";
    const long held = settled_resident_kib(pid);
    for (Client& client : clients)
      EXPECT_EQ(client.read_some(0ms), "") << "answered before the body was whole";

    EXPECT_LE(held - rest, kUploads * c.most_kib + per_worker_kib(server))
        << "KiB resident: " << rest << " at rest, " << held << " with " << kUploads
        << " uploads stalled, " << (held - rest) / kUploads << " each";
  }
}

// ---------------------------------------------------------------------------------------------
// Timers: the one a lingering close sets ends it. A refused request's connection lingers
// briefly (500 ms), so that its client can read the refusal, and is then closed.

std::string refused_request() {
  // A body over the limit OPTIONS reads: refused, and the connection closes.
  return "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 4097\r\n\r\n" + std::string(4097, 'o');
}

// The server's end goes when its timer falls due: not before 500 ms from the request, and
// within 750 ms of the refusal. Seen in the server's descriptors, so that nothing the test
// does wakes the server; a busy machine may hold a close up once, not three times running.
TEST(Timers, ABriefLingerEndsWhenItsTimerFallsDue) {
  Server server = start_server();
  const pid_t pid = server.process.pid();
  const int files = resting_open_files(server);
  std::string seen;
  for (int attempt = 0; attempt < 3; ++attempt) {
    Client client = Client::connect(server.port);
    const auto sent = Clock::now();
    client.send_all(refused_request());
    ASSERT_EQ(client.read_response().header("Connection"), "close");
    ASSERT_TRUE(client.is_closed_by_peer(30s)) << "no half-close after the refusal";
    const auto refused = Clock::now();
    // Polled often: when the close is seen is what is measured.
    ASSERT_TRUE(eventually([&] { return open_files(pid) == files; }, 30s, 2ms))
        << "still open 30 s after the refusal";
    const auto closed = Clock::now();
    const auto linger = std::chrono::duration_cast<Millis>(closed - sent);
    const auto after_refusal = std::chrono::duration_cast<Millis>(closed - refused);
    EXPECT_GE(linger, 500ms) << "closed before its linger was over";
    seen += std::to_string(after_refusal.count()) + " ms ";
    if (after_refusal <= 750ms) return;
  }
  ADD_FAILURE() << "closed long after the linger's 500 ms, three times: " << seen
                << "after the refusal";
}

// While nothing but timers waits, a worker sleeps until the soonest falls due. A linger ending
// on its timer costs the server about what refusing its request did (a wake-up and a close
// against an accept, a read, a write and a half-close); a worker that woke up to a millisecond
// early for each timer would spin, half a millisecond on average, until it fell due: two to
// four times a refusal's cost. Half as much again as a refusal leaves room for a busy machine.
TEST(Timers, AWorkerSleepsUntilItsTimerIsDue) {
  Server server = start_server();
  const pid_t pid = server.process.pid();
  const int files = resting_open_files(server);
  const std::optional<double> start = cpu_seconds(pid);
  if (!start) GTEST_SKIP() << "no CPU time by the nanosecond here (/proc/PID/task/*/schedstat)";
  // Within the linger's 500 ms at this pace, so that most timers fall due after the last
  // refusal; at uneven intervals, so that they fall due at every point of a millisecond.
  constexpr int kLingers = 180;
  std::vector<Client> waiting;
  for (int i = 0; i < kLingers; ++i) {
    waiting.push_back(Client::connect(server.port));
    waiting.back().send_all(refused_request());
    ASSERT_EQ(waiting.back().read_response().header("Connection"), "close");
    ASSERT_TRUE(waiting.back().is_closed_by_peer(30s)) << "no half-close after the refusal";
    std::this_thread::sleep_for(2ms + (i % 10) * 100us);
  }
  const double refused = *cpu_seconds(pid);
  const int lingering = open_files(pid) - files;
  ASSERT_TRUE(eventually([&] { return open_files(pid) == files; }, 30s))
      << open_files(pid) << " descriptors open, " << files << " at rest";
  const double ended = *cpu_seconds(pid);
  ASSERT_GT(lingering, 0) << "every linger ended while requests were still being refused";
  const double per_refusal = (refused - *start) / kLingers;
  const double per_timer = (ended - refused) / lingering;
  EXPECT_LE(per_timer, 1.5 * per_refusal)
      << "ms of CPU time: " << per_refusal * 1000 << " for each request refused, "
      << per_timer * 1000 << " for each of the " << lingering << " lingers then ended by timers";
}

}  // namespace
}  // namespace jotpane::test
