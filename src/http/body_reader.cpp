/*
 * Reads a request body to its end and throws it away, counting down a declared length or letting
 * the decoder follow the chunks. Each pass uses up what the buffer holds, then receives more into
 * the space behind the head. Progress is kept in members, so a drain that gave waiting resumes
 * when called again. At the end position_ stands just past the body, and bytes of a following
 * request stay in the buffer.
 */
#include "http/body_reader.h"

#include <cstring>

namespace jotpane::http {

BodyReader::BodyReader(ByteSource& source, ReadBuffer& buffer, Output& out, const RequestHead& head,
                       std::size_t start) noexcept
    : source_(source),
      buffer_(buffer),
      out_(out),
      declared_(head.has_body()),
      chunked_(head.framing == BodyFraming::chunked),
      wants_continue_(head.at_least_http11() && head.expects_continue()),
      left_(head.content_length),
      start_(start),
      position_(start) {}

Drain BodyReader::drain(BodyLimits limits) {
  waiting_ = false;
  turn_over_ = false;
  if (!pending()) return failed_ ? Drain::failed : Drain::done;
  // Neither done_ nor failed_ is set here, so pending() stays true and the connection can tell
  // that the body is still unread.
  if (!chunked_ && left_ > limits.max_length) return Drain::too_large;
  if (wants_continue_) {
    // The client holds the body back until it hears this.
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    // Cleared first, so a drain resumed after waiting does not send the interim reply twice.
    wants_continue_ = false;
    iovec part{const_cast<char*>(kContinue.data()), kContinue.size()};
    if (!out_.send(&part, 1)) return fail();
  }
  while (true) {
    std::size_t available = buffer_.size() - position_;
    if (chunked_) {
      std::size_t used = 0;
      auto status = decoder_.feed({buffer_.data() + position_, available}, used);
      position_ += used;
      if (status == ChunkedDecoder::Status::malformed) return fail();
      if (decoder_.data_bytes() > limits.max_chunked) return Drain::too_large;
      if (status == ChunkedDecoder::Status::done) break;
    } else {
      std::uint64_t take = left_ < available ? left_ : available;
      position_ += take;
      left_ -= take;
      if (left_ == 0) break;
    }
    // Everything buffered is used up: read on, over the consumed bytes.
    buffer_.truncate(start_);
    // Must go back together with the truncation: a position beyond size() would wrap the unsigned
    // subtraction at the top of the loop.
    position_ = start_;
    switch (buffer_.receive(source_)) {
      case Received::bytes: break;
      case Received::end: return fail();
      case Received::nothing_yet: waiting_ = true; return Drain::waiting;
      case Received::turn_over:
        waiting_ = true;
        turn_over_ = true;
        return Drain::waiting;
    }
  }
  done_ = true;
  return Drain::done;
}

}  // namespace jotpane::http
