#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "http/chunked.h"

namespace jotpane::http {
namespace {

struct Outcome {
  ChunkedDecoder::Status status;
  std::size_t consumed;
  std::uint64_t data;
};

Outcome decode(std::string_view bytes, std::size_t piece = 0) {
  ChunkedDecoder d;
  std::size_t total = 0;
  auto status = ChunkedDecoder::Status::more;
  while (status == ChunkedDecoder::Status::more && total < bytes.size()) {
    std::size_t n = piece == 0 ? bytes.size() - total : std::min(piece, bytes.size() - total);
    std::size_t used = 0;
    status = d.feed(bytes.substr(total, n), used);
    total += used;
  }
  return {status, total, d.data_bytes()};
}

struct Case {
  const char* name;
  std::string body;
  ChunkedDecoder::Status status;
  std::uint64_t data;
};

class Chunked : public testing::TestWithParam<Case> {};

TEST_P(Chunked, DecodesWholeOrInPieces) {
  const Case& c = GetParam();
  for (std::size_t piece : {0, 1, 3}) {
    Outcome o = decode(c.body, piece);
    EXPECT_EQ(o.status, c.status) << "piece " << piece;
    if (c.status == ChunkedDecoder::Status::done) {
      EXPECT_EQ(o.data, c.data) << "piece " << piece;
      // Stops right after the body: what follows belongs to the next request.
      EXPECT_EQ(c.body.substr(o.consumed), "NEXT") << "piece " << piece;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    ChunkedDecoder, Chunked,
    testing::Values(Case{"two_chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\nNEXT",
                         ChunkedDecoder::Status::done, 11},
                    Case{"upper_hex_and_extension", "A;name=v\r\n0123456789\r\n0\r\n\r\nNEXT",
                         ChunkedDecoder::Status::done, 10},
                    Case{"blank_before_extension", "3 ;x\r\nabc\r\n0\r\n\r\nNEXT",
                         ChunkedDecoder::Status::done, 3},
                    Case{"trailers", "1\r\na\r\n0\r\nX-T: 1\r\nY: 2\r\n\r\nNEXT",
                         ChunkedDecoder::Status::done, 1},
                    Case{"bare_line_feeds_in_lines", "1\na\r\n0\n\nNEXT",
                         ChunkedDecoder::Status::done, 1},
                    Case{"empty_body", "0\r\n\r\nNEXT", ChunkedDecoder::Status::done, 0},
                    Case{"no_digits", ";x\r\n\r\n", ChunkedDecoder::Status::malformed, 0},
                    Case{"bad_digit", "g\r\n", ChunkedDecoder::Status::malformed, 0},
                    Case{"data_longer_than_size", "2\r\nabc\r\n0\r\n\r\n",
                         ChunkedDecoder::Status::malformed, 0},
                    Case{"seventeen_digits", "00000000000000001\r\na\r\n0\r\n\r\n",
                         ChunkedDecoder::Status::malformed, 0},
                    Case{"unfinished", "5\r\nhel", ChunkedDecoder::Status::more, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The trailer section after the last chunk: field lines, ignored, up to an
// empty line. A line that is no field line makes the body malformed, and the
// decoder stops on that line rather than read on into what may be the next
// request.
struct TrailerCase {
  const char* name;
  std::string lines;  // the trailer section, after "0\r\n"
  bool accepted;
};

void PrintTo(const TrailerCase& c, std::ostream* out) { *out << c.name; }

class ChunkTrailers : public testing::TestWithParam<TrailerCase> {};

TEST_P(ChunkTrailers, HoldFieldLinesOnly) {
  const TrailerCase& c = GetParam();
  const std::string body = "1\r\na\r\n0\r\n" + c.lines + "NEXT";
  for (std::size_t piece : {0, 1, 3}) {
    const Outcome o = decode(body, piece);
    if (c.accepted) {
      EXPECT_EQ(o.status, ChunkedDecoder::Status::done) << "piece " << piece;
      EXPECT_EQ(body.substr(o.consumed), "NEXT") << "piece " << piece;
      EXPECT_EQ(o.data, 1U);
    } else {
      EXPECT_EQ(o.status, ChunkedDecoder::Status::malformed) << "piece " << piece;
      // Not past the first line that is no field line: every case has one
      // good line at most before it.
      const std::size_t first_end = body.find('\n', body.find("0\r\n") + 3);
      const std::size_t second_end = body.find('\n', first_end + 1);
      const bool good_line_first = c.lines.rfind("X-Good: 1\r\n", 0) == 0;
      EXPECT_LE(o.consumed, (good_line_first ? second_end : first_end) + 1) << "piece " << piece;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    ChunkedDecoder, ChunkTrailers,
    testing::Values(TrailerCase{"none", "\r\n", true},
                    TrailerCase{"one_field", "X-Sum: 1\r\n\r\n", true},
                    TrailerCase{"two_fields_bare_line_feeds", "X: 1\nY: 2\n\n", true},
                    TrailerCase{"empty_value", "X-Empty:\r\n\r\n", true},
                    TrailerCase{"no_blank_after_colon", "X:v\r\n\r\n", true},
                    TrailerCase{"every_token_character", "!#$%&'*+-.^_`|~09azAZ: v\r\n\r\n", true},
                    TrailerCase{"value_with_blanks_tabs_colons_and_utf8",
                                "X: \t a:b\tc \xc3\xa9 \r\n\r\n", true},
                    TrailerCase{"request_line_for_want_of_the_empty_line",
                                "GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                false},
                    TrailerCase{"no_colon", "Trailer\r\n\r\n", false},
                    TrailerCase{"empty_name", ": v\r\n\r\n", false},
                    TrailerCase{"blank_before_colon", "X : v\r\n\r\n", false},
                    TrailerCase{"name_with_a_quote", "X\"Y: v\r\n\r\n", false},
                    TrailerCase{"name_with_a_nul", std::string("X\0Y: v\r\n\r\n", 10), false},
                    TrailerCase{"folded_onto_the_line_before", "X-Good: 1\r\n 2\r\n\r\n", false},
                    TrailerCase{"starts_with_a_tab", "\tX: 1\r\n\r\n", false},
                    TrailerCase{"bad_line_after_a_good_one", "X-Good: 1\r\nbad\r\n\r\n", false},
                    TrailerCase{"control_character_in_value", "X: a\x01z\r\n\r\n", false},
                    TrailerCase{"delete_in_value", "X: a\x7fz\r\n\r\n", false},
                    TrailerCase{"carriage_return_inside_value", "X: a\rz\r\n\r\n", false},
                    TrailerCase{"carriage_return_without_line_feed", "X: a\r\r\n\r\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChunkedDecoder, CountsDataNotFraming) {
  std::string body;
  for (int i = 0; i < 64; ++i) body += "1000\r\n" + std::string(0x1000, 'x') + "\r\n";
  body += "0\r\n\r\nNEXT";
  Outcome o = decode(body, 1000);
  EXPECT_EQ(o.status, ChunkedDecoder::Status::done);
  EXPECT_EQ(o.data, 64u * 0x1000u);
}

TEST(ChunkedDecoder, RefusesEndlessSizeLines) {
  std::string body = "1;" + std::string(ChunkedDecoder::kMaxSizeLine, 'e') + "\r\n";
  EXPECT_EQ(decode(body).status, ChunkedDecoder::Status::malformed);
}

// `count` chunks of one byte each, every size line carrying an extension of
// `extension` bytes (none when 0), then the last chunk and "NEXT".
std::string one_byte_chunks(std::size_t count, std::size_t extension) {
  const std::string line =
      extension == 0 ? "1\r\n" : "1;" + std::string(extension - 1, 'e') + "\r\n";
  std::string body;
  body.reserve(count * (line.size() + 3) + 9);
  for (std::size_t i = 0; i < count; ++i) body += line + "x\r\n";
  return body + "0\r\n\r\nNEXT";
}

std::string without_end(const std::string& body) {
  return body.substr(0, body.size() - std::string_view("0\r\n\r\nNEXT").size());
}

struct FramingCase {
  const char* name;
  std::string body;
  ChunkedDecoder::Status status;
};

void PrintTo(const FramingCase& c, std::ostream* out) { *out << c.name; }

class ChunkFraming : public testing::TestWithParam<FramingCase> {};

// A body's framing may outweigh its data only so far: beyond it the body is
// malformed, however short each line is. Ordinary framing is read as ever.
TEST_P(ChunkFraming, IsBoundedByTheDataItCarries) {
  const FramingCase& c = GetParam();
  for (std::size_t piece : {0, 4096}) {
    const Outcome o = decode(c.body, piece);
    EXPECT_EQ(o.status, c.status) << "piece " << piece;
    if (c.status == ChunkedDecoder::Status::done) {
      EXPECT_EQ(c.body.substr(o.consumed), "NEXT");
    } else {
      // Refused once the framing passed its bound, not at the end of the body.
      EXPECT_LE(o.consumed - o.data, ChunkedDecoder::kFramingAllowance +
                                         ChunkedDecoder::kFramingPerDataByte * o.data + 1)
          << "piece " << piece;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    ChunkedDecoder, ChunkFraming,
    testing::Values(
        // Each byte a chunk: 5 bytes of framing per data byte.
        FramingCase{"one_byte_chunks", one_byte_chunks(200000, 0), ChunkedDecoder::Status::done},
        // A size line of "1;" and 10 more bytes with its line end, and the data's
        // line end: 16 bytes of framing per data byte, the most there may be.
        FramingCase{"one_byte_chunks_short_extension", one_byte_chunks(200000, 11),
                    ChunkedDecoder::Status::done},
        FramingCase{"one_byte_chunks_longer_extension", one_byte_chunks(200000, 12),
                    ChunkedDecoder::Status::malformed},
        // A few size lines at their longest, then ordinary chunks.
        FramingCase{"some_long_extensions",
                    without_end(one_byte_chunks(15, ChunkedDecoder::kMaxSizeLine - 2)) +
                        "4000\r\n" + std::string(0x4000, 'd') + "\r\n0\r\n\r\nNEXT",
                    ChunkedDecoder::Status::done},
        FramingCase{"endless_long_extensions",
                    one_byte_chunks(1000, ChunkedDecoder::kMaxSizeLine - 2),
                    ChunkedDecoder::Status::malformed}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jotpane::http
