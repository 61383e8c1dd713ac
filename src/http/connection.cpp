#include "http/connection.h"

#include <unistd.h>

#include <cstddef>
#include <optional>

#include "http/body_reader.h"
#include "http/lingering.h"
#include "http/refusals.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "http/socket_io.h"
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

// The connection's own thread of execution; its socket has taken over `fd`.
runtime::Task serve([[maybe_unused]] int fd, const Router& router) {
  Socket& socket = co_await runtime::this_socket();
  SocketSource source(socket);
  SocketOutput out(socket);
  ReadBuffer buffer;
  HeadParser parser;
  // How the connection ends: at once, or after lingering; or lingering only if
  // the client's bytes may remain unread once the answer has gone: a body
  // nobody read, pipelined bytes after it (`left_unread`), or bytes the socket
  // has not handed over.
  std::optional<Linger> linger;
  bool linger_if_unread = false;
  bool left_unread = false;

  while (true) {
    // Read until the head is complete, refused, or over the limit.
    parser.reset();
    HeadParser::Status status;
    bool too_large = false;
    while ((status = parser.parse(buffer.view(kHeadLimit))) == HeadParser::Status::incomplete) {
      if (buffer.size() >= kHeadLimit) {
        too_large = true;
        break;
      }
      if (buffer.size() == buffer.capacity())
        buffer.grow(buffer.capacity() * 4 < kHeadLimit ? buffer.capacity() * 4 : kHeadLimit);
      Received got;
      while ((got = buffer.receive(source)) != Received::bytes) {
        // Gone before a whole request arrived: nobody to answer.
        if (got == Received::end) co_return;
        if (got == Received::turn_over) co_await NextTurn{socket};
        else co_await Readable{socket};
      }
    }
    if (too_large || status == HeadParser::Status::refused) {
      out.send(refusal_reply(too_large ? Refusal::head_too_large : parser.refusal()));
      // Whatever follows a refused head is unread.
      linger = too_large ? Linger::brief : Linger::full;
      break;
    }

    const std::size_t head_length = parser.head_length();
    RequestHead head = parser.head(buffer.view(kHeadLimit));
    if (head.has_body() && buffer.capacity() - head_length < kBodyRoom) {
      // Growing moves the bytes the head's views point into.
      buffer.grow(head_length + kBodyRoom);
      head = parser.head(buffer.view(kHeadLimit));
    }

    BodyReader body(source, buffer, out, head, head_length);
    Persistence next = answer(router, head, body, out);
    while (body.waiting()) {
      // The answer needs body bytes still on their way, or reading them has
      // used up the turn. A client that waits for "100 Continue" must have it
      // before it sends them.
      while (out.flush_blocked()) co_await Writable{socket};
      if (body.turn_over()) co_await NextTurn{socket};
      else co_await Readable{socket};
      body.resume();
      next = answer(router, head, body, out);
    }
    if (next == Persistence::close_after_brief_linger) {
      linger = Linger::brief;
      break;
    }
    if (next == Persistence::close) {
      linger_if_unread = true;
      left_unread = body.pending() || buffer.size() > body.end();
      break;
    }
    while (out.flush_blocked()) co_await Writable{socket};
    if (out.broken()) co_return;
    buffer.remove_prefix(body.end());
    // A client that keeps requests coming without pause lets the others on
    // this worker have their turn too.
    if (runtime::turn_used_up(socket)) co_await NextTurn{socket};
  }

  // The answer goes out whole before the connection ends.
  while (out.flush_blocked()) co_await Writable{socket};
  if (out.broken()) co_return;
  if (linger_if_unread && (left_unread || socket.readable)) linger = Linger::full;
  if (!linger) co_return;
  Lingering lingering(socket, *linger);
  for (auto step = lingering.drop_incoming(); step != Lingering::Step::done;
       step = lingering.drop_incoming()) {
    if (step == Lingering::Step::next_turn) co_await NextTurn{socket};
    else co_await ReadableOrTimer{socket};
  }
}

}  // namespace

runtime::Socket* start_connection(int fd, const Router& router) noexcept {
  runtime::Task task = serve(fd, router);
  Socket* socket = task.socket();
  if (socket == nullptr) ::close(fd);
  return socket;
}

runtime::Socket* Server::start(int fd) noexcept { return start_connection(fd, router_); }

}  // namespace jotpane::http
