#include "http/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "http/body_reader.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"

namespace jotpane::http {
namespace {

// Room kept after a head for reading the body that follows it.
constexpr std::size_t kBodyRoom = 1024;
// After a refusal that leaves bytes unread, the client gets this long to read
// the answer before the connection goes.
constexpr auto kCloseDelay = std::chrono::milliseconds(500);

class SocketOutput final : public Output {
 public:
  explicit SocketOutput(int fd) : fd_(fd) {}

  bool send(const iovec* parts, int count) override {
    constexpr int kMax = 16;
    if (count > kMax) return false;
    iovec local[kMax];
    std::memcpy(local, parts, sizeof(iovec) * static_cast<std::size_t>(count));
    iovec* iov = local;
    while (count > 0) {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<std::size_t>(count);
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      auto left = static_cast<std::size_t>(n);
      while (count > 0 && left >= iov->iov_len) {
        left -= iov->iov_len;
        ++iov;
        --count;
      }
      if (count > 0) {
        iov->iov_base = static_cast<char*>(iov->iov_base) + left;
        iov->iov_len -= left;
      }
    }
    return true;
  }

  bool send(std::string_view bytes) {
    iovec part{const_cast<char*>(bytes.data()), bytes.size()};
    return send(&part, 1);
  }

 private:
  int fd_;
};

// Reads from the connection's socket.
class SocketSource final : public ByteSource {
 public:
  explicit SocketSource(int fd) : fd_(fd) {}
  std::size_t read(char* into, std::size_t room) override {
    while (true) {
      ssize_t n = ::recv(fd_, into, room, 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return 0;
    }
  }

 private:
  int fd_;
};

void close_after_delay(int fd) {
  ::shutdown(fd, SHUT_WR);
  std::this_thread::sleep_for(kCloseDelay);
  ::close(fd);
}

}  // namespace

void serve_connection(int fd, const Router& router) {
  ReadBuffer buffer;
  SocketSource source(fd);
  SocketOutput out(fd);
  HeadParser parser;
  while (true) {
    // Read until the head is complete, refused, or over the limit.
    parser.reset();
    HeadParser::Status status;
    while ((status = parser.parse(buffer.view(kHeadLimit))) == HeadParser::Status::incomplete) {
      if (buffer.size() >= kHeadLimit) {
        out.send(fixed_reply(Refusal::head_too_large));
        close_after_delay(fd);
        return;
      }
      if (buffer.size() == buffer.capacity())
        buffer.grow(buffer.capacity() * 4 < kHeadLimit ? buffer.capacity() * 4 : kHeadLimit);
      if (!buffer.receive(source)) {
        ::close(fd);  // gone before a whole request arrived: nobody to answer
        return;
      }
    }
    if (status == HeadParser::Status::refused) {
      out.send(fixed_reply(parser.refusal()));
      ::close(fd);
      return;
    }

    const std::size_t head_length = parser.head_length();
    RequestHead head = parser.head(buffer.view(kHeadLimit));
    if (head.has_body() && buffer.capacity() - head_length < kBodyRoom) {
      // Growing moves the bytes the head's views point into.
      buffer.grow(head_length + kBodyRoom);
      head = parser.head(buffer.view(kHeadLimit));
    }

    BodyReader body(source, buffer, out, head, head_length);
    Response response(head, out, body);
    router.serve(head, body, response);
    response.finish();

    Persistence next = response.persistence();
    if (next == Persistence::keep && body.pending()) next = Persistence::close;
    if (next == Persistence::close_after_wait) {
      close_after_delay(fd);
      return;
    }
    if (next == Persistence::close) {
      ::close(fd);
      return;
    }
    buffer.discard_before(body.end());
  }
}

}  // namespace jotpane::http
