/*
 * Keeps a connection's received bytes at the front of one piece of memory, a pool block or a heap
 * allocation, with lent_ telling release() where it goes back.
 */
#include "http/read_buffer.h"

#include <cstring>
#include <new>

namespace jotpane::http {

Received ReadBuffer::receive(ByteSource& source) {
  if (data_ == nullptr) {
    data_ = pool_.take();
    capacity_ = kBlock;
    lent_ = true;
  }
  const std::size_t n = source.read(data_ + used_, capacity_ - used_);
  // The special values must be caught before n is added, since as counts they are huge.
  if (n == ByteSource::kNothingYet || n == ByteSource::kTurnOver || n == 0) {
    // Nothing to keep while the connection waits.
    if (used_ == 0) release();
    if (n == ByteSource::kNothingYet) return Received::nothing_yet;
    if (n == ByteSource::kTurnOver) return Received::turn_over;
    return Received::end;
  }
  used_ += n;
  return Received::bytes;
}

void ReadBuffer::grow(std::size_t capacity) {
  // Allocated before the old memory goes, so a throw leaves the buffer as it was; capacity must be
  // at least used_.
  auto* bigger = static_cast<char*>(::operator new(capacity));
  if (used_ > 0) std::memcpy(bigger, data_, used_);
  release();
  data_ = bigger;
  capacity_ = capacity;
}

void ReadBuffer::remove_prefix(std::size_t count) {
  // count must not exceed used_, or the subtraction wraps.
  const std::size_t rest = used_ - count;
  if (rest == 0) {
    release();
  } else if (!lent_ && rest <= kBlock) {
    char* block = pool_.take();
    std::memcpy(block, data_ + count, rest);
    release();
    data_ = block;
    capacity_ = kBlock;
    lent_ = true;
  } else if (count > 0) {
    std::memmove(data_, data_ + count, rest);
  }
  used_ = rest;
}

// Leaves used_ alone, since grow() keeps its count across the move.
void ReadBuffer::release() noexcept {
  if (data_ == nullptr) return;
  if (lent_) pool_.give_back(data_);
  else ::operator delete(data_);
  data_ = nullptr;
  capacity_ = 0;
  lent_ = false;
}

}  // namespace jotpane::http
