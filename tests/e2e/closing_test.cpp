// Connections the server closes while the client is still sending. A careful
// client (one that reads while it writes, as curl does) must get the whole
// answer and then the end of the stream, never a reset: a reset can destroy
// the answer on its way, and after a reset a client cannot know that an answer
// ended by the close is whole.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "answers.h"
#include "harness.h"
#include "page.h"

namespace jotpane::test {
namespace {

struct Ending {
  std::string received;
  bool clean_end = false;  // the stream ended with the server's FIN
  bool reset = false;      // a read or write failed with a reset
};

// Writes all of `request` while reading whatever comes, until the server ends
// the stream or resets it. Stops writing (without a reset of its own) once the
// server has ended its side: a careful client sees the answer is complete.
Ending send_while_reading(int port, const std::string& request) {
  Client client = Client::connect(port);
  const int fd = client.fd();
  Ending ending;
  std::size_t sent = 0;
  bool writing = true;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  char bytes[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 100) < 0) break;
    if (writing && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      else if (n < 0 && errno != EAGAIN) writing = false;  // EPIPE or a reset: the read says which
      if (sent == request.size()) writing = false;
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
      if (n > 0) {
        ending.received.append(bytes, static_cast<std::size_t>(n));
      } else if (n == 0) {
        ending.clean_end = true;
        break;
      } else if (errno != EAGAIN) {
        ending.reset = errno == ECONNRESET;
        break;
      }
    }
  }
  return ending;
}

std::string body_of(std::size_t size) { return std::string(size, 'b'); }

std::string post(std::string_view version, std::string_view fields, std::size_t size) {
  return "POST / " + std::string(version) + "\r\nHost: a\r\n" + std::string(fields) +
         "Content-Length: " + std::to_string(size) + "\r\n\r\n" + body_of(size);
}

std::string chunked_post(std::size_t size) {
  std::string request =
      "POST / HTTP/1.1\r\nHost: a\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t left = size; left > 0;) {
    const std::size_t n = left < 65536 ? left : 65536;
    char line[20];
    std::snprintf(line, sizeof line, "%zx\r\n", n);
    request += line + body_of(n) + "\r\n";
    left -= n;
  }
  return request + "0\r\n\r\n";
}

std::string head_over_limit() {
  std::string request = "GET / HTTP/1.1\r\nHost: a\r\n";
  while (request.size() < 2 * 1024 * 1024) request += "X-Filler: " + std::string(100, 'f') + "\r\n";
  return request + "\r\n";
}

struct CloseCase {
  const char* name;
  std::string request;
  // The answer as it starts; a page answer must hold the whole page after it.
  std::string answer_start;
  bool page;
};

void PrintTo(const CloseCase& c, std::ostream* out) { *out << c.name; }

class Closing : public SharedServer<Closing, testing::TestWithParam<CloseCase>> {};

TEST_P(Closing, TheAnswerArrivesWholeAndTheStreamEnds) {
  const CloseCase& c = GetParam();
  for (int attempt = 0; attempt < 3; ++attempt) {
    const Ending ending = send_while_reading(server_->port, c.request);
    EXPECT_TRUE(ending.clean_end) << "attempt " << attempt << (ending.reset ? ": reset" : "");
    EXPECT_EQ(ending.received.substr(0, c.answer_start.size()), c.answer_start);
    if (c.page) {
      EXPECT_NE(ending.received.find(page_text()), std::string::npos) << "page cut short";
    } else {
      EXPECT_EQ(ending.received, c.answer_start);
    }
  }
}

const std::string kPage10 = "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n";
const std::string kPage11 = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n";

INSTANTIATE_TEST_SUITE_P(
    Http, Closing,
    testing::Values(
        CloseCase{"http10_post_100k", post("HTTP/1.0", "", 100 * 1000), kPage10, true},
        CloseCase{"http10_post_2m", post("HTTP/1.0", "", 2000 * 1000), kPage10, true},
        CloseCase{"close_post_2m", post("HTTP/1.1", "Connection: close\r\n", 2000 * 1000), kPage11,
                  true},
        CloseCase{"body_over_drain_limit", post("HTTP/1.1", "", 1000 * 1000), kPage11, true},
        CloseCase{"continue_expected_2m", post("HTTP/1.1", "Expect: 100-continue\r\n", 2000 * 1000),
                  kPage11, true},
        CloseCase{"chunked_close_2m", chunked_post(2000 * 1000), kPage11, true},
        CloseCase{"close_then_pipelined",
                  "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n" +
                      [] {
                        std::string more;
                        while (more.size() < 64 * 1024)
                          more += "GET /more HTTP/1.1\r\nHost: a\r\n\r\n";
                        return more;
                      }(),
                  kPage11, true},
        CloseCase{"malformed_head_then_1m",
                  "GET / HTTP/1.1\r\nHost: a\r\nBad Header\r\n\r\n" + body_of(1000 * 1000),
                  answers::refusal("400 Bad Request"), false},
        CloseCase{"head_over_limit", head_over_limit(),
                  answers::refusal("431 Request Header Fields Too Large"), false}),
    [](const auto& info) { return std::string(info.param.name); });

