#include "http/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "http/body_reader.h"
#include "http/refusals.h"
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
// The most parts one send takes: the response writer gathers fewer.
constexpr int kMaxSendParts = 16;
static_assert(Response::kMaxParts <= kMaxSendParts);

// Reads from the socket without waiting: when nothing has arrived it says so,
// and the connection parks until the worker sees bytes.
class SocketSource final : public ByteSource {
 public:
  explicit SocketSource(Socket& socket) : socket_(socket) {}

  std::size_t read(char* into, std::size_t room) override {
    if (!socket_.readable && !socket_.peer_closed) return kNothingYet;
    while (true) {
      const ssize_t n = ::recv(socket_.fd, into, room, 0);
      if (n > 0) {
        // A short read emptied the socket; new bytes bring a new event.
        if (static_cast<std::size_t>(n) < room) socket_.readable = false;
        return static_cast<std::size_t>(n);
      }
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
      socket_.readable = false;
      if (socket_.peer_closed) return 0;
      return kNothingYet;
    }
  }

 private:
  Socket& socket_;
};

// Writes to the socket without waiting. What the socket cannot take at once
// is copied and kept, in order, until flush_blocked() has sent it; the answer's own
// buffers are then free to be reused.
class SocketOutput final : public Output {
 public:
  explicit SocketOutput(Socket& socket) : socket_(socket) {}

  bool send(const iovec* parts, int count) override {
    if (broken_ || count > kMaxSendParts) return false;
    iovec local[kMaxSendParts];
    std::memcpy(local, parts, sizeof(iovec) * static_cast<std::size_t>(count));
    iovec* iov = local;
    if (kept_sent_ == kept_.size() && !send_some(iov, count)) return false;
    for (int i = 0; i < count; ++i)
      kept_.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    return true;
  }

  bool send(std::string_view bytes) {
    iovec part{const_cast<char*>(bytes.data()), bytes.size()};
    return send(&part, 1);
  }

  // Sends what is kept while the socket takes it. True when bytes remain
  // because the socket is full: wait until it is writable, then call again.
  bool flush_blocked() {
    if (broken_ || kept_sent_ == kept_.size()) return false;
    iovec part{kept_.data() + kept_sent_, kept_.size() - kept_sent_};
    iovec* iov = &part;
    int count = 1;
    if (!send_some(iov, count)) return false;
    if (count > 0) {
      kept_sent_ = kept_.size() - iov->iov_len;
      return true;
    }
    kept_.clear();
    kept_.shrink_to_fit();  // an idle connection keeps nothing
    kept_sent_ = 0;
    return false;
  }

  // The peer is gone: nothing more can be sent.
  bool broken() const noexcept { return broken_; }

 private:
  // Sends what the socket takes, advancing `iov` and `count` past it.
  bool send_some(iovec*& iov, int& count) {
    while (count > 0 && socket_.writable) {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<std::size_t>(count);
      const ssize_t n = ::sendmsg(socket_.fd, &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          socket_.writable = false;
          break;
        }
        broken_ = true;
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

  Socket& socket_;
  bool broken_ = false;
  std::string kept_;
  std::size_t kept_sent_ = 0;
};

// Builds and sends (or keeps) the answer to one request, on the worker's
// stack, so a parked connection's frame does not hold it.
Persistence answer(const Router& router, const RequestHead& head, BodyReader& body, Output& out) {
  Response response(head, out, body);
  router.serve(head, body, response);
  response.finish();
  return response.persistence();
}

// The connection's own thread of execution. `self` is filled in by the
// coroutine's promise, which holds the socket.
ConnectionTask serve(Socket* self, const Router& router) {
  Socket& socket = *self;
  SocketSource source(socket);
  SocketOutput out(socket);
  ReadBuffer buffer;
  HeadParser parser;

  while (true) {
    // Read until the head is complete, refused, or over the limit.
    parser.reset();
    HeadParser::Status status;
    bool too_large = false;
    while ((status = parser.parse(buffer.view(kHeadLimit))) == HeadParser::Status::incomplete) {
      if (buffer.size() >= kHeadLimit) {
        too_large = true;
        break;
      }
      if (buffer.size() == buffer.capacity())
        buffer.grow(buffer.capacity() * 4 < kHeadLimit ? buffer.capacity() * 4 : kHeadLimit);
      Received got;
      while ((got = buffer.receive(source)) == Received::nothing_yet) co_await Readable{socket};
      if (got == Received::end) co_return;  // gone before a whole request arrived: nobody to answer
    }
    if (too_large || status == HeadParser::Status::refused) {
      out.send(refusal_reply(too_large ? Refusal::head_too_large : parser.refusal()));
      while (out.flush_blocked()) co_await Writable{socket};
      if (too_large) {
        ::shutdown(socket.fd, SHUT_WR);
        co_await Sleep{socket, kCloseDelay};
      }
      co_return;
    }

    const std::size_t head_length = parser.head_length();
    RequestHead head = parser.head(buffer.view(kHeadLimit));
    if (head.has_body() && buffer.capacity() - head_length < kBodyRoom) {
      // Growing moves the bytes the head's views point into.
      buffer.grow(head_length + kBodyRoom);
      head = parser.head(buffer.view(kHeadLimit));
    }

    BodyReader body(source, buffer, out, head, head_length);
    Persistence next = answer(router, head, body, out);
    while (body.waiting()) {
      // The answer needs body bytes still on their way. A client that waits
      // for "100 Continue" must have it before it sends them.
      while (out.flush_blocked()) co_await Writable{socket};
      co_await Readable{socket};
      body.resume();
      next = answer(router, head, body, out);
    }
    while (out.flush_blocked()) co_await Writable{socket};
    if (out.broken()) co_return;

    if (next == Persistence::close_after_delay) {
      ::shutdown(socket.fd, SHUT_WR);
      co_await Sleep{socket, kCloseDelay};
      co_return;
    }
    if (next == Persistence::close) co_return;
    buffer.discard_before(body.end());
  }
}

}  // namespace

bool start_connection(int fd, Worker& worker, const Router& router) {
  Socket* socket = nullptr;
  ConnectionTask task = serve(socket, router);
  if (task.socket() == nullptr) {
    ::close(fd);
    return false;
  }
  task.socket()->fd = fd;
  if (!worker.adopt(*task.socket())) {
    task.socket()->coroutine.destroy();  // closes the descriptor
    return false;
  }
  return true;
}

}  // namespace jotpane::http
