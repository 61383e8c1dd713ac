// One connection runs out of memory while others are served: it alone ends.
//
// This program replaces the global allocation functions so that a test can
// make one allocation fail: the next one of at least kFailFrom bytes made on
// any thread but the test's own, or the next one made without exceptions (a
// connection's coroutine frame). It is a program of its own so that the other
// unit tests keep the allocator (and the sanitizers' checks of it) as it is.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "../worker_harness.h"
#include "http/connection.h"
#include "http/router.h"
#include "page_handler.h"
#include "runtime/runtime.h"

namespace {

// A connection's read buffer grows from 1 KiB to 4 KiB when a request head
// does not fit; nothing else of a connection that answers short requests takes
// as much.
constexpr std::size_t kFailFrom = 4096;
std::atomic<bool> armed{false};
std::atomic<std::thread::id> test_thread;
std::atomic<bool> nothrow_armed{false};

void* allocate(std::size_t size, bool may_fail) {
  if (may_fail && size >= kFailFrom && armed.load() &&
      std::this_thread::get_id() != test_thread.load() && armed.exchange(false))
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

TEST(Containment, AnAllocationFailureEndsOnlyItsOwnConnection) {
  test_thread = std::this_thread::get_id();
  http::Router router;
  router.handle("/", page_handler);
  // One worker: the failing connection shares it with the others.
  runtime::Runtime runtime(1);
  // Connections are handed to a worker before it runs.
  Client before(runtime.worker(0), router);
  Client failing(runtime.worker(0), router);
  Client after(runtime.worker(0), router);
  runtime.start(no_failure);
  const std::string request = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string_view not_found = "404 page not found\n";

  before.send(request);
  EXPECT_TRUE(before.read_until(not_found).ends_with(not_found));

  // A head too long for the read buffer as it stands: growing it fails.
  armed = true;
  failing.send("GET /x HTTP/1.1\r\nHost: a\r\nX-Long: " + std::string(2000, 'l') + "\r\n\r\n");
  EXPECT_EQ(failing.read_until(not_found), "<end>");
  EXPECT_FALSE(armed) << "no allocation failed";

  before.send(request);
  EXPECT_TRUE(before.read_until(not_found).ends_with(not_found));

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
