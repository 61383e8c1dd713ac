#pragma once
// A connection's read buffer and where its bytes come from. Reading from a
// ByteSource, it works the same over a socket and over bytes a test hands it.
#include <cstddef>
#include <string_view>

#include "runtime/block_pool.h"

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
//
// It holds memory only while it holds bytes: a block lent by its worker's pool
// from the first read on, given back once every byte has been removed, or
// when a read brings none into an empty buffer. A connection waiting for its
// next request holds no buffer, and one whose head or body arrives in pieces
// keeps what it has read. A head larger than the block moves to the heap for
// as long as it needs it.
class ReadBuffer {
 public:
  explicit ReadBuffer(runtime::BlockPool& pool) noexcept : pool_(pool) {}
  ~ReadBuffer() { release(); }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  char* data() noexcept { return data_; }
  std::size_t size() const noexcept { return used_; }
  // The bytes it holds before it must grow: a block's when it holds no memory,
  // since the next read takes one.
  std::size_t capacity() const noexcept { return data_ != nullptr ? capacity_ : kBlock; }
  std::string_view view(std::size_t limit) const noexcept {
    return {data_, used_ < limit ? used_ : limit};
  }
  // Whether it holds memory: a lent block or its own.
  bool holds_memory() const noexcept { return data_ != nullptr; }

  // Reads what the source has, at most the free space, into a block taken
  // first if it holds none; an empty buffer gives its block back when nothing
  // came. Throws std::bad_alloc when no block can be had.
  Received receive(ByteSource& source);
  // Moves the bytes to the heap, with room for `capacity`.
  void grow(std::size_t capacity);
  // Removes the first `count` bytes (a request served), moving the rest to the
  // front: onto a block when the rest fits one, and none when nothing is left.
  // Throws std::bad_alloc when the rest leaves the heap and no block can be had.
  void remove_prefix(std::size_t count);
  // Forgets received bytes from `from` on (body bytes already consumed).
  void truncate(std::size_t from) noexcept { used_ = from; }
  // Forgets every byte and gives its memory back.
  void clear() noexcept {
    release();
    used_ = 0;
  }

 private:
  static constexpr std::size_t kBlock = runtime::BlockPool::kBlockSize;

  void release() noexcept;

  runtime::BlockPool& pool_;
  char* data_ = nullptr;  // a lent block, or its own from the heap
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  bool lent_ = false;  // data_ is the pool's
};

}  // namespace jotpane::http