// A request whose answer closes the connection while most of its body is
// still to come: the server lingers, dropping what arrives.
std::string closing_post_head() {
  return "POST / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
         "Content-Length: 1000000000000\r\n\r\n";
}

class Lingering : public SharedServer<Lingering, testing::Test> {};

// A client on a slow link, or one busy elsewhere: its receive window holds a
// third of the page, and it reads only once the server has had time to close.
// A server that closed with the rest of the body unread would reset the
// connection, and the kernel would throw away the answer still waiting to go.
TEST_F(Lingering, AClientThatReadsLateThroughASmallWindowGetsTheWholeAnswerThenTheEnd) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int window = 4096;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window), 0);
  timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(server_->port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const std::string request = closing_post_head() + body_of(32 * 1024);
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::this_thread::sleep_for(300ms);
  Ending ending;
  char bytes[4096];
  while (true) {
    const ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
    if (n > 0) {
      ending.received.append(bytes, static_cast<std::size_t>(n));
      continue;
    }
    ending.clean_end = n == 0;
    ending.reset = n < 0 && errno == ECONNRESET;
    break;
  }
  ::close(fd);
  EXPECT_TRUE(ending.clean_end) << (ending.reset ? "reset" : "no end");
  EXPECT_EQ(ending.received.substr(0, kPage11.size()), kPage11);
  EXPECT_NE(ending.received.find(page_text()), std::string::npos)
      << "page cut short: " << ending.received.size() << " bytes";
}

// Lingering is bounded in time: a client that keeps sending, slowly, after its
// answer is cut off once the time is up (generously bounded here), not kept.
TEST_F(Lingering, AClientThatKeepsSendingIsCutOffOnceTheTimeIsUp) {
  Client client = Client::connect(server_->port);
  client.send_all(closing_post_head() + body_of(1000));
  const Response answer = client.read_response();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, page_text());
  // Waits for the half-close, then sends a byte every 10 ms until the socket
  // is gone.
  const Client::CloseObservation close = client.observe_close(20s);
  EXPECT_TRUE(close.fin) << "no half-close after the answer";
  EXPECT_TRUE(close.reset) << "still open 20 s after the answer";
}

// Lingering is bounded in bytes too: a client that sends as fast as it can
// after its answer is cut off once 16 MiB have been dropped.
TEST_F(Lingering, AClientThatKeepsSendingIsCutOffOnceEnoughIsDropped) {
  Client client = Client::connect(server_->port);
  client.send_all(closing_post_head());
  const Response answer = client.read_response();
  EXPECT_EQ(answer.status, 200);
  // The server drops 16 MiB; socket buffers on either side hold a few MiB
  // more before the client can see the close. 64 MiB is far beyond both.
  constexpr std::size_t kDropped = 16 * 1024 * 1024;
  constexpr std::size_t kInFlight = 32 * 1024 * 1024;
  constexpr std::size_t kGiveUp = 64 * 1024 * 1024;
  const std::string piece = body_of(64 * 1024);
  std::size_t sent = 0;
  bool closed = false;
  bool reading = true;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!closed && sent < kGiveUp && std::chrono::steady_clock::now() < deadline) {
    pollfd p{client.fd(), static_cast<short>(POLLOUT | (reading ? POLLIN : 0)), 0};
    if (::poll(&p, 1, 100) < 0) break;
    if (p.revents & (POLLERR | POLLHUP)) closed = true;
    if (reading && (p.revents & POLLIN)) {
      char bytes[4096];
      const ssize_t n = ::recv(client.fd(), bytes, sizeof bytes, MSG_DONTWAIT);
      if (n == 0) reading = false;  // the half-close; the socket may still take bytes
      else if (n < 0 && errno == ECONNRESET) closed = true;
    }
    if (p.revents & POLLOUT) {
      const ssize_t n =
          ::send(client.fd(), piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<std::size_t>(n);
      else if (n < 0 && errno != EAGAIN && errno != EINTR) closed = true;
    }
  }
  EXPECT_TRUE(closed) << "still open after " << sent << " bytes";
  EXPECT_LT(sent, kDropped + kInFlight);
}

}  // namespace
}  // namespace jotpane::test
