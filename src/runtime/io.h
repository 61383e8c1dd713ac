#pragma once
// Reading and writing a connection's socket without waiting. These keep what
// the worker needs to know (runtime/socket.h): readiness is forgotten when a
// read finds the socket drained or a send finds it full, so the connection
// parks until the next edge-triggered event brings it back, and every call
// counts against the connection's turn (runtime/worker.h). What runs on a
// worker reads and writes its socket through these; the readiness itself is
// beyond its reach.
#include <sys/uio.h>

#include <cstddef>
#include <limits>

#include "runtime/socket.h"

namespace jotpane::runtime {

// What receive() returns instead of a count of bytes.
constexpr std::size_t kWouldWait = std::numeric_limits<std::size_t>::max();  // park: Readable
constexpr std::size_t kTurnOver = kWouldWait - 1;  // give up the turn: NextTurn

// Reads at most `room` bytes: how many, 0 at the peer's end or when the
// connection has failed, kWouldWait when nothing has arrived, or kTurnOver,
// without reading, once the connection has used up its turn.
std::size_t receive(Socket& socket, char* into, std::size_t room) noexcept;

enum class Sent {
  all,     // every part sent
  full,    // the socket took what it could: park (Writable), then send the rest
  failed,  // the peer is gone
};

// Sends what the socket takes of `count` parts, advancing `parts` and `count`
// past what it took.
Sent send(Socket& socket, iovec*& parts, int& count) noexcept;

// Whether bytes may be waiting to be read: the worker has seen the socket
// readable since a read last drained it.
inline bool may_have_bytes(const Socket& socket) noexcept { return socket.readable_; }

}  // namespace jotpane::runtime
