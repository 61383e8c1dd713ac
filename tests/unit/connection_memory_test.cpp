// What a connection of the server holds between its reads: a block of its
// worker's while part of a request waits for the rest, none once it waits for
// the next request; and what its worker keeps once such requests are done.
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/connection.h"
#include "http/router.h"
#include "page_handler.h"
#include "runtime/block_pool.h"
#include "runtime/io.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/worker.h"
#include "worker_harness.h"

namespace jotpane {
namespace {

using runtime::Socket;
using runtime::Task;

using test_support::no_failure;
using test_support::Pair;
using test_support::unread;

// Runs on the worker beside connections: for each byte its client sends, once
// the connections have read every byte sent to them (so they have done with
// them what they do before they wait), answers with the number of blocks their
// worker has lent.
Task lending_probe(runtime::Accepted connection, std::vector<int> watched) {
  Socket& socket = co_await runtime::this_socket();
  char byte;
  while (true) {
    const std::size_t n = runtime::receive(socket, &byte, 1);
    if (n == 0) co_return;
    if (n == runtime::kWouldWait) {
      co_await runtime::Readable{};
      continue;
    }
    if (n == runtime::kTurnOver) {
      co_await runtime::NextTurn{};
      continue;
    }
    for (const int connection : watched)
      while (unread(connection) > 0) co_await runtime::NextTurn{};
    const std::string lent = std::to_string(socket.blocks().lent()) + "\n";
    (void)::send(connection.fd, lent.data(), lent.size(), MSG_NOSIGNAL);
  }
}

struct Step {
  const char* what;
  std::string sent;
  bool answered;     // the bytes complete a request
  std::size_t lent;  // blocks the worker has lent once the connection has read them
};

TEST(ConnectionMemory, ABlockIsHeldWhileARequestIsPartlyReadAndNoneWhileIdle) {
  const std::string request = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";
  const Step steps[] = {
      {"idle after its answer", request, true, 0},
      {"part of a head", "GET /x HTTP/1.1\r\nHo", false, 1},
      {"the rest of it", "st: a\r\n\r\n", true, 0},
      {"a head and part of its body",
       "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n01234", false, 1},
      {"the rest of the body", "56789", true, 0},
      {"a request and part of the next", request + "GET /x HT", true, 1},
      {"the rest of the next", "TP/1.1\r\nHost: a\r\n\r\n", true, 0},
      // On the heap, not a block.
      {"part of a head larger than a block",
       "GET /x HTTP/1.1\r\nX-Long: " + std::string(runtime::BlockPool::kBlockSize + 100, 'l'),
       false, 0},
      {"the rest of the large head", "\r\nHost: a\r\n\r\n", true, 0},
  };

  http::Router router;
  router.handle("/", page_handler);
  runtime::Runtime runtime(1);
  Pair client, probe;
  Socket* serving = http::start_connection(client.server, router);
  ASSERT_NE(serving, nullptr);
  runtime.worker(0).adopt_and_run(*serving);
  Task probing = lending_probe(runtime::Accepted{probe.server}, {client.server});
  ASSERT_NE(probing.socket(), nullptr);
  runtime.worker(0).adopt_and_run(*probing.socket());
  runtime.start(no_failure);

  const std::string_view not_found = "404 page not found\n";
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(client.send_all_now(step.sent));
    if (step.answered) {
      const std::string answer = client.read_until(not_found);
      ASSERT_TRUE(answer.ends_with(not_found)) << answer;
    }
    ASSERT_TRUE(probe.send_all_now("?"));
    EXPECT_EQ(probe.read_until("\n"), std::to_string(step.lent) + "\n");
    EXPECT_EQ(unread(client.client), 0) << "answered before the request was whole";
  }
}

// Heap memory allocated and not yet freed, on every thread: what the program
// holds, not what the allocator keeps of what it freed.
long long heap_in_use() {
  const struct mallinfo2 heap = ::mallinfo2();
  return static_cast<long long>(heap.uordblks + heap.hblkhd);
}

// Hundreds of requests arrive in pieces at once, each holding a block while it
// waits for the rest; once they are answered, the worker gives back to the heap
// almost all it lent: it keeps a few blocks for the next reads, not one for
// each request of the burst.
TEST(ConnectionMemory, AfterABurstOfRequestsInPiecesTheWorkerGivesBackAlmostAllItLent) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own books, which mallinfo2 does not read";
#endif
  constexpr int kConnections = 300;
  const std::string_view not_found = "404 page not found\n";
  http::Router router;
  router.handle("/", page_handler);
  runtime::Runtime runtime(1);
  std::vector<std::unique_ptr<Pair>> clients;
  std::vector<int> watched;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<Pair>());
    Socket* serving = http::start_connection(clients.back()->server, router);
    ASSERT_NE(serving, nullptr);
    runtime.worker(0).adopt_and_run(*serving);
    watched.push_back(clients.back()->server);
  }
  Pair probe;
  Task probing = lending_probe(runtime::Accepted{probe.server}, watched);
  ASSERT_NE(probing.socket(), nullptr);
  runtime.worker(0).adopt_and_run(*probing.socket());
  runtime.start(no_failure);
  const auto lent = [&] {
    EXPECT_TRUE(probe.send_all_now("?"));
    return probe.read_until("\n");
  };
  const auto answer_all = [&](std::string_view sent) {
    for (const auto& client : clients) ASSERT_TRUE(client->send_all_now(sent));
    for (const auto& client : clients)
      ASSERT_TRUE(client->read_until(not_found).ends_with(not_found));
  };

  // A first request on each, whole: what serving takes once is taken before the count.
  answer_all("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_EQ(lent(), "0\n");
  const long long before = heap_in_use();
  for (const auto& client : clients) ASSERT_TRUE(client->send_all_now("GET /x HTTP/1.1\r\nHo"));
  ASSERT_EQ(lent(), std::to_string(kConnections) + "\n");
  const long long during = heap_in_use();
  answer_all("st: a\r\n\r\n");
  ASSERT_EQ(lent(), "0\n");
  const long long after = heap_in_use();

  EXPECT_LE(after - before, (during - before) / 8)
      << "bytes of heap in use: " << before << " before the burst, " << during << " during it, "
      << after << " once every request of it is answered";
}

}  // namespace
}  // namespace jotpane
