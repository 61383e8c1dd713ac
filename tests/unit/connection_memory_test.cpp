// What a connection of the server holds between its reads: a block of its
// worker's while part of a request waits for the rest, none once it waits for
// the next request.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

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

// Runs on the worker beside a connection: for each byte its client sends,
// once the connection has read every byte sent to it (so it has done with
// them what it does before it waits), answers with the number of blocks its
// worker has lent.
Task lending_probe(int fd, int watched) {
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
    while (unread(watched) > 0) co_await runtime::NextTurn{};
    const std::string lent = std::to_string(socket.worker->blocks().lent()) + "\n";
    (void)::send(fd, lent.data(), lent.size(), MSG_NOSIGNAL);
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
  Task probing = lending_probe(probe.server, client.server);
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

}  // namespace
}  // namespace jotpane
