#include "http/connection.h"

#include <unistd.h>

#include <cstddef>
#include <memory>
#include <optional>

#include "http/body_reader.h"
#include "http/lingering.h"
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

using runtime::NextTurn;
using runtime::Readable;
using runtime::ReadableOrTimer;
using runtime::Socket;
using runtime::Writable;

// Room kept after a head for reading the body that follows it.
constexpr std::size_t kBodyRoom = 1024;
static_assert(Response::kMaxParts <= SocketOutput::kMaxParts);

// Builds and sends (or keeps) the answer to one request, on the worker's
// stack, so a parked connection's frame does not hold it.
Persistence answer(const Router& router, const RequestHead& head, BodyReader& body, Output& out) {
  Response response(head, out, body);
  router.serve(head, body, response);
  response.finish();
  return response.persistence();
}

// One request as it is read and answered, from its first byte on: out of the
// connection's frame, so that a connection parked between requests holds none
// of it. A connection that closes keeps its last one for its lingering.
struct RequestInProgress {
  HeadParser parser;
  RequestHead head;
  std::optional<BodyReader> body;
  std::optional<Lingering> lingering;
};

// Once the request's head is complete: the head and the body as the handler
// sees them, and the answer.
Persistence answer_first(const Router& router, RequestInProgress& request, ReadBuffer& buffer,
                         ByteSource& source, Output& out) {
  const std::size_t head_length = request.parser.head_length();
  request.head = request.parser.head(buffer.view(kHeadLimit));
  if (request.head.has_body() && buffer.capacity() - head_length < kBodyRoom) {
    // Growing moves the bytes the head's views point into.
    buffer.grow(head_length + kBodyRoom);
    request.head = request.parser.head(buffer.view(kHeadLimit));
  }
  request.body.emplace(source, buffer, out, request.head, head_length);
  return answer(router, request.head, *request.body, out);
}

// The connection's own thread of execution, on the socket its promise made of the accepted
// descriptor. Parked between requests, its frame holds the socket, the output and the buffer's
// bookkeeping only: the buffer's memory is lent by the worker while there are bytes to read or
// keep.
runtime::Task serve(runtime::Accepted, const Router& router) {
  Socket& socket = co_await runtime::this_socket();
  SocketSource source(socket);
  SocketOutput out(socket);
  ReadBuffer buffer(socket.worker->blocks());
  std::unique_ptr<RequestInProgress> request;
  // How the connection ends: at once, or after lingering; or lingering only if
  // the client's bytes may remain unread once the answer has gone: a body
  // nobody read, pipelined bytes after it (`left_unread`), or bytes the socket
  // has not handed over.
  std::optional<Linger> linger;
  bool linger_if_unread = false;
  bool left_unread = false;

  while (true) {
    // Until the next request's first bytes arrive, nothing of it is held.
    Received got;
    while (buffer.size() == 0 && (got = buffer.receive(source)) != Received::bytes) {
      if (got == Received::end) co_return;
      if (got == Received::turn_over) co_await NextTurn{};
      else co_await Readable{};
    }
    request = std::make_unique<RequestInProgress>();

    // Read until the head is complete, refused, or over the limit.
    HeadParser::Status status;
    bool too_large = false;
    while ((status = request->parser.parse(buffer.view(kHeadLimit))) ==
           HeadParser::Status::incomplete) {
      if (buffer.size() >= kHeadLimit) {
        too_large = true;
        break;
      }
      if (buffer.size() == buffer.capacity())
        buffer.grow(buffer.capacity() * 4 < kHeadLimit ? buffer.capacity() * 4 : kHeadLimit);
      while ((got = buffer.receive(source)) != Received::bytes) {
        // Gone before a whole request arrived: nobody to answer.
        if (got == Received::end) co_return;
        if (got == Received::turn_over) co_await NextTurn{};
        else co_await Readable{};
      }
    }
    if (too_large || status == HeadParser::Status::refused) {
      out.send(refusal_reply(too_large ? Refusal::head_too_large : request->parser.refusal()));
      // Whatever follows a refused head is unread.
      linger = too_large ? Linger::brief : Linger::full;
      break;
    }

    Persistence next = answer_first(router, *request, buffer, source, out);
    while (request->body->waiting()) {
      // The answer needs body bytes still on their way, or reading them has
      // used up the turn. A client that waits for "100 Continue" must have it
      // before it sends them.
      while (out.flush_blocked()) co_await Writable{};
      if (request->body->turn_over()) co_await NextTurn{};
      else co_await Readable{};
      request->body->resume();
      next = answer(router, request->head, *request->body, out);
    }
    if (next == Persistence::close_body_too_large) {
      linger = Linger::brief;
      break;
    }
    if (next == Persistence::close) {
      linger_if_unread = true;
      left_unread = request->body->pending() || buffer.size() > request->body->end();
      break;
    }
    // The request is done with: an answer the socket cannot take yet waits
    // without it.
    buffer.remove_prefix(request->body->end());
    request.reset();
    while (out.flush_blocked()) co_await Writable{};
    if (out.broken()) co_return;
    // A client that keeps requests coming without pause lets the others on
    // this worker have their turn too.
    if (runtime::turn_used_up(socket)) co_await NextTurn{};
  }

  // What was read is done with, and what still comes is dropped unread.
  buffer.clear();
  // The answer goes out whole before the connection ends.
  while (out.flush_blocked()) co_await Writable{};
  if (out.broken()) co_return;
  if (linger_if_unread && (left_unread || runtime::may_have_bytes(socket))) linger = Linger::full;
  if (!linger) co_return;
  request->lingering.emplace(socket, *linger);
  for (auto step = request->lingering->drop_incoming(); step != Lingering::Step::done;
       step = request->lingering->drop_incoming()) {
    if (step == Lingering::Step::next_turn) co_await NextTurn{};
    else co_await ReadableOrTimer{};
  }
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
