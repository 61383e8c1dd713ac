#pragma once
// Whether a connection may carry another request once an answer has gone out:
// every rule of that decision in one place, as pure functions of what the
// request and its answer say.
#include "http/request_body.h"

namespace jotpane::http {

// What becomes of the connection after an answer.
// `close_body_too_large`: the server refused to read on, so the client
// gets a moment (the brief linger, http/lingering.h) to read the answer before
// the connection goes.
enum class Persistence { keep, close, close_body_too_large };

struct PersistenceFacts {
  // The request.
  bool http11 = true;                 // HTTP/1.1 or later
  bool close_requested = false;       // a Connection field names "close"
  bool keep_alive_requested = false;  // HTTP/1.0's "Connection: keep-alive"
  bool ambiguous_framing = false;     // its body's end cannot be trusted
  bool expects_continue = false;      // it waits for "100 Continue" before sending its body
  bool body_unread = false;           // body bytes it declared are still on the connection
  // The answer.
  bool self_delimited = false;  // its end is clear without closing: a length, or no body at all
  bool answer_closes = false;   // the handler named "close" or asked for the connection to end
};

// Whether the connection may stay open, judged before any unread body is
// dropped. A client that waits for "100 Continue" before sending a body that
// nobody reads will not get it, so its body may never come: such a connection
// closes. HTTP/1.0 stays open only on request, and only when the answer's end
// is clear without closing.
constexpr bool keep_alive(const PersistenceFacts& f) noexcept {
  const bool wanted = f.http11 ? !f.close_requested
                               : f.keep_alive_requested && !f.close_requested && f.self_delimited;
  return wanted && !f.answer_closes && !f.ambiguous_framing &&
         !(f.http11 && f.body_unread && f.expects_continue);
}

// The outcome: `keep` from keep_alive(); `drain` how dropping the unread body
// ended (done when there was none to drop); `body_too_large` when the handler
// stopped reading an oversized body itself. A body too large to drop is left
// unread, so the client gets a moment to read the answer before the
// connection goes.
constexpr Persistence settle(bool keep, Drain drain, bool body_too_large) noexcept {
  const bool refused = body_too_large || drain == Drain::too_large;
  if (keep && drain == Drain::done) return Persistence::keep;
  return refused ? Persistence::close_body_too_large : Persistence::close;
}

}  // namespace jotpane::http
