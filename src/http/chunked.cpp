/*
 * Walks the chunked framing as a state machine, so the input may be split at any byte: state,
 * remaining chunk size and counters live in members between calls. Chunk data is skipped in one
 * step, everything else is taken a byte at a time. A size line leads to data, its line end and the
 * next size line, until a size of zero leads to the trailers and the empty line that ends the
 * body. Three limits bound the walk: the length of a size line, the total of the trailers, and a
 * framing budget that data tops up.
 */
#include "http/chunked.h"

#include <algorithm>
#include <limits>

#include "base/chars.h"

namespace jotpane::http {
using chars::hex_value;
using chars::is_control;
using chars::is_token_char;

ChunkedDecoder::Status ChunkedDecoder::feed(std::string_view in, std::size_t& consumed) noexcept {
  std::size_t i = 0;
  // The state sticks: a later feed skips the loop, consumes nothing and gives malformed again.
  auto fail = [&] {
    state_ = State::malformed;
    consumed = i;
    return Status::malformed;
  };
  auto end_of_size_line = [&] { state_ = chunk_left_ == 0 ? State::trailer_start : State::data; };
  while (i < in.size() && state_ != State::done && state_ != State::malformed) {
    if (state_ == State::data) {
      std::uint64_t take = std::min<std::uint64_t>(chunk_left_, in.size() - i);
      i += take;
      chunk_left_ -= take;
      data_bytes_ += take;
      // The sum is clamped at the 64-bit maximum instead of wrapping to a small budget. 100 data
      // bytes add 1600.
      const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - framing_left_;
      framing_left_ += std::min(room, take * kFramingPerDataByte);
      if (chunk_left_ == 0) state_ = State::data_cr;
      continue;
    }
    const char c = in[i++];
    // Trailer bytes are not charged to the budget; trailer_length_ bounds them instead.
    const bool framing = state_ != State::trailer_start && state_ != State::trailer_name &&
                         state_ != State::trailer_value && state_ != State::trailer_lf &&
                         state_ != State::last_lf;
    if (framing) {
      // Tested before the decrement, so the unsigned budget cannot wrap below zero.
      if (framing_left_ == 0) return fail();
      --framing_left_;
    }
    switch (state_) {
      case State::size_first:
      case State::size: {
        if (state_ == State::size_first) line_length_ = 0;
        if (++line_length_ > kMaxSizeLine) return fail();
        const int v = hex_value(c);
        if (v < 0 && state_ == State::size_first) return fail();  // a size starts with a digit
        if (v >= 0) {
          if (state_ == State::size_first) {
            chunk_left_ = 0;
            digits_ = 0;
          }
          // Leading zeros count as digits too. The cap keeps the multiplication below from
          // overflowing: "1a" gives 1 * 16 + 10 = 26, and a 17th digit is refused.
          if (++digits_ > kMaxSizeDigits) return fail();
          chunk_left_ = chunk_left_ * 16 + static_cast<unsigned>(v);
          state_ = State::size;
        } else if (c == ' ' || c == '\t') {
          state_ = State::size_blank;
        } else if (c == ';') {
          state_ = State::extension;
        } else if (c == '\r') {
          state_ = State::size_lf;
        } else if (c == '\n') {
          end_of_size_line();
        } else {
          return fail();
        }
        break;
      }
      // No digit may follow a blank: "1 2" fails at the 2.
      case State::size_blank:
        if (++line_length_ > kMaxSizeLine) return fail();
        if (c == ' ' || c == '\t') break;
        if (c == ';') state_ = State::extension;
        else if (c == '\r') state_ = State::size_lf;
        else if (c == '\n') end_of_size_line();
        else return fail();
        break;
      case State::extension:
        if (++line_length_ > kMaxSizeLine) return fail();
        if (c == '\r') state_ = State::size_lf;
        else if (c == '\n') end_of_size_line();
        break;
      case State::size_lf:
        if (c != '\n') return fail();
        end_of_size_line();
        break;
      // A size line may end in a bare line feed, but chunk data needs both CR and LF after it.
      // Data longer than its announced size fails here as well: "3" followed by "abcd" stops at
      // the d.
      case State::data_cr:
        if (c != '\r') return fail();
        state_ = State::data_lf;
        break;
      case State::data_lf:
        if (c != '\n') return fail();
        state_ = State::size_first;
        break;
      // A trailer section holds field lines only. Anything else (a line without a colon, a
      // name that is no token, a line that begins with white space and would continue the
      // one before it) says the body is not what it claims to be, maybe a client that left
      // out the empty line after the last chunk: what follows may be its next request.
      case State::trailer_start:
        // Unlike line_length_, this count is not reset for a new line, so it bounds all trailer
        // lines together.
        if (++trailer_length_ > kMaxTrailers) return fail();
        if (c == '\r') state_ = State::last_lf;
        else if (c == '\n') state_ = State::done;
        else if (is_token_char(c)) state_ = State::trailer_name;
        else return fail();
        break;
      case State::trailer_name:
        if (++trailer_length_ > kMaxTrailers) return fail();
        if (c == ':') state_ = State::trailer_value;
        else if (!is_token_char(c)) return fail();
        break;
      case State::trailer_value:
        if (++trailer_length_ > kMaxTrailers) return fail();
        if (c == '\r') state_ = State::trailer_lf;
        else if (c == '\n') state_ = State::trailer_start;
        else if (is_control(c) && c != '\t') return fail();
        break;
      case State::trailer_lf:
        if (++trailer_length_ > kMaxTrailers) return fail();
        if (c != '\n') return fail();
        state_ = State::trailer_start;
        break;
      case State::last_lf:
        if (c != '\n') return fail();
        state_ = State::done;
        break;
      // Not reached: data is handled before the switch, and the loop stops on the other two.
      case State::data:
      case State::done:
      case State::malformed: break;
    }
  }
  // When the body is done this is just past its last line feed; when more is needed it is all of
  // the input.
  consumed = i;
  if (state_ == State::done) return Status::done;
  if (state_ == State::malformed) return Status::malformed;
  return Status::more;
}

}  // namespace jotpane::http
