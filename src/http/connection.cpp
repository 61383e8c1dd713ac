#include "http/connection.h"

#include <unistd.h>

#include <coroutine>
#include <cstddef>
#include <memory>
#include <optional>

#include "http/body_reader.h"
#include "http/lingering.h"
#include "http/persistence.h"
#include "http/refusals.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "http/socket_io.h"
#include "runtime/io.h"
#include "runtime/task.h"
#include "runtime/worker.h"

namespace jotpane::http {
namespace {

using runtime::Socket;

// Room kept after a head for reading the body that follows it.
constexpr std::size_t kBodyRoom = 1024;
static_assert(Response::kMaxParts <= SocketOutput::kMaxParts);

// What a step of the connection waits for before it can go on: nothing, bytes
// to read, its next turn, room to write, bytes or its timer (while it
// lingers); or `end`, the connection's work is over.
enum class Pause : unsigned char { none, bytes, turn, room, bytes_or_timer, end };

// The runtime's wait for what a step asked for.
constexpr runtime::Wait wait_for(Pause pause) noexcept {
  switch (pause) {
    case Pause::turn: return runtime::Wait::next_turn;
    case Pause::room: return runtime::Wait::writable;
    case Pause::bytes_or_timer: return runtime::Wait::readable_or_timer;
    case Pause::bytes:
    case Pause::none:
    case Pause::end: break;
  }
  return runtime::Wait::readable;
}

// One request as it is read and answered, from its first byte on: out of the
// connection's frame, so that a connection parked between requests holds none
// of it. A connection that closes keeps its last one for its lingering.
struct RequestInProgress {
  HeadParser parser;
  Refusal refusal = Refusal::none;
  RequestHead head;
  std::optional<BodyReader> body;
  // How far the body is still to be read before the answer, if at all.
  std::optional<BodyLimits> to_read;
  RequestFate fate;
  std::optional<Lingering> lingering;
};

// A connection's state and its steps. Each step is an ordinary function that
// does what it can without waiting and says what it waits for; only serve()
// parks. Parked between requests, it holds the socket, the output and the
// buffer's bookkeeping only: the buffer's memory is lent by the worker while
// there are bytes to read or keep.
class Connection {
 public:
  Connection(Socket& socket, const Router& router) noexcept
      : socket_(socket), router_(router), source_(socket), out_(socket), buffer_(socket.blocks()) {}

  // Reads until the next request's head is complete, refused or over the
  // limit; `end` when the client goes before a whole request has come (nobody
  // to answer). Until the request's first bytes arrive, nothing of it is held.
  Pause read_head();
  // Takes the complete head and plans its body's fate; or sends a refused
  // head its fixed reply and returns false: the connection closes.
  bool take_head();
  // Reads the body as far as its fate needs before the answer: for the
  // answer, or dropped where that keeps the connection.
  Pause read_body();
  // Answers; true when the connection carries another request.
  bool answer();
  // Done with the request, the connection waits for the answer to go to the
  // socket and for its next turn once this one is used up; `end` when the
  // client has gone.
  Pause next_request();
  // The connection ends: the answer goes out whole, then the connection
  // lingers where the client's bytes may remain unread; `end` once it may close.
  Pause close();

 private:
  // Parses what has arrived; true once the head is complete, refused or over the limit.
  bool head_read();

