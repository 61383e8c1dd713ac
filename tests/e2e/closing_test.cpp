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
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "answers.h"
#include "builders.h"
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
  return "POST / HTTP/1.1\r\nHost: a\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
         builders::chunked_body(size, 65536, 'b');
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

// A connection whose receive window is 4 KiB, a third of the page: the rest of
// the answer waits in the server's socket until the client reads.
class SmallWindow {
 public:
  explicit SmallWindow(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket failed");
    // Before connecting: the window is agreed on then.
    const int window = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    timeval wait{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("connect failed");
  }
  ~SmallWindow() { ::close(fd_); }
  SmallWindow(const SmallWindow&) = delete;
  SmallWindow& operator=(const SmallWindow&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool is_reset(int err) { return err == ECONNRESET || err == EPIPE; }

class Lingering : public SharedServer<Lingering, testing::Test> {};

// A client on a slow link, or one busy elsewhere: its receive window holds a
// third of the page, and it reads only once the server has had time to close.
// A server that closed with the rest of the body unread would reset the
// connection, and the kernel would throw away the answer still waiting to go.
TEST_F(Lingering, AClientThatReadsLateThroughASmallWindowGetsTheWholeAnswerThenTheEnd) {
  SmallWindow client(server_->port);
  const int fd = client.fd();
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
  EXPECT_TRUE(ending.clean_end) << (ending.reset ? "reset" : "no end");
  EXPECT_EQ(ending.received.substr(0, kPage11.size()), kPage11);
  EXPECT_NE(ending.received.find(page_text()), std::string::npos)
      << "page cut short: " << ending.received.size() << " bytes";
}

// Lingering lasts 5 s. A client whose upload keeps trickling in and that reads
// through its small window only 2 s after its request still gets the whole
// answer and then the end of the stream: a server that closed sooner would
// take the next bytes of the upload for a client that is not listening and
// reset the connection, throwing away the rest of the answer. And the time is
// bounded: once it is up (here: not before 4 s, not after 10 s) the server
// closes, and the upload's next bytes bring the reset.
TEST_F(Lingering, AClientStillSendingHasFiveSecondsToReadItsAnswerThenIsCutOff) {
  using Clock = std::chrono::steady_clock;
  SmallWindow client(server_->port);
  const int fd = client.fd();
  const auto start = Clock::now();
  const std::string head = closing_post_head();
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  const std::string trickle = body_of(64);
  Ending ending;
  std::optional<Clock::duration> cut_off;  // from the request to the reset
  int error = 0;
  while (!cut_off && Clock::now() - start < 12s) {
    std::this_thread::sleep_for(20ms);
    if (::send(fd, trickle.data(), trickle.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
        is_reset(errno))
      error = errno;
    // The client reads from 2 s on; after a reset, it reads what it had received.
    while (error != 0 || Clock::now() - start >= 2s) {
      char bytes[4096];
      const ssize_t n = ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
      if (n > 0) {
        ending.received.append(bytes, static_cast<std::size_t>(n));
        continue;
      }
      // After a reset the stream reads as ended too: no clean end.
      if (n == 0 && error == 0) ending.clean_end = true;
      if (n < 0 && is_reset(errno)) error = errno;
      break;
    }
    if (error != 0) cut_off = Clock::now() - start;
  }
  EXPECT_TRUE(ending.clean_end) << "reset before the end of the answer";
  EXPECT_EQ(ending.received.substr(0, kPage11.size()), kPage11);
  EXPECT_NE(ending.received.find(page_text()), std::string::npos)
      << "page cut short: " << ending.received.size() << " bytes";
  ASSERT_TRUE(cut_off) << "still open 12 s after the request";
  EXPECT_GE(*cut_off, 4s);
  EXPECT_LE(*cut_off, 10s);
}

// Lingering is bounded in bytes too: 16 MiB. A client that sends as fast as it
// can after its answer is cut off once that much has been dropped: not before,
// and not long after. It sends only while the server holds less than 256 KiB
// of it unread, through a send buffer of 1 MiB, so that what it has sent, less
// those, is what the server has dropped. A machine too slow to send 16 MiB in
// the linger's 5 s (an emulated one, busy) meets the time bound first.
TEST_F(Lingering, AClientThatKeepsSendingIsCutOffOnceEnoughIsDropped) {
  // What the server holds unread is asked of the kernel's socket diagnostics, which qemu-user
  // does not pass on.
  if (!server_emulator().empty()) GTEST_SKIP() << "these tests run under " << server_emulator();
  Client client = Client::connect(server_->port);
  const int room = 512 * 1024;  // the kernel doubles it for its bookkeeping
  ASSERT_EQ(::setsockopt(client.fd(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room), 0);
  client.send_all(closing_post_head());
  const Response answer = client.read_response();
  EXPECT_EQ(answer.status, 200);
  constexpr std::size_t kMiB = 1024 * 1024;
  const std::string piece = body_of(64 * 1024);
  std::size_t sent = 0;
  bool cut_off = false;
  const auto lingering_began = std::chrono::steady_clock::now();  // the answer has been read
  const auto deadline = lingering_began + 30s;
  while (!cut_off && sent < 64 * kMiB && std::chrono::steady_clock::now() < deadline) {
    char byte;
    const ssize_t got = ::recv(client.fd(), &byte, 1, MSG_DONTWAIT);  // the half-close: 0
    if (got < 0 && is_reset(errno)) cut_off = true;
    const std::optional<std::size_t> unread = unread_by_server(client);
    if (unread && *unread >= 256 * 1024) {
      pollfd p{client.fd(), POLLIN, 0};
      ::poll(&p, 1, 1);
      continue;
    }
    const ssize_t n = ::send(client.fd(), piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{client.fd(), POLLOUT, 0};
      ::poll(&p, 1, 10);
    } else if (n < 0 && errno != EINTR) {
      cut_off = true;
    }
  }
  const auto lingered = std::chrono::steady_clock::now() - lingering_began;
  EXPECT_TRUE(cut_off) << "still open after " << sent << " bytes";
  if (sent < 16 * kMiB) {
    EXPECT_GE(lingered, 4s) << "cut off after " << sent << " bytes, before 16 MiB and before "
                            << "the time was up";
  }
  EXPECT_LT(sent, 20 * kMiB) << "cut off long after 16 MiB";
}

}  // namespace
}  // namespace jotpane::test
