#pragma once
// The connection's read buffer, and the request body read through it: the
// bytes after a head, partly buffered, the rest still to come from the peer.
// Both read from a ByteSource, so they work the same over a socket and over
// bytes a test hands them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "http/chunked.h"
#include "http/request.h"
#include "http/response.h"

namespace jotpane::http {

// Where received bytes come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Returned by read() when no bytes have arrived yet but more may come.
  static constexpr std::size_t kNothingYet = static_cast<std::size_t>(-1);
  // Reads at most `room` bytes into `into`; 0 at the end of the stream or on
  // an error, kNothingYet when a source that never blocks has nothing now.
  virtual std::size_t read(char* into, std::size_t room) = 0;
};

enum class Received { bytes, end, nothing_yet };

// The bytes of the request being served start at offset 0; bytes after them
// (a body, pipelined requests) follow.
class ReadBuffer {
 public:
  // Most request heads fit in this much; a larger one moves the buffer to the
  // heap for as long as it needs it. Kept small because the stack pages a
  // connection's thread has touched stay with it while it idles.
  static constexpr std::size_t kInline = 1024;

  char* data() noexcept { return data_; }
  std::size_t size() const noexcept { return used_; }
  std::size_t capacity() const noexcept { return capacity_; }
  std::string_view view(std::size_t limit) const noexcept {
    return {data_, used_ < limit ? used_ : limit};
  }

  // Reads what the source has, at most the free space.
  Received receive(ByteSource& source);
  void grow(std::size_t capacity);
  // Drops the bytes before `from`; goes back to the inline space when the rest fits.
  void discard_before(std::size_t from) noexcept;
  // Forgets received bytes from `from` on (body bytes already consumed).
  void truncate(std::size_t from) noexcept { used_ = from; }

 private:
  char inline_[kInline];
  std::unique_ptr<char[]> heap_;
  char* data_ = inline_;
  std::size_t capacity_ = kInline;
  std::size_t used_ = 0;
};

class BodyReader final : public RequestBody {
 public:
  // `start` is where the body begins in `buffer` (the head's length). `out`
  // takes the interim "100 Continue" a client may wait for.
  BodyReader(ByteSource& source, ReadBuffer& buffer, Output& out, const RequestHead& head,
             std::size_t start) noexcept;

  bool pending() const override { return declared_ && !done_ && !failed_; }
  // Drops what has arrived of the body; from a source that never blocks, it
  // gives waiting until the rest arrives, and is called again then.
  Drain discard(std::uint64_t max_length, std::uint64_t max_chunked) override;
  bool waiting() const override { return waiting_; }
  // Forgets the last wait, before the request is answered afresh.
  void resume() noexcept { waiting_ = false; }

  // Where the bytes after the body begin in the buffer.
  std::size_t end() const noexcept { return position_; }

 private:
  Drain fail() noexcept {
    failed_ = true;
    return Drain::failed;
  }

  ByteSource& source_;
  ReadBuffer& buffer_;
  Output& out_;
  bool declared_;
  bool chunked_;
  bool wants_continue_;
  bool done_ = false;
  bool failed_ = false;
  bool waiting_ = false;
  std::uint64_t left_;
  ChunkedDecoder decoder_;
  std::size_t start_;
  std::size_t position_;
};

}  // namespace jotpane::http