  Socket& socket_;
  const Router& router_;
  SocketSource source_;
  SocketOutput out_;
  ReadBuffer buffer_;
  std::unique_ptr<RequestInProgress> request_;
  // How the connection ends: at once, or after lingering; or lingering only if
  // the client's bytes may remain unread once the answer has gone: a body
  // nobody read, pipelined bytes after it (`left_unread_`), or bytes the
  // socket has not handed over.
  std::optional<Linger> linger_;
  bool linger_if_unread_ = false;
  bool left_unread_ = false;
};

Pause Connection::read_head() {
  while (true) {
    if (buffer_.size() > 0) {
      if (!request_) request_ = std::make_unique<RequestInProgress>();
      if (head_read()) return Pause::none;
    }
    switch (buffer_.receive(source_)) {
      case Received::bytes: break;
      case Received::end: return Pause::end;
      case Received::turn_over: return Pause::turn;
      case Received::nothing_yet: return Pause::bytes;
    }
  }
}

bool Connection::head_read() {
  RequestInProgress& r = *request_;
  switch (r.parser.parse(buffer_.view(kHeadLimit))) {
    case HeadParser::Status::complete: return true;
    case HeadParser::Status::refused: r.refusal = r.parser.refusal(); return true;
    case HeadParser::Status::incomplete: break;
  }
  if (buffer_.size() >= kHeadLimit) {
    r.refusal = Refusal::head_too_large;
    return true;
  }
  if (buffer_.size() == buffer_.capacity())
    buffer_.grow(buffer_.capacity() * 4 < kHeadLimit ? buffer_.capacity() * 4 : kHeadLimit);
  return false;
}

bool Connection::take_head() {
  RequestInProgress& r = *request_;
  if (r.refusal != Refusal::none) {
    out_.send(refusal_reply(r.refusal));
    // Whatever follows a refused head is unread.
    linger_ = r.refusal == Refusal::head_too_large ? Linger::brief : Linger::full;
    return false;
  }
  const std::size_t head_length = r.parser.head_length();
  r.head = r.parser.head(buffer_.view(kHeadLimit));
  if (r.head.has_body() && buffer_.capacity() - head_length < kBodyRoom) {
    // Growing moves the bytes the head's views point into.
    buffer_.grow(head_length + kBodyRoom);
    r.head = r.parser.head(buffer_.view(kHeadLimit));
  }
  r.body.emplace(source_, buffer_, out_, r.head, head_length);
  r.fate.request = request_facts(r.head);
  r.to_read = body_to_read(router_.body_use(r.head), r.fate.request);
  return true;
}

Pause Connection::read_body() {
  RequestInProgress& r = *request_;
  if (!r.to_read) return Pause::none;
  const Drain drain = r.body->drain(*r.to_read);
  if (drain == Drain::waiting) {
    // A client that waits for "100 Continue" must have it before it sends the body.
    if (out_.flush_blocked()) return Pause::room;
    return r.body->turn_over() ? Pause::turn : Pause::bytes;
  }
  r.to_read.reset();
  r.fate.body = drain;
  r.fate.request.body_unread = r.body->pending();
  return Pause::none;
}

bool Connection::answer() {
  RequestInProgress& r = *request_;
  Persistence next;
  {
    // On the worker's stack, so a parked connection's frame never holds it.
    Response response(r.head, out_, r.fate);
    router_.serve(r.head, r.fate.body, response);
    response.finish();
    next = response.persistence();
  }
  switch (next) {
    case Persistence::keep: return true;
    case Persistence::close_body_too_large: linger_ = Linger::brief; return false;
    case Persistence::close:
      linger_if_unread_ = true;
      left_unread_ = r.body->pending() || buffer_.size() > r.body->end();
      return false;
  }
  return false;
}

Pause Connection::next_request() {
  if (request_) {
    // An answer the socket cannot take yet waits without the request.
    buffer_.remove_prefix(request_->body->end());
    request_.reset();
  }
  if (out_.flush_blocked()) return Pause::room;
  if (out_.broken()) return Pause::end;
  // A client that keeps requests coming without pause lets the others on
  // this worker have their turn too.
  if (runtime::turn_used_up(socket_)) return Pause::turn;
  return Pause::none;
}

Pause Connection::close() {
  RequestInProgress& r = *request_;
  if (!r.lingering) {
    // What was read is done with, and what still comes is dropped unread.
    buffer_.clear();
    if (out_.flush_blocked()) return Pause::room;
    if (out_.broken()) return Pause::end;
    if (linger_if_unread_ && (left_unread_ || runtime::may_have_bytes(socket_)))
      linger_ = Linger::full;
    if (!linger_) return Pause::end;
    r.lingering.emplace(socket_, *linger_);
  }
  switch (r.lingering->drop_incoming()) {
    case Lingering::Step::wait: return Pause::bytes_or_timer;
    case Lingering::Step::next_turn: return Pause::turn;
    case Lingering::Step::done: break;
  }
  return Pause::end;
}

// The connection's own thread of execution, on the socket its promise made of
// the accepted descriptor: a request's steps, each followed by the parks it
// asks for, until the connection ends.
runtime::Task serve(runtime::Accepted, const Router& router) {
  Connection connection(co_await runtime::this_socket(), router);
  while (true) {
    for (Pause p; (p = connection.read_head()) != Pause::none;) {
      if (p == Pause::end) co_return;
      co_await runtime::Park{wait_for(p)};
    }
    if (!connection.take_head()) break;
    for (Pause p; (p = connection.read_body()) != Pause::none;) co_await runtime::Park{wait_for(p)};
    if (!connection.answer()) break;
    for (Pause p; (p = connection.next_request()) != Pause::none;) {
      if (p == Pause::end) co_return;
      co_await runtime::Park{wait_for(p)};
    }
  }
  for (Pause p; (p = connection.close()) != Pause::end;) co_await runtime::Park{wait_for(p)};
}

}  // namespace

runtime::Socket* start_connection(int fd, const Router& router) noexcept {
  runtime::Task task = serve(runtime::Accepted{fd}, router);
  Socket* socket = task.socket();
  if (socket == nullptr) ::close(fd);
  return socket;
}

runtime::Socket* HttpService::start(int fd) noexcept { return start_connection(fd, router_); }

}  // namespace jotpane::http
