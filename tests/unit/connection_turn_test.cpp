// Connections of the server sharing one worker, over socket pairs: what a
// client has sent, all there to read (pipelined requests, a body to drop
// before answering or while lingering), is still read in turns, and a ready
// connection runs between them.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "builders.h"
#include "http/connection.h"
#include "http/router.h"
#include "page_handler.h"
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

// Runs beside an upload: once the upload has begun to be read (fewer than
// `total` bytes unread on `upload`), answers its first bytes with how many are
// still unread. Until then it lets the upload go first.
Task upload_watcher(runtime::Accepted connection, int upload, int total) {
  while (unread(upload) == total) co_await runtime::NextTurn{};
  const std::string report = std::to_string(unread(upload)) + "\n";
  (void)::send(connection.fd, report.data(), report.size(), MSG_NOSIGNAL);
  char byte;
  (void)::recv(connection.fd, &byte, 1, 0);  // read, so that the close is no reset
}

struct Upload {
  const char* name;
  std::string request;
};

void PrintTo(const Upload& u, std::ostream* out) { *out << u.name; }

class UploadTurns : public testing::TestWithParam<Upload> {};

TEST_P(UploadTurns, WhatIsAllThereIsReadInTurnsWithAReadyConnectionBetween) {
  const std::string& request = GetParam().request;
  http::Router router;
  router.handle("/", page_handler);
  runtime::Runtime runtime(1);
  Pair upload, watcher;
  ASSERT_TRUE(upload.send_all_now(request)) << "the socket pair holds less than the upload";
  ASSERT_EQ(::send(watcher.client, "x", 1, 0), 1);
  const int total = unread(upload.server);
  ASSERT_EQ(total, static_cast<int>(request.size()));

  // The watcher is ready as soon as the upload is; so it runs in the upload's
  // first pause, which must come before the upload is read whole.
  // Both are handed to the worker before its thread starts.
  Socket* upload_socket = http::start_connection(upload.server, router);
  ASSERT_NE(upload_socket, nullptr);
  // Readable, as the listener hands over a connection.
  runtime.worker(0).adopt_and_run(*upload_socket, /*readable=*/true);
  Task watch = upload_watcher(runtime::Accepted{watcher.server}, upload.server, total);
  ASSERT_NE(watch.socket(), nullptr);
  runtime.worker(0).adopt_and_run(*watch.socket());
  runtime.start(no_failure);
  const std::string left = watcher.read_until("\n");
  ASSERT_FALSE(left.ends_with("<timeout>")) << "the watcher never ran";
  EXPECT_GT(std::stoi(left), 0) << "the upload was read whole in one turn";

  // And the client is served in full all the same.
  const std::string_view not_found = "404 page not found\n";
  EXPECT_TRUE(upload.read_until(not_found).ends_with(not_found));
}

INSTANTIATE_TEST_SUITE_P(
    Connection, UploadTurns,
    testing::Values(
        Upload{"pipelined",
               [] {
                 std::string requests;
                 while (requests.size() < 200000) requests += "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";
                 return requests;
               }()},
        // Dropped before the answer, to keep the connection.
        Upload{"length", "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 200000\r\n\r\n" +
                             std::string(200000, 'b')},
        Upload{"chunked", "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" +
                              builders::chunked_body(200000, 1000)},
        // Dropped after the answer, while the connection lingers.
        Upload{"lingering",
               "POST /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
               "Content-Length: 300000\r\n\r\n" +
                   std::string(300000, 'b')}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jotpane
