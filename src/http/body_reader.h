#pragma once
// The request body as the connection reads it: the bytes after a head, partly
// in the read buffer, the rest still to come from the peer. It reads from a
// ByteSource, so it works the same over a socket and over bytes a test hands it.
#include <cstddef>
#include <cstdint>

#include "http/chunked.h"
#include "http/output.h"
#include "http/read_buffer.h"
#include "http/request.h"
#include "http/request_body.h"

namespace jotpane::http {

class BodyReader {
 public:
  // `start` is where the body begins in `buffer` (the head's length). `out`
  // takes the interim "100 Continue" a client may wait for.
  BodyReader(ByteSource& source, ReadBuffer& buffer, Output& out, const RequestHead& head,
             std::size_t start) noexcept;

  // Whether a declared body has bytes left that nobody has read.
  bool pending() const noexcept { return declared_ && !done_ && !failed_; }
  // Reads and drops the rest of the body when it is within `limits`; one out
  // of bounds is left unread (too_large), one that ends early or breaks the
  // chunked framing gives failed. From a source that never blocks, it gives
  // waiting until the rest arrives, and is called again then. From a source
  // that says the turn is over, it gives waiting too, and turn_over() tells
  // the connection to let the others run before it calls again.
  Drain drain(BodyLimits limits);
  // Whether the last drain() gave waiting, and whether that wait is for the
  // connection's next turn, not for bytes.
  bool waiting() const noexcept { return waiting_; }
  bool turn_over() const noexcept { return turn_over_; }

  // Where the bytes after the body begin in the buffer.
  std::size_t end() const noexcept { return position_; }

 private:
  Drain fail() noexcept {
    failed_ = true;
    return Drain::failed;
  }

  ByteSource& source_;
  ReadBuffer& buffer_;
  Output& out_;
  bool declared_;
  bool chunked_;
  bool wants_continue_;
  bool done_ = false;
  bool failed_ = false;
  bool waiting_ = false;
  bool turn_over_ = false;
  std::uint64_t left_;
  ChunkedDecoder decoder_;
  std::size_t start_;
  std::size_t position_;
};

}  // namespace jotpane::http
