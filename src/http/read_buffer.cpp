#include "http/read_buffer.h"

#include <cstring>

namespace jotpane::http {

Received ReadBuffer::receive(ByteSource& source) {
  const std::size_t n = source.read(data_ + used_, capacity_ - used_);
  if (n == ByteSource::kNothingYet) return Received::nothing_yet;
  if (n == ByteSource::kTurnOver) return Received::turn_over;
  if (n == 0) return Received::end;
  used_ += n;
  return Received::bytes;
}

void ReadBuffer::grow(std::size_t capacity) {
  auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
  std::memcpy(bigger.get(), data_, used_);
  heap_ = std::move(bigger);
  data_ = heap_.get();
  capacity_ = capacity;
}

void ReadBuffer::remove_prefix(std::size_t count) noexcept {
  const std::size_t rest = used_ - count;
  if (heap_ && rest <= kInline) {
    std::memcpy(inline_, data_ + count, rest);
    heap_.reset();
    data_ = inline_;
    capacity_ = kInline;
  } else if (count > 0) {
    std::memmove(data_, data_ + count, rest);
  }
  used_ = rest;
}

}  // namespace jotpane::http
