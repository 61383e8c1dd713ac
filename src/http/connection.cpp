#include "http/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "http/chunked.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"

namespace jotpane::http {
namespace {

// Most request heads fit in this much; a larger one moves the buffer to the
// heap for as long as it needs it. Kept small because the stack pages a
// connection's thread has touched stay with it while it idles.
constexpr std::size_t kInlineBuffer = 1024;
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

// The connection's read buffer. The bytes of the request being served start at
// offset 0; bytes after them (a body, pipelined requests) follow.
class ReadBuffer {
 public:
  char* data() noexcept { return data_; }
  std::size_t size() const noexcept { return used_; }
  std::size_t capacity() const noexcept { return capacity_; }
  std::string_view view(std::size_t limit) const noexcept {
    return {data_, used_ < limit ? used_ : limit};
  }

  // Reads what the socket has, at most the free space. False at the end of
  // the stream or on an error.
  bool receive(int fd) noexcept {
    while (true) {
      ssize_t n = ::recv(fd, data_ + used_, capacity_ - used_, 0);
      if (n > 0) {
        used_ += static_cast<std::size_t>(n);
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }

  void grow(std::size_t capacity) {
    auto bigger = std::make_unique<char[]>(capacity);
    std::memcpy(bigger.get(), data_, used_);
    heap_ = std::move(bigger);
    data_ = heap_.get();
    capacity_ = capacity;
  }

  // Drops the bytes before `from`; goes back to the inline space when the rest fits.
  void discard_before(std::size_t from) noexcept {
    std::size_t rest = used_ - from;
    if (heap_ && rest <= kInlineBuffer) {
      std::memcpy(inline_, data_ + from, rest);
      heap_.reset();
      data_ = inline_;
      capacity_ = kInlineBuffer;
    } else if (from > 0) {
      std::memmove(data_, data_ + from, rest);
    }
    used_ = rest;
  }

  // Forgets received bytes from `from` on (already consumed body bytes).
  void truncate(std::size_t from) noexcept { used_ = from; }

 private:
  char inline_[kInlineBuffer];
  std::unique_ptr<char[]> heap_;
  char* data_ = inline_;
  std::size_t capacity_ = kInlineBuffer;
  std::size_t used_ = 0;
};

// The body of the request being answered: the bytes after its head, partly in
// the buffer, the rest still on the socket.
class ConnectionBody final : public RequestBody {
 public:
  ConnectionBody(int fd, ReadBuffer& buffer, SocketOutput& out, const RequestHead& head,
                 std::size_t start) noexcept
      : fd_(fd),
        buffer_(buffer),
        out_(out),
        declared_(head.has_body()),
        chunked_(head.framing == BodyFraming::chunked),
        wants_continue_(head.at_least_http11() && has_token(head.expect, "100-continue")),
        left_(head.content_length),
        start_(start),
        position_(start) {}

  bool pending() const override { return declared_ && !done_ && !failed_; }

  // Where the bytes after the body begin in the buffer.
  std::size_t end() const noexcept { return position_; }

  Drain discard(std::uint64_t max_length, std::uint64_t max_chunked) override {
    if (!pending()) return failed_ ? Drain::failed : Drain::done;
    if (!chunked_ && left_ > max_length) return Drain::too_large;
    if (wants_continue_) {
      // The client holds the body back until it hears this.
      wants_continue_ = false;
      if (!out_.send("HTTP/1.1 100 Continue\r\n\r\n")) return fail();
    }
    while (true) {
      std::size_t available = buffer_.size() - position_;
      if (chunked_) {
        std::size_t used = 0;
        auto status = decoder_.feed({buffer_.data() + position_, available}, used);
        position_ += used;
        if (status == ChunkedDecoder::Status::malformed) return fail();
        if (decoder_.data_bytes() > max_chunked) return Drain::too_large;
        if (status == ChunkedDecoder::Status::done) break;
      } else {
        std::uint64_t take = left_ < available ? left_ : available;
        position_ += take;
        left_ -= take;
        if (left_ == 0) break;
      }
      // Everything buffered is used up: read on, over the consumed bytes.
      buffer_.truncate(start_);
      position_ = start_;
      if (!buffer_.receive(fd_)) return fail();
    }
    done_ = true;
    return Drain::done;
  }

 private:
  Drain fail() noexcept {
    failed_ = true;
    return Drain::failed;
  }

  int fd_;
  ReadBuffer& buffer_;
  SocketOutput& out_;
  bool declared_;
  bool chunked_;
  bool wants_continue_;
  bool done_ = false;
  bool failed_ = false;
  std::uint64_t left_;
  ChunkedDecoder decoder_;
  std::size_t start_;
  std::size_t position_;
};

void close_after_delay(int fd) {
  ::shutdown(fd, SHUT_WR);
  std::this_thread::sleep_for(kCloseDelay);
  ::close(fd);
}

}  // namespace

void serve_connection(int fd, const Router& router) {
  ReadBuffer buffer;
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
      if (!buffer.receive(fd)) {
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
    if (parser.head(buffer.view(kHeadLimit)).has_body() &&
        buffer.capacity() - head_length < kBodyRoom)
      buffer.grow(head_length + kBodyRoom);
    const RequestHead head = parser.head(buffer.view(kHeadLimit));

    ConnectionBody body(fd, buffer, out, head, head_length);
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
