#pragma once
// What becomes of a connection after a request: how far its unread body is
// read before the answer, and whether the connection carries another request.
// Every rule of that decision is here, as pure functions of what the request,
// its body and its answer say. The connection applies them in two steps: once
// the head is read, body_to_read() says how far to read the body; once the
// body's fate is known, settle() gives the outcome from what the answer's
// head says (the response writer calls it as it settles the head, and writes
// the Connection field that follows from it).
#include <cstdint>
#include <optional>

#include "http/request.h"
#include "http/request_body.h"

namespace jotpane::http {

// What becomes of the connection after an answer.
// `close_body_too_large`: the server refused to read on, so the client
// gets a moment (the brief linger, http/lingering.h) to read the answer before
// the connection goes.
enum class Persistence { keep, close, close_body_too_large };

// An unread body below this many bytes is read and dropped so the connection
// can be reused; reading more would cost more than a new connection.
constexpr std::uint64_t kDrainLimit = 256 * 1024;
// A declared length below the limit, or chunked data up to it.
constexpr BodyLimits kDropLimits{kDrainLimit - 1, kDrainLimit};

struct RequestFacts {
  bool http11 = true;                 // HTTP/1.1 or later
  bool close_requested = false;       // a Connection field names "close"
  bool keep_alive_requested = false;  // HTTP/1.0's "Connection: keep-alive"
  bool ambiguous_framing = false;     // its body's end cannot be trusted
  bool expects_continue = false;      // it waits for "100 Continue" before sending its body
  bool body_unread = false;           // body bytes it declared are still on the connection
};

struct AnswerFacts {
  bool self_delimited = false;  // its end is clear without closing: a length, or no body at all
  bool closes = false;          // the handler named "close" or asked for the connection to end
  bool body_too_large = false;  // the handler refused a body it read (too large)
};

// The facts of a request as its head states them, its body unread if it declared one.
inline RequestFacts request_facts(const RequestHead& head) noexcept {
  RequestFacts f;
  f.http11 = head.at_least_http11();
  f.close_requested = head.close_requested;
  f.keep_alive_requested = head.keep_alive_requested;
  f.ambiguous_framing = head.ambiguous_framing;
  f.expects_continue = head.expects_continue();
  f.body_unread = head.has_body();
  return f;
}

// Whether the connection may stay open, judged before any unread body is
// dropped. A client that waits for "100 Continue" before sending a body that
// nobody reads will not get it, so its body may never come: such a connection
// closes. HTTP/1.0 stays open only on request, and only when the answer's end
// is clear without closing.
constexpr bool keep_alive(const RequestFacts& r, const AnswerFacts& a) noexcept {
  const bool wanted = r.http11 ? !r.close_requested
                               : r.keep_alive_requested && !r.close_requested && a.self_delimited;
  return wanted && !a.closes && !r.ambiguous_framing &&
         !(r.http11 && r.body_unread && r.expects_continue);
}

// Whether an unread body is dropped before the answer: only where an answer
// could keep the connection (one that neither closes it nor ends with it).
// So a body is never waited for on a connection that closes whatever the
// answer, nor on one whose client waits for "100 Continue".
constexpr bool drop_before_answer(const RequestFacts& r) noexcept {
  return r.body_unread && keep_alive(r, AnswerFacts{.self_delimited = true});
}

// How far the connection reads the body before the answer, if at all: as far
// as the answer needs it read, or within kDropLimits where dropping it may
// keep the connection.
constexpr std::optional<BodyLimits> body_to_read(const BodyUse& use,
                                                 const RequestFacts& r) noexcept {
  if (!r.body_unread) return std::nullopt;
  switch (use.kind) {
    case BodyUse::Kind::read: return use.limits;
    case BodyUse::Kind::leave: return std::nullopt;
    case BodyUse::Kind::drop: break;
  }
  if (drop_before_answer(r)) return kDropLimits;
  return std::nullopt;
}

// What the connection knows of a request once its body's fate is settled,
// before the answer: the request's facts (`body_unread` now saying whether
// body bytes are left on the connection), and how reading the body ended
// (done when none was read).
struct RequestFate {
  RequestFacts request;
  Drain body = Drain::done;
};

// The outcome, once the answer's head says what it does. How reading the body
// ended counts only where the answer could keep the connection: an answer
// that closes it anyway leaves the rest to the lingering close. A body that
// could not be read whole refuses reuse; one too large to drop, or one the
// handler refused, gets the brief linger; and body bytes nobody read would be
// taken for the next request.
constexpr Persistence settle(const RequestFate& fate, const AnswerFacts& a) noexcept {
  const bool keep = keep_alive(fate.request, a);
  const Drain body = keep ? fate.body : Drain::done;
  if (a.body_too_large || body == Drain::too_large) return Persistence::close_body_too_large;
  if (!keep || body != Drain::done || fate.request.body_unread) return Persistence::close;
  return Persistence::keep;
}

}  // namespace jotpane::http
