// The chunked decoder, over one request body.
//
// The first byte's low three bits give a count of step bytes, then come the
// steps and the body. The body is fed in pieces of the step sizes, each piece
// in an allocation of its own size, as a connection feeds what each read
// brings; the result must equal one feed of the whole body and that of a
// reference decoder written from the chunk grammar. The connection's body
// reader, over the same bytes in the same pieces, must agree.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "http/body_reader.h"
#include "http/chunked.h"
#include "http/request.h"
#include "http/response.h"

using namespace jotpane::http;

namespace {

struct Decoded {
  ChunkedDecoder::Status status = ChunkedDecoder::Status::more;
  std::size_t consumed = 0;
  std::uint64_t data_bytes = 0;
};

bool hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
unsigned hex_value(char c) {
  return c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
}
bool token(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}
bool control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// The grammar the decoder accepts, over the whole body at once:
//   chunk      = size [blanks] [";" extension] line-end data CRLF
//   size       = 1 to 16 hexadecimal digits; its line, up to and with the
//                first byte of its line end, at most 4096 bytes
//   last chunk = size 0, then trailer lines up to an empty line, the trailer
//                section (its last line feed excepted after a CR) at most 64 KiB
//   trailer    = name ":" value line-end: a name of one or more token characters,
//                a value of any bytes but control characters (tab allowed)
//   line-end   = CRLF or LF (data is always followed by CRLF)
// Every byte of a chunk but its data is framing; the framing up to any point
// is at most the allowance plus 16 bytes for each data byte before it.
// A malformed body is reported at (just after) its first offending byte.
Decoded reference_chunked(std::string_view in) {
  using S = ChunkedDecoder::Status;
  const std::size_t n = in.size();
  std::uint64_t data = 0;
  std::size_t i = 0;
  std::uint64_t framing_left = ChunkedDecoder::kFramingAllowance;
  // Takes one byte of framing; false when there may be no more.
  auto framing = [&] {
    if (framing_left == 0) return false;
    --framing_left;
    return true;
  };
  auto more = [&] { return Decoded{S::more, n, data}; };
  auto bad = [&](std::size_t at) { return Decoded{S::malformed, at + 1, data}; };
  while (true) {
    // The size line.
    std::size_t line = 0;
    std::uint64_t size = 0;
    unsigned digits = 0;
    if (i == n) return more();
    if (!hex(in[i])) return bad(i);
    while (i < n && hex(in[i])) {
      if (++line > ChunkedDecoder::kMaxSizeLine || ++digits > 16 || !framing()) return bad(i);
      size = size * 16 + hex_value(in[i]);
      ++i;
    }
    while (i < n && (in[i] == ' ' || in[i] == '\t')) {
      if (++line > ChunkedDecoder::kMaxSizeLine || !framing()) return bad(i);
      ++i;
    }
    if (i < n && in[i] == ';') {
      while (i < n && in[i] != '\r' && in[i] != '\n') {
        if (++line > ChunkedDecoder::kMaxSizeLine || !framing()) return bad(i);
        ++i;
      }
    }
    if (i == n) return more();
    if (++line > ChunkedDecoder::kMaxSizeLine || !framing()) return bad(i);
    if (in[i] == '\r') {
      if (++i == n) return more();
      if (in[i] != '\n' || !framing()) return bad(i);
    } else if (in[i] != '\n') {
      return bad(i);
    }
    ++i;

    if (size == 0) break;
    if (n - i < size) {
      data += n - i;
      return more();
    }
    data += size;
    framing_left += size * ChunkedDecoder::kFramingPerDataByte;  // size <= n: no overflow
    i += static_cast<std::size_t>(size);
    if (i == n) return more();
    if (in[i] != '\r' || !framing()) return bad(i);
    if (++i == n) return more();
    if (in[i] != '\n' || !framing()) return bad(i);
    ++i;
  }
  // Trailer lines, then the empty line.
  std::size_t trailer = 0;
  while (true) {
    if (i == n) return more();
    if (++trailer > ChunkedDecoder::kMaxTrailers) return bad(i);
    if (in[i] == '\n') return Decoded{S::done, i + 1, data};
    if (in[i] == '\r') {
      if (++i == n) return more();
      if (in[i] != '\n') return bad(i);
      return Decoded{S::done, i + 1, data};
    }
    // A field line. A blank here would fold the line into the one before.
    if (!token(in[i])) return bad(i);
    ++i;
    while (true) {  // the rest of the name, up to the colon
      if (i == n) return more();
      if (++trailer > ChunkedDecoder::kMaxTrailers) return bad(i);
      if (in[i] == ':') break;
      if (!token(in[i])) return bad(i);
      ++i;
    }
    ++i;
    while (true) {  // the value, up to the line end
      if (i == n) return more();
      if (++trailer > ChunkedDecoder::kMaxTrailers) return bad(i);
      const char c = in[i];
      if (c == '\n') break;
      if (c == '\r') {
        if (++i == n) return more();
        if (++trailer > ChunkedDecoder::kMaxTrailers || in[i] != '\n') return bad(i);
        break;
      }
      if (control(c) && c != '\t') return bad(i);
      ++i;
    }
    ++i;
  }
}

// Hands out the body in reads of the step sizes, as a socket would; a step of
// 0 finds nothing arrived yet, as a socket that never blocks does.
class StepSource final : public ByteSource {
 public:
  StepSource(std::string_view bytes, std::string_view steps) : bytes_(bytes), steps_(steps) {}
  std::size_t read(char* into, std::size_t room) override {
    std::size_t size =
        steps_.empty() ? 1 : static_cast<unsigned char>(steps_[step_++ % steps_.size()]);
    if (size == 0 && !dry_ && at_ < bytes_.size()) {
      dry_ = true;  // never twice in a row, so every wait ends
      return kNothingYet;
    }
    dry_ = false;
    size = std::min({std::max<std::size_t>(size, 1), room, bytes_.size() - at_});
    std::memcpy(into, bytes_.data() + at_, size);
    at_ += size;
    return size;
  }

