#pragma once
// The body of the request being answered, as handlers and the response writer
// see it: something to drop, within bounds, before the connection is reused.
#include <cstdint>

namespace jotpane::http {

// How reading and dropping an unread request body ended. `waiting` means the
// bytes received so far did not settle it: more must arrive first, or the
// connection must let the others have their turn before it reads on.
enum class Drain { done, too_large, failed, waiting };

// The body of the request being answered, still on the connection.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // Whether a declared body has bytes left that nobody has read.
  virtual bool pending() const = 0;
  // Reads and drops the rest of the body when it is within bounds: a declared
  // length of at most `max_length` bytes left, or chunked data of at most
  // `max_chunked` bytes. A body out of bounds is left unread (too_large); one
  // that ends early or breaks the chunked framing gives failed. A body whose
  // remaining bytes have not arrived yet, or whose reading has used up the
  // connection's turn, gives waiting.
  virtual Drain drain(std::uint64_t max_length, std::uint64_t max_chunked) = 0;
  // Whether the last drain() gave waiting: it is called again later.
  virtual bool waiting() const { return false; }
};

}  // namespace jotpane::http
