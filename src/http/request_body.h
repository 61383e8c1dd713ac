#pragma once
// A request body before its answer: what the answer does with it, known from
// the head alone, and how reading it ended. The connection reads it
// (http/body_reader.h) before the answer is begun, so that no answer waits on
// body bytes once it has begun.
#include <cstdint>

namespace jotpane::http {

// How reading and dropping a request body ended. `waiting` means the bytes
// received so far did not settle it: more must arrive first, or the
// connection must let the others have their turn before it reads on.
enum class Drain { done, too_large, failed, waiting };

// How much of a body is read: a declared length of at most `max_length` bytes
// left, or chunked data of at most `max_chunked` bytes. A body out of bounds is
// left unread.
struct BodyLimits {
  std::uint64_t max_length = 0;
  std::uint64_t max_chunked = 0;
};

// What an answer does with the request's body:
// - `drop`: nothing; the connection drops it, within its own limits, where
//   that lets the connection carry another request;
// - `read`: the answer needs it read up to `limits` whatever becomes of the
//   connection, and is told how reading ended;
// - `leave`: nothing, and the answer closes the connection, so the body is
//   never waited for (a client may hold it back until it hears the answer).
struct BodyUse {
  enum class Kind { drop, read, leave };
  Kind kind = Kind::drop;
  BodyLimits limits{};
};

}  // namespace jotpane::http
