#pragma once
// A connection's read buffer and where its bytes come from. Reading from a
// ByteSource, it works the same over a socket and over bytes a test hands it.
#include <cstddef>
#include <memory>
#include <string_view>

namespace jotpane::http {

// Where received bytes come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Returned by read() when no bytes have arrived yet but more may come.
  static constexpr std::size_t kNothingYet = static_cast<std::size_t>(-1);
  // Returned by read() when the reader has had its share of the work for now:
  // bytes may be there, but others come first. Read again on the next turn.
  static constexpr std::size_t kTurnOver = static_cast<std::size_t>(-2);
  // Reads at most `room` bytes into `into`; 0 at the end of the stream or on
  // an error, kNothingYet when a source that never blocks has nothing now,
  // kTurnOver when one that shares its thread fairly must let others run.
  virtual std::size_t read(char* into, std::size_t room) = 0;
};

enum class Received { bytes, end, nothing_yet, turn_over };

// The bytes of the request being served start at offset 0; bytes after them
// (a body, pipelined requests) follow.
class ReadBuffer {
 public:
  // Most request heads fit in this much; a larger one moves the buffer to the
  // heap for as long as it needs it. Kept small because it is most of what an
  // idle connection holds.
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
  // Removes the first `count` bytes (a request served), moving the rest to the
  // front; goes back to the inline space when the rest fits.
  void remove_prefix(std::size_t count) noexcept;
  // Forgets received bytes from `from` on (body bytes already consumed).
  void truncate(std::size_t from) noexcept { used_ = from; }

 private:
  char inline_[kInline];
  std::unique_ptr<char[]> heap_;
  char* data_ = inline_;
  std::size_t capacity_ = kInline;
  std::size_t used_ = 0;
};

}  // namespace jotpane::http
