#pragma once
// Memory a worker lends its connections while they read: blocks of one fixed
// size, taken when bytes are to be read and given back once the connection
// holds none, so that a connection waiting for its next request holds no
// buffer. One pool per worker, touched only on the worker's thread (or once
// its loop has ended), so it needs no lock.
//
// Given-back blocks are kept on a free list, at most kKeep of them; the pool
// takes from the heap when the list is empty, and returns a block beyond the
// bound to it. A connection keeps its block across a wait only while a request
// of it is partly read, so a busy worker lends few at once: the one it is
// reading into, and those of the requests that arrive in pieces.
#include <cstddef>
#include <cstring>
#include <new>

namespace jotpane::runtime {

class BlockPool {
 public:
  // A page: a browser's request head, or a few KiB of a body per read.
  static constexpr std::size_t kBlockSize = 4096;
  // Blocks kept for reuse: enough for a burst of requests arriving in pieces
  // at once to give theirs back and take them again without the heap; at most
  // 64 KiB a worker holds for nobody.
  static constexpr std::size_t kKeep = 16;

  BlockPool() = default;
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool() {
    while (free_ != nullptr) ::operator delete(pop());
  }

  // A block of kBlockSize bytes, its contents undefined. Throws std::bad_alloc
  // when the heap has no room for a new one.
  char* take() {
    char* block = free_ != nullptr ? pop() : static_cast<char*>(::operator new(kBlockSize));
    ++lent_;
    return block;
  }
  // Takes back a block from take().
  void give_back(char* block) noexcept {
    --lent_;
    if (kept_ == kKeep) {
      ::operator delete(block);
      return;
    }
    // A free block holds the address of the next.
    std::memcpy(block, &free_, sizeof free_);
    free_ = block;
    ++kept_;
  }

  // Blocks taken and not given back.
  std::size_t lent() const noexcept { return lent_; }
  // Blocks kept for reuse.
  std::size_t kept() const noexcept { return kept_; }

 private:
  char* pop() noexcept {
    char* block = free_;
    std::memcpy(&free_, block, sizeof free_);
    --kept_;
    return block;
  }

  char* free_ = nullptr;
  std::size_t kept_ = 0;
  std::size_t lent_ = 0;
};

}  // namespace jotpane::runtime
