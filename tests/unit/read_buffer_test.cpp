// The read buffer borrows its memory from the worker's pool while it reads or
// holds bytes, and gives it back as soon as it holds none.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "http/read_buffer.h"
#include "runtime/block_pool.h"

namespace jotpane::http {
namespace {

using runtime::BlockPool;

// Hands out the next of its reads on each call: bytes, or one of
// ByteSource's answers (kNothingYet, kTurnOver, 0 for the end). Bytes longer
// than the room are cut, the rest kept for the next call.
struct ScriptedSource : ByteSource {
  struct Read {
    std::string bytes;
    std::size_t answer = 0;  // when bytes is empty
  };
  std::vector<Read> reads;
  std::size_t next = 0;
  std::size_t read(char* into, std::size_t room) override {
    if (next == reads.size()) return kNothingYet;
    Read& r = reads[next];
    if (r.bytes.empty()) {
      ++next;
      return r.answer;
    }
    const std::size_t n = r.bytes.size() < room ? r.bytes.size() : room;
    r.bytes.copy(into, n);
    r.bytes.erase(0, n);
    if (r.bytes.empty()) ++next;
    return n;
  }
};

ScriptedSource::Read bytes(std::string b) { return {std::move(b), 0}; }
ScriptedSource::Read answer(std::size_t a) { return {"", a}; }

std::string held(ReadBuffer& buffer) { return std::string(buffer.view(buffer.size())); }

TEST(ReadBuffer, BorrowsABlockForItsFirstReadOnly) {
  BlockPool pool;
  ReadBuffer buffer(pool);
  EXPECT_FALSE(buffer.holds_memory());
  EXPECT_EQ(buffer.capacity(), BlockPool::kBlockSize) << "what the next read may bring";
  ScriptedSource source;
  source.reads = {bytes("GET / HTTP/1.1\r\n"), bytes("Host: a\r\n")};
  ASSERT_EQ(buffer.receive(source), Received::bytes);
  EXPECT_TRUE(buffer.holds_memory());
  EXPECT_EQ(pool.lent(), 1u);
  ASSERT_EQ(buffer.receive(source), Received::bytes);
  EXPECT_EQ(pool.lent(), 1u) << "a second block for the same buffer";
  EXPECT_EQ(held(buffer), "GET / HTTP/1.1\r\nHost: a\r\n");
}

// Waiting with nothing read, or ending so, it holds nothing; with bytes, it
// keeps them, block and all, however the read ends.
TEST(ReadBuffer, AReadThatBringsNothingGivesBackOnlyAnEmptyBuffersBlock) {
  struct Case {
    const char* what;
    std::size_t answer;
    Received received;
  };
  for (const Case& c : {Case{"nothing yet", ByteSource::kNothingYet, Received::nothing_yet},
                        Case{"turn over", ByteSource::kTurnOver, Received::turn_over},
                        Case{"end", 0, Received::end}}) {
    SCOPED_TRACE(c.what);
    BlockPool pool;
    ReadBuffer empty(pool);
    ScriptedSource nothing;
    nothing.reads = {answer(c.answer)};
    EXPECT_EQ(empty.receive(nothing), c.received);
    EXPECT_FALSE(empty.holds_memory());
    EXPECT_EQ(pool.lent(), 0u);
    EXPECT_EQ(pool.kept(), 1u) << "the block goes back to the pool, for the next read";

    ReadBuffer partial(pool);
    ScriptedSource some;
    some.reads = {bytes("POST / HTTP/1.1\r\nContent-Le"), answer(c.answer)};
    ASSERT_EQ(partial.receive(some), Received::bytes);
    EXPECT_EQ(partial.receive(some), c.received);
    EXPECT_TRUE(partial.holds_memory());
    EXPECT_EQ(pool.lent(), 1u);
    EXPECT_EQ(held(partial), "POST / HTTP/1.1\r\nContent-Le");
  }
}

// A head that comes in pieces, with waits between them, is kept whole; so are
// the head and the unread part of a body read over consumed body bytes.
TEST(ReadBuffer, KeepsWhatItHoldsAcrossWaits) {
  BlockPool pool;
  ReadBuffer buffer(pool);
  ScriptedSource source;
  const std::string head = "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 6\r\n\r\n";
  source.reads = {bytes(head.substr(0, 10)),
                  answer(ByteSource::kNothingYet),
                  bytes(head.substr(10)),
                  answer(ByteSource::kTurnOver),
                  bytes("abc"),
                  answer(ByteSource::kNothingYet),
                  bytes("def")};
  while (buffer.size() < head.size()) {
    const Received got = buffer.receive(source);
    ASSERT_NE(got, Received::end);
    EXPECT_EQ(pool.lent(), 1u);
  }
  EXPECT_EQ(held(buffer), head);
  ASSERT_EQ(buffer.receive(source), Received::turn_over);
  ASSERT_EQ(buffer.receive(source), Received::bytes);
  buffer.truncate(head.size());  // "abc" consumed, as the body reader does
  ASSERT_EQ(buffer.receive(source), Received::nothing_yet);
  EXPECT_EQ(pool.lent(), 1u);
  ASSERT_EQ(buffer.receive(source), Received::bytes);
  EXPECT_EQ(held(buffer), head + "def");
}

// Served requests leave the buffer: what follows them stays, on the same
// block; nothing left, the block goes back.
TEST(ReadBuffer, GivesItsBlockBackOnceEveryByteIsRemoved) {
  BlockPool pool;
  ReadBuffer buffer(pool);
  ScriptedSource source;
  const std::string first = "GET /a HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string second = "GET /b HTTP/1.1\r\nHost: a\r\n\r\n";
  source.reads = {bytes(first + second + "GET /c HT")};
  ASSERT_EQ(buffer.receive(source), Received::bytes);
  buffer.remove_prefix(first.size());
  EXPECT_EQ(held(buffer), second + "GET /c HT");
  buffer.remove_prefix(second.size());
  EXPECT_EQ(held(buffer), "GET /c HT");
  EXPECT_EQ(pool.lent(), 1u);
  buffer.remove_prefix(buffer.size());
  EXPECT_FALSE(buffer.holds_memory());
  EXPECT_EQ(pool.lent(), 0u);
  EXPECT_EQ(buffer.size(), 0u);
}

// A head larger than a block moves to the heap, handing the block back; once
// the rest after it fits a block again, it moves back onto one.
TEST(ReadBuffer, AHeadLargerThanABlockGrowsOntoTheHeapAndComesBack) {
  BlockPool pool;
  ReadBuffer buffer(pool);
  ScriptedSource source;
  const std::string large =
      "GET / HTTP/1.1\r\nX-Long: " + std::string(2 * BlockPool::kBlockSize, 'l') + "\r\n\r\n";
  const std::string next = "GET / HTTP/1.1\r\nHo";
  source.reads = {bytes(large + next)};
  ASSERT_EQ(buffer.receive(source), Received::bytes);
  ASSERT_EQ(buffer.size(), BlockPool::kBlockSize);
  buffer.grow(4 * BlockPool::kBlockSize);
  EXPECT_EQ(pool.lent(), 0u);
  EXPECT_EQ(buffer.capacity(), 4 * BlockPool::kBlockSize);
  ASSERT_EQ(buffer.receive(source), Received::bytes);
  EXPECT_EQ(held(buffer), large + next);
  buffer.remove_prefix(large.size());
  EXPECT_EQ(pool.lent(), 1u);
  EXPECT_EQ(buffer.capacity(), BlockPool::kBlockSize);
  EXPECT_EQ(held(buffer), next);
  buffer.clear();
  EXPECT_EQ(pool.lent(), 0u);
  EXPECT_FALSE(buffer.holds_memory());
}

TEST(ReadBuffer, GivesItsBlockBackWhenDestroyed) {
  BlockPool pool;
  {
    ReadBuffer buffer(pool);
    ScriptedSource source;
    source.reads = {bytes("GET")};
    ASSERT_EQ(buffer.receive(source), Received::bytes);
    EXPECT_EQ(pool.lent(), 1u);
  }
  EXPECT_EQ(pool.lent(), 0u);
  EXPECT_EQ(pool.kept(), 1u);
}

// Blocks given back are lent again, most recent first; beyond the bound they
// go back to the heap.
TEST(BlockPool, ReusesWhatItKeepsUpToItsBound) {
  BlockPool pool;
  std::vector<char*> blocks;
  for (std::size_t i = 0; i < BlockPool::kKeep + 3; ++i) blocks.push_back(pool.take());
  EXPECT_EQ(pool.lent(), BlockPool::kKeep + 3);
  EXPECT_EQ(pool.kept(), 0u);
  for (char* block : blocks) pool.give_back(block);
  EXPECT_EQ(pool.lent(), 0u);
  EXPECT_EQ(pool.kept(), BlockPool::kKeep);
  // The last kept is the first lent again.
  char* again = pool.take();
  EXPECT_EQ(again, blocks[BlockPool::kKeep - 1]);
  EXPECT_EQ(pool.kept(), BlockPool::kKeep - 1);
  again[0] = 'x';
  again[BlockPool::kBlockSize - 1] = 'x';  // the whole block is there
  pool.give_back(again);
}

}  // namespace
}  // namespace jotpane::http
