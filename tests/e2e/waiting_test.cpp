// Connections that wait: for body bytes still on their way, for a slow reader,
// or out their close delay. Each waits alone; the others go on being served.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "answers.h"
#include "harness.h"
#include "http/date.h"
#include "page.h"

namespace jotpane::test {
namespace {

const std::string kNotFound = answers::not_found();

class Waiting : public SharedServer<Waiting, testing::Test> {
 protected:
  static Client connect() { return Client::connect_idle(server_->port); }
  // A new idle connection on the worker that holds `busy`, whatever the number
  // of workers; the connections opened on the way stay open in `others`.
  static Client connect_beside(const Client& busy, std::vector<Client>& others) {
    const std::optional<int> worker = worker_of(server_->process.pid(), busy);
    if (!worker) throw std::runtime_error("the server did not take the connection");
    return connect_on_worker(*server_, *worker, others);
  }
};

TEST_F(Waiting, BodyArrivingInPiecesIsDroppedAndTheConnectionStays) {
  Client c = connect();
  c.send_all("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n");
  for (const char* piece : {"01234", "567"}) {
    std::this_thread::sleep_for(50ms);
    c.send_all(piece);
  }
  // A request on the same worker, sent after the pieces, is answered once the
  // worker has seen them: an answer to the unfinished one would be there first.
  std::vector<Client> elsewhere;
  Client sentinel = connect_beside(c, elsewhere);
  sentinel.send_all("GET /s HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(mask_date(sentinel.read_response().raw), kNotFound);
  EXPECT_EQ(c.read_some(0ms), "") << "answered before the body was complete";
  c.send_all("89GET /y HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(mask_date(c.read_response().raw), kNotFound);
  EXPECT_EQ(mask_date(c.read_response().raw), kNotFound);
  // Still open: a further request is answered.
  c.send_all("GET /z HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(mask_date(c.read_response().raw), kNotFound);
}

TEST_F(Waiting, ExpectationIsAnsweredBeforeTheBodyIsRead) {
  Client c = connect();
  c.send_all("OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.read_some(30s), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send_all("hello");
  EXPECT_EQ(mask_date(c.read_response().raw),
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n");
  // Still open: a further request is answered.
  c.send_all("GET /z HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(mask_date(c.read_response().raw), kNotFound);
}

TEST_F(Waiting, SlowReaderGetsTheWholePageWhileOthersAreServed) {
  // Enough pipelined page requests to fill both sockets' buffers.
  Client slow = connect();
  // Others on the slow one's worker.
  std::vector<Client> elsewhere;
  std::vector<Client> others;
  for (int i = 0; i < 2; ++i) others.push_back(connect_beside(slow, elsewhere));
  const int kRequests = 400;
  std::string requests;
  for (int i = 0; i < kRequests; ++i) requests += "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  slow.send_all(requests);
  std::this_thread::sleep_for(200ms);

  for (Client& other : others) {
    other.send_all("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(mask_date(other.read_response(30s).raw), kNotFound);
  }

  for (int i = 0; i < kRequests; ++i) {
    Response r = slow.read_response(30s);
    ASSERT_EQ(r.status, 200) << "answer " << i;
    ASSERT_EQ(r.body, page_text()) << "answer " << i;
  }
}

// The same requests sent with the connection, before the server has taken it:
// its first run answers until the sockets' buffers are full, so the first time
// it waits, it waits for room to write, never having waited to read.
TEST_F(Waiting, RequestsThatComeWithTheConnectionAreAnsweredWhenTheirReaderIsSlow) {
  const int kRequests = 600;
  std::string requests;
  for (int i = 0; i < kRequests; ++i) requests += "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  Client slow = Client::connect(server_->port);
  slow.send_all(requests);
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < kRequests; ++i) {
    Response r = slow.read_response(10s);
    ASSERT_EQ(r.status, 200) << "answer " << i;
    ASSERT_EQ(r.body, page_text()) << "answer " << i;
  }
}

// When the kernel queued what a read takes (its last segment's arrival), in
// microseconds of the real-time clock: on loopback, the moment the server sent it.
// Needs SO_TIMESTAMP on the socket (which qemu-user passes on, unlike its
// nanosecond form). 0 when the read gives no time stamp.
ssize_t receive_stamped(int fd, char* into, std::size_t room, std::int64_t& stamp) {
  iovec part{into, room};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timeval))];
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &message, 0);
  stamp = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMP) continue;
    timeval when{};
    std::memcpy(&when, CMSG_DATA(c), sizeof when);
    stamp = std::int64_t{when.tv_sec} * 1'000'000 + when.tv_usec;
  }
  return n;
}

std::int64_t real_time_us() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return std::int64_t{now.tv_sec} * 1'000'000 + now.tv_nsec / 1000;
}

TEST_F(Waiting, PipelinedFloodHoldsUpNoOtherConnection) {
  // One client keeps short requests coming faster than they are answered, and
  // reads every answer as soon as it comes, so its connection never has to wait.
  constexpr std::size_t kRequests = 200000;
  const std::string request = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::size_t answer_size =
      kNotFound.size() - std::string_view("<date>").size() + http::kHttpDateLength;
  Client flood = connect();
  // The fresh connections, idle until their turn, on the flood's worker.
  constexpr std::size_t kFresh = 10;
  std::vector<Client> elsewhere;
  std::vector<Client> fresh;
  for (std::size_t i = 0; i < kFresh; ++i) fresh.push_back(connect_beside(flood, elsewhere));
  // What the server sent is told apart by when the kernel received it, not by
  // when a thread of this test got round to reading it: on a busy machine a
  // thread may wait for a CPU while the others read on.
  const int on = 1;
  ASSERT_EQ(::setsockopt(flood.fd(), SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on), 0);
  for (Client& c : fresh)
    ASSERT_EQ(::setsockopt(c.fd(), SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on), 0);
  // Plain blocking reads and writes from two threads of this test.
  ::fcntl(flood.fd(), F_SETFL, ::fcntl(flood.fd(), F_GETFL) & ~O_NONBLOCK);
  std::atomic<std::size_t> answered{0};
  // The flood's answers as they arrived: when, and how many bytes by then. Small
  // reads, so that each time stamp stands for a few answers only.
  struct Arrival {
    std::int64_t stamp;
    std::size_t total;
  };
  std::vector<Arrival> arrivals;
  std::jthread writer([&] {
    std::string batch;
    for (int i = 0; i < 1000; ++i) batch += request;
    for (std::size_t sent = 0; sent < kRequests; sent += 1000) {
      std::string_view left = batch;
      while (!left.empty()) {
        const ssize_t n = ::send(flood.fd(), left.data(), left.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        left.remove_prefix(static_cast<std::size_t>(n));
      }
    }
  });
  std::jthread reader([&] {
    char bytes[2048];
    std::size_t total = 0;
    while (total < kRequests * answer_size) {
      std::int64_t stamp = 0;
      const ssize_t n = receive_stamped(flood.fd(), bytes, sizeof bytes, stamp);
      if (n <= 0) return;
      total += static_cast<std::size_t>(n);
      arrivals.push_back({stamp, total});
      answered = total / answer_size;
    }
  });
  // Ends the flood early, should the test fail half-way: both threads then end.
  struct StopFlood {
    int fd;
    ~StopFlood() { ::shutdown(fd, SHUT_RDWR); }
  } stop_flood{flood.fd()};
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (answered < 1000 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_GE(answered.load(), 1000U) << "the flood was not answered";

  // Fresh requests meanwhile, one at a time, each on a connection of its own
  // that shares the flood's worker. What a fresh request waits for is counted
  // in flood answers: those the server sent between the fresh request's
  // arrival and its answer. The flood may finish a turn (at most 64 answers);
  // a flood that kept its worker would go on for thousands.
  struct Window {
    std::int64_t sent;
    std::int64_t answered;
  };
  std::vector<Window> windows;
  for (std::size_t i = 0; i < kFresh && answered < kRequests * 3 / 4; ++i) {
    Client& other = fresh[i];
    const std::int64_t sent = real_time_us();  // on loopback, the request is there once sent
    other.send_all("GET /y HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string answer;
    std::int64_t stamp = 0;
    while (answer.size() < answer_size) {
      pollfd ready{other.fd(), POLLIN, 0};
      ASSERT_EQ(::poll(&ready, 1, 30'000), 1) << "no answer to a fresh request";
      char bytes[1024];
      const ssize_t n = receive_stamped(other.fd(), bytes, sizeof bytes, stamp);
      ASSERT_GT(n, 0) << "the fresh connection ended";
      answer.append(bytes, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(mask_date(answer), kNotFound);
    ASSERT_NE(stamp, 0) << "the kernel gave no time stamp";
    windows.push_back({sent, stamp});
  }
  writer.join();
  reader.join();
  EXPECT_EQ(answered.load(), kRequests);
  ASSERT_EQ(windows.size(), kFresh) << "the flood was over too soon to see";
  std::vector<std::size_t> waited;
  for (const Window& w : windows) {
    std::size_t before = 0, by_answer = 0;
    for (const Arrival& a : arrivals) {
      if (a.stamp <= w.sent) before = a.total;
      if (a.stamp <= w.answered) by_answer = a.total;
    }
    waited.push_back((by_answer - before) / answer_size);
  }
  std::sort(waited.begin(), waited.end());
  std::string seen;
  for (std::size_t w : waited) seen += std::to_string(w) + " ";
  // A fresh request waits for the rest of the flood's turn. On a busy machine
  // the kernel may be late handing one or two of them to the server: the
  // window starts when the request was sent, not when the server could see it.
  EXPECT_LT(waited[waited.size() - 3], 1000U)
      << "flood answers while fresh requests waited: " << seen;
}

// One whole answer read with plain reads, and when the kernel received its last
// segment (receive_stamped), in microseconds.
std::int64_t read_stamped_response(Client& c, std::string& raw) {
  std::int64_t stamp = 0;
  char bytes[4096];
  while (true) {
    const std::size_t head = raw.find("\r\n\r\n");
    if (head != std::string::npos) {
      const std::size_t length_at = raw.find("Content-Length: ");
      const std::size_t length =
          length_at < head ? std::stoul(raw.substr(length_at + 16)) : std::size_t{0};
      if (raw.size() >= head + 4 + length) return stamp;
    }
    pollfd ready{c.fd(), POLLIN, 0};
    if (::poll(&ready, 1, 30'000) != 1) throw std::runtime_error("no answer: " + raw);
    const ssize_t n = receive_stamped(c.fd(), bytes, sizeof bytes, stamp);
    if (n <= 0) throw std::runtime_error("closed before the answer was whole: " + raw);
    raw.append(bytes, static_cast<std::size_t>(n));
  }
}

TEST_F(Waiting, CloseDelayHoldsUpNoOtherConnection) {
  // Connections refused with a delay before they close (at least 300 ms), each
  // with another connection on its worker, whose request comes right behind
  // the refused one: it is answered well within the delay, by the kernel's
  // clock, however late this test's threads read.
  const int on = 1;
  std::vector<Client> elsewhere;
  for (int i = 0; i < 4; ++i) {
    Client waiting = connect();
    Client beside = connect_beside(waiting, elsewhere);
    for (const Client* c : {&waiting, &beside})
      ASSERT_EQ(::setsockopt(c->fd(), SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on), 0);
    waiting.try_send_all("OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 4097\r\n\r\n" +
                         std::string(4097, 'o'));
    beside.send_all("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string refused;
    std::string answer;
    const std::int64_t refused_at = read_stamped_response(waiting, refused);
    const std::int64_t answered_at = read_stamped_response(beside, answer);
    EXPECT_NE(refused.find("\r\nConnection: close\r\n"), std::string::npos) << refused;
    EXPECT_EQ(mask_date(answer), kNotFound);
    ASSERT_NE(refused_at, 0);
    ASSERT_NE(answered_at, 0);
    EXPECT_LT(answered_at - refused_at, 300'000) << "microseconds after the refusal";
    // And the refused connection ends with its delay, reset for what it sent.
    waiting.try_send_all("x");
    Client::CloseObservation seen = waiting.observe_close(30s);
    EXPECT_TRUE(seen.reset);
  }
}

}  // namespace
}  // namespace jotpane::test