 private:
  std::string_view bytes_, steps_;
  std::size_t at_ = 0, step_ = 0;
  bool dry_ = false;
};

class NoOutput final : public Output {
 public:
  bool send(const iovec*, int) override { return true; }
};

// The connection's own body reader over the same bytes, read in pieces into a
// small buffer behind a head: its verdict must follow from the decoder's.
void check_body_reader(std::string_view body, std::string_view steps, const Decoded& one) {
  static const std::string request =
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  HeadParser parser;
  FUZZ_CHECK(parser.parse(request) == HeadParser::Status::complete);
  const RequestHead head = parser.head(request);
  jotpane::runtime::BlockPool pool;
  ReadBuffer buffer(pool);
  buffer.grow(request.size() + 32);
  std::memcpy(buffer.data(), request.data(), request.size());
  buffer.truncate(request.size());
  StepSource source(body, steps);
  NoOutput out;
  BodyReader reader(source, buffer, out, head, request.size());
  const std::uint64_t limit = steps.empty() ? 64 : static_cast<unsigned char>(steps[0]) * 4u;
  // Called again after every wait, as the connection does once bytes arrive.
  Drain result;
  while ((result = reader.drain({limit, limit})) == Drain::waiting)
    FUZZ_CHECK(reader.waiting() && reader.pending());
  FUZZ_CHECK(!reader.waiting());
  switch (result) {
    case Drain::done:
      FUZZ_CHECK(one.status == ChunkedDecoder::Status::done);
      FUZZ_CHECK(one.data_bytes <= limit);
      FUZZ_CHECK(!reader.pending());
      break;
    case Drain::too_large: FUZZ_CHECK(one.data_bytes > limit); break;
    case Drain::failed: FUZZ_CHECK(one.status != ChunkedDecoder::Status::done); break;
    case Drain::waiting: break;  // ended by the loop above
  }
}

void check_chunked(std::string_view input) {
  using S = ChunkedDecoder::Status;
  if (input.empty()) return;
  const std::size_t step_count = std::min<std::size_t>(input[0] & 7, input.size() - 1);
  const std::string_view steps = input.substr(1, step_count);
  const std::string_view body = input.substr(1 + step_count);

  // One feed.
  std::vector<char> whole_copy(body.begin(), body.end());
  ChunkedDecoder whole;
  Decoded one;
  one.status = whole.feed({whole_copy.data(), whole_copy.size()}, one.consumed);
  one.data_bytes = whole.data_bytes();
  FUZZ_CHECK(one.consumed <= body.size());
  if (one.status == S::more) FUZZ_CHECK(one.consumed == body.size());
  // After the end, or after an error, nothing more is taken.
  if (one.status != S::more) {
    std::size_t again = 1;
    FUZZ_CHECK(whole.feed(body, again) == one.status);
    FUZZ_CHECK(again == 0);
    FUZZ_CHECK(whole.data_bytes() == one.data_bytes);
  }

  // Piece by piece, each piece in an allocation of its own size.
  ChunkedDecoder pieces;
  Decoded many;
  std::size_t position = 0, step = 0;
  while (true) {
    std::size_t size = steps.empty() ? 1 : static_cast<unsigned char>(steps[step++ % steps.size()]);
    if (size == 0) {
      // An empty read changes nothing.
      std::size_t used = 1;
      FUZZ_CHECK(pieces.feed({}, used) == S::more);
      FUZZ_CHECK(used == 0);
      size = 1;
    }
    size = std::min(size, body.size() - position);
    std::vector<char> piece(body.begin() + static_cast<std::ptrdiff_t>(position),
                            body.begin() + static_cast<std::ptrdiff_t>(position + size));
    std::size_t used = 0;
    many.status = pieces.feed({piece.data(), piece.size()}, used);
    FUZZ_CHECK(used <= size);
    position += used;
    FUZZ_CHECK(pieces.data_bytes() >= many.data_bytes);  // never shrinks
    many.data_bytes = pieces.data_bytes();
    if (many.status != S::more) break;
    FUZZ_CHECK(used == size);
    if (position == body.size()) break;
  }
  many.consumed = position;
  FUZZ_CHECK(many.status == one.status);
  FUZZ_CHECK(many.consumed == one.consumed);
  FUZZ_CHECK(many.data_bytes == one.data_bytes);
  FUZZ_CHECK(one.data_bytes <= one.consumed);
  // However it is framed, a body costs a bounded number of bytes per data byte.
  FUZZ_CHECK(one.consumed - one.data_bytes <=
             ChunkedDecoder::kFramingAllowance +
                 ChunkedDecoder::kFramingPerDataByte * one.data_bytes +
                 ChunkedDecoder::kMaxTrailers + 2);

  const Decoded expected = reference_chunked(body);
  FUZZ_CHECK_MSG(one.status == expected.status, body);
  FUZZ_CHECK_MSG(one.consumed == expected.consumed, body);
  if (one.status != S::malformed) FUZZ_CHECK_MSG(one.data_bytes == expected.data_bytes, body);

  check_body_reader(body, steps, one);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_chunked({reinterpret_cast<const char*>(data), size});
  return 0;
}
