// One connection runs out of memory while others are served: it alone ends.
//
// This program replaces the global allocation functions so that a test can
// make one allocation fail: the next one of at least a given size made on any
// thread but the test's own, or the next one made without exceptions (a
// connection's coroutine frame). It is a program of its own so that the other
// unit tests keep the allocator (and the sanitizers' checks of it) as it is.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "../worker_harness.h"
#include "http/connection.h"
#include "http/router.h"
#include "page_handler.h"
#include "runtime/block_pool.h"
#include "runtime/io.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/worker.h"

namespace {

// The size from which the next allocation fails; 0 when none is to fail.
std::atomic<std::size_t> fail_from{0};
std::atomic<std::thread::id> test_thread;
std::atomic<bool> nothrow_armed{false};

void* allocate(std::size_t size, bool may_fail) {
  const std::size_t from = fail_from.load();
  if (may_fail && from != 0 && size >= from && std::this_thread::get_id() != test_thread.load() &&
      fail_from.exchange(0) != 0)
    return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

void* allocate_or_throw(std::size_t size) {
  void* p = allocate(size, true);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return allocate_or_throw(size); }
void* operator new[](std::size_t size) { return allocate_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (nothrow_armed.exchange(false)) return nullptr;
  return allocate(size, true);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size, true);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace jotpane {
namespace {

using test_support::no_failure;

// A client on one end of a socket pair; the server's connection on the other.
struct Client {
  test_support::Pair pair;
  // `starts`: whether the server can start serving the connection.
  Client(runtime::Worker& worker, const http::Router& router, bool starts = true) {
    runtime::Socket* socket = http::start_connection(pair.server, router);
    EXPECT_EQ(socket != nullptr, starts);
    if (socket != nullptr) worker.adopt_and_run(*socket);
  }
  void send(const std::string& bytes) const {
    ASSERT_EQ(::send(pair.client, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Reads until the bytes end in `last`, or the server closes the connection
  // ("<end>" appended), or nothing comes for 5 s ("<timeout>" appended: left
  // parked, not ended).
  std::string read_until(std::string_view last) const { return pair.read_until(last); }
};

// Beside the connections on a worker: once its client has sent a byte, it
// holds every block its worker keeps, and says so with a byte; they go back
// when it ends.
runtime::Task block_holder(runtime::Accepted connection) {
  runtime::Socket& socket = co_await runtime::this_socket();
  struct Held {
    runtime::BlockPool& pool;
    std::vector<char*> blocks;
    ~Held() {
      for (char* block : blocks) pool.give_back(block);
    }
  } held{socket.blocks(), {}};
  char byte;
  for (std::size_t n; (n = runtime::receive(socket, &byte, 1)) != 1;) {
    if (n == runtime::kTurnOver) co_await runtime::NextTurn{};
    else co_await runtime::Readable{};
  }
  while (held.pool.kept() > 0) held.blocks.push_back(held.pool.take());
  (void)::send(connection.fd, &byte, 1, MSG_NOSIGNAL);
  for (std::size_t n; (n = runtime::receive(socket, &byte, 1)) != 0;) {
    if (n == runtime::kTurnOver) co_await runtime::NextTurn{};
    else co_await runtime::Readable{};
  }
}

// What a connection allocates as it serves, each made to fail in turn.
struct Failure {
  const char* what;
  std::size_t fail_from;  // the next allocation of this size or more fails
  bool pool_emptied;      // the worker keeps no block to lend
  std::string request;
};

TEST(Containment, AnAllocationFailureEndsOnlyItsOwnConnection) {
  test_thread = std::this_thread::get_id();
  http::Router router;
  router.handle("/", page_handler);
  const std::string request = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string_view not_found = "404 page not found\n";
  const Failure failures[] = {
      // The heap, for a head too long for the block it is read into.
      {"a head outgrowing its block", runtime::BlockPool::kBlockSize, false,
       "GET /x HTTP/1.1\r\nHost: a\r\nX-Long: " +
           std::string(runtime::BlockPool::kBlockSize + 1000, 'l') + "\r\n\r\n"},
      // The first allocation once a request's first bytes are in a block the
      // worker kept.
      {"the request's state", 1, false, request},
      // A block, when the worker keeps none.
      {"a block", runtime::BlockPool::kBlockSize, true, request},
  };
  // One worker: the failing connections share it with the others.
  runtime::Runtime runtime(1);
  // Connections are handed to a worker before it runs.
  Client before(runtime.worker(0), router);
  Client failing[std::size(failures)] = {
      {runtime.worker(0), router}, {runtime.worker(0), router}, {runtime.worker(0), router}};
  Client after(runtime.worker(0), router);
  test_support::Pair holder;
  runtime::Task holding = block_holder(runtime::Accepted{holder.server});
  ASSERT_NE(holding.socket(), nullptr);
  runtime.worker(0).adopt_and_run(*holding.socket());
  runtime.start(no_failure);

  before.send(request);
  EXPECT_TRUE(before.read_until(not_found).ends_with(not_found));
  for (std::size_t i = 0; i < std::size(failures); ++i) {
    const Failure& f = failures[i];
    SCOPED_TRACE(f.what);
    if (f.pool_emptied) {
      ASSERT_TRUE(holder.send_all_now("h"));
      ASSERT_EQ(holder.read(), "h") << "the holder took nothing";
    }
    fail_from = f.fail_from;
    failing[i].send(f.request);
    EXPECT_EQ(failing[i].read_until(not_found), "<end>");
    EXPECT_EQ(fail_from, 0u) << "no allocation failed";
    fail_from = 0;
    // The others go on, whatever blocks there are.
    before.send(request);
    EXPECT_TRUE(before.read_until(not_found).ends_with(not_found));
  }

  // No memory for the coroutine frame: the connection is never served. (It
  // never reaches the worker, so it may be started while the worker runs.)
  nothrow_armed = true;
  Client frameless(runtime.worker(0), router, false);
  EXPECT_FALSE(nothrow_armed) << "no allocation failed";
  EXPECT_EQ(frameless.read_until(not_found), "<end>");

  before.send(request);
  EXPECT_TRUE(before.read_until(not_found).ends_with(not_found));
  after.send(request);
  EXPECT_TRUE(after.read_until(not_found).ends_with(not_found));
}

}  // namespace
}  // namespace jotpane
