#include "http/connection.h"

#include <unistd.h>

#include <chrono>
#include <cstddef>

#include "http/body_reader.h"
#include "http/refusals.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "runtime/socket_io.h"
#include "runtime/task.h"

namespace jotpane::http {
namespace {

using runtime::Clock;
using runtime::Lingering;
using runtime::NextTurn;
using runtime::Readable;
using runtime::ReadableUntil;
using runtime::Socket;
using runtime::SocketOutput;
using runtime::SocketSource;
using runtime::Writable;

// Room kept after a head for reading the body that follows it.
constexpr std::size_t kBodyRoom = 1024;
static_assert(Response::kMaxParts <= SocketOutput::kMaxParts);

// How long a connection that closes with the client's bytes unread goes on
// dropping them: long enough for a client on a slow link to finish sending a
// body it could not know nobody would read, and to see the whole answer; short
// enough that a client that keeps sending ties up nothing for long.
constexpr auto kLingerTime = std::chrono::seconds(5);
// After refusing an oversized head or body the server has read little of what
// the client sends: the client gets this long to read the answer.
constexpr auto kRefusalLingerTime = std::chrono::milliseconds(500);
// The most bytes dropped while lingering: a few milliseconds of reading. A
// client that sends more after its answer has gone out is not listening.
constexpr std::size_t kLingerBytes = 16 * 1024 * 1024;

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
  // How the connection ends: at once, or after lingering for so long; or
  // lingering only if the client's bytes may remain unread once the answer
  // has gone: a body nobody read, pipelined bytes after it (`left_unread`), or
  // bytes the socket has not handed over.
  Clock::duration linger{};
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
      if (runtime::turn_used_up(socket)) co_await NextTurn{socket};
      Received got;
      while ((got = buffer.receive(source)) == Received::nothing_yet) co_await Readable{socket};
      if (got == Received::end) co_return;  // gone before a whole request arrived: nobody to answer
    }
    if (too_large || status == HeadParser::Status::refused) {
      out.send(refusal_reply(too_large ? Refusal::head_too_large : parser.refusal()));
      // Whatever follows a refused head is unread.
      linger = too_large ? kRefusalLingerTime : kLingerTime;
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
      // The answer needs body bytes still on their way. A client that waits
      // for "100 Continue" must have it before it sends them.
      while (out.flush_blocked()) co_await Writable{socket};
      co_await Readable{socket};
      body.resume();
      next = answer(router, head, body, out);
    }
    if (next == Persistence::close_after_delay) {
      linger = kRefusalLingerTime;
      break;
    }
    if (next == Persistence::close) {
      linger_if_unread = true;
      left_unread = body.pending() || buffer.size() > body.end();
      break;
    }
    while (out.flush_blocked()) co_await Writable{socket};
    if (out.broken()) co_return;
    buffer.discard_before(body.end());
    // A client that keeps requests coming without pause lets the others on
    // this worker have their turn too.
    if (runtime::turn_used_up(socket)) co_await NextTurn{socket};
  }

  // The answer goes out whole before the connection ends.
  while (out.flush_blocked()) co_await Writable{socket};
  if (out.broken()) co_return;
  if (linger_if_unread && (left_unread || socket.readable)) linger = kLingerTime;
  if (linger == Clock::duration::zero()) co_return;
  Lingering lingering(socket, linger, kLingerBytes);
  for (auto step = lingering.discard(); step != Lingering::Step::done; step = lingering.discard()) {
    if (step == Lingering::Step::next_turn) co_await NextTurn{socket};
    else co_await ReadableUntil{socket, lingering.deadline()};
  }
}

}  // namespace

bool start_connection(int fd, runtime::Worker& worker, const Router& router) {
  runtime::Task task = serve(fd, router);
  Socket* socket = task.socket();
  if (socket == nullptr) {
    ::close(fd);
    return false;
  }
  if (!worker.adopt(*socket)) {
    socket->coroutine.destroy();  // closes the descriptor
    return false;
  }
  return true;
}

}  // namespace jotpane::http
