#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "http/body_reader.h"

namespace jotpane::http {
namespace {

// Hands out its bytes in pieces of a fixed size, as successive reads would.
// One that pauses says, before each piece, that nothing has arrived yet (as a
// socket that never blocks) or that the reader's turn is over.
struct PiecewiseSource : ByteSource {
  std::string bytes;
  std::size_t piece;
  std::size_t at = 0;
  std::size_t pause = 0;  // 0, kNothingYet or kTurnOver
  bool paused = false;
  std::size_t read(char* into, std::size_t room) override {
    if (pause != 0 && at < bytes.size()) {
      paused = !paused;
      if (paused) return pause;
    }
    std::size_t n = std::min({piece, room, bytes.size() - at});
    bytes.copy(into, n, at);
    at += n;
    return n;
  }
};

// A buffer holding `bytes` with `room` free after them, as the connection
// leaves it once a head is complete.
void hold(ReadBuffer& buffer, std::string_view bytes, std::size_t room) {
  buffer.grow(bytes.size() + room);
  bytes.copy(buffer.data(), bytes.size());
  buffer.truncate(bytes.size());
}

struct SentOutput : Output {
  std::string sent;
  bool send(const iovec* parts, int count) override {
    for (int i = 0; i < count; ++i)
      sent.append(static_cast<const char*>(parts[i].iov_base), parts[i].iov_len);
    return true;
  }
};

struct Case {
  const char* name;
  std::string head;
  std::string after_head;  // body, then whatever follows it on the connection
  Drain expected;
  std::string left_over;  // bytes expected after the body, for a drained one
};

class BodyReaderCases : public testing::TestWithParam<Case> {};

TEST_P(BodyReaderCases, DrainsWithinLimitsAndKeepsWhatFollows) {
  const Case& c = GetParam();
  for (std::size_t pause : {std::size_t{0}, ByteSource::kNothingYet, ByteSource::kTurnOver})
    for (std::size_t piece : {1, 7, 4096}) {
      HeadParser parser;
      ASSERT_EQ(parser.parse(c.head), HeadParser::Status::complete);
      const RequestHead head = parser.head(c.head);
      runtime::BlockPool pool;
      ReadBuffer buffer(pool);
      hold(buffer, c.head, 64);
      PiecewiseSource source;
      source.bytes = c.after_head;
      source.piece = piece;
      source.pause = pause;
      SentOutput out;
      BodyReader body(source, buffer, out, head, c.head.size());
      // Called again whenever it waits, as the connection does once bytes
      // arrive or on its next turn.
      Drain result;
      int waits = 0;
      while ((result = body.drain({10, 10})) == Drain::waiting) {
        EXPECT_TRUE(body.waiting());
        EXPECT_EQ(body.turn_over(), pause == ByteSource::kTurnOver);
        ++waits;
      }
      EXPECT_FALSE(body.waiting());
      EXPECT_FALSE(body.turn_over());
      EXPECT_EQ(result, c.expected) << "piece " << piece << ", pause " << pause;
      if (pause == 0) {
        EXPECT_EQ(waits, 0);
      }
      if (c.expected == Drain::done) {
        std::string rest(buffer.data() + body.end(), buffer.size() - body.end());
        rest += source.bytes.substr(source.at);
        EXPECT_EQ(rest, c.left_over) << "piece " << piece;
        EXPECT_FALSE(body.pending());
      }
      EXPECT_EQ(out.sent, "") << "no interim answer without an expectation";
    }
}

INSTANTIATE_TEST_SUITE_P(
    BodyReader, BodyReaderCases,
    testing::Values(
        Case{"length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n", "abcdeGET /",
             Drain::done, "GET /"},
        Case{"length_at_limit", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n",
             "0123456789NEXT", Drain::done, "NEXT"},
        Case{"length_over_limit", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\n",
             "01234567890", Drain::too_large, ""},
        Case{"length_cut_short", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\n\r\n", "0123",
             Drain::failed, ""},
        Case{"chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
             "4\r\nabcd\r\n6\r\nefghij\r\n0\r\n\r\nNEXT", Drain::done, "NEXT"},
        Case{"chunked_over_limit",
             "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
             "b\r\n0123456789a\r\n0\r\n\r\n", Drain::too_large, ""},
        Case{"chunked_broken", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
             "4\r\nabcdXX", Drain::failed, ""},
        Case{"chunked_cut_short",
             "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", "4\r\nab",
             Drain::failed, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BodyReader, AnswersAnExpectationOnceJustBeforeReading) {
  const std::string request =
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n";
  HeadParser parser;
  ASSERT_EQ(parser.parse(request), HeadParser::Status::complete);
  const RequestHead head = parser.head(request);
  runtime::BlockPool pool;
  ReadBuffer buffer(pool);
  hold(buffer, request, 1024);
  PiecewiseSource source;
  source.bytes = "xyz";
  source.piece = 1;
  SentOutput out;
  BodyReader body(source, buffer, out, head, request.size());
  // Too long for the limit: refused without reading, and without inviting the body.
  EXPECT_EQ(body.drain({2, 2}), Drain::too_large);
  EXPECT_EQ(out.sent, "");
  EXPECT_EQ(body.drain({3, 3}), Drain::done);
  EXPECT_EQ(out.sent, "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(body.drain({3, 3}), Drain::done);
  EXPECT_EQ(out.sent, "HTTP/1.1 100 Continue\r\n\r\n");
}

// Within the bound on data, a body made mostly of framing would still cost
// a gibibyte to drop: it is broken, and read no further than the bound.
TEST(BodyReader, FailsABodyWhoseFramingOutweighsItsData) {
  const std::string request = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  HeadParser parser;
  ASSERT_EQ(parser.parse(request), HeadParser::Status::complete);
  const RequestHead head = parser.head(request);
  runtime::BlockPool pool;
  ReadBuffer buffer(pool);
  hold(buffer, request, 1024);
  PiecewiseSource source;
  const std::string chunk = "1;" + std::string(4000, 'e') + "\r\nx\r\n";
  while (source.bytes.size() < 1024 * 1024) source.bytes += chunk;
  source.piece = 4096;
  SentOutput out;
  BodyReader body(source, buffer, out, head, request.size());
  EXPECT_EQ(body.drain({256 * 1024, 256 * 1024}), Drain::failed);
  EXPECT_LE(source.at, ChunkedDecoder::kFramingAllowance + chunk.size() + 4096);
}

}  // namespace
}  // namespace jotpane::http
