/*
 * Makes non-blocking socket calls and sorts their results. Interrupted calls are repeated, a
 * would-block clears the readiness flag, and other errors are reported as the connection's end.
 * receive() stops at a used-up turn, while send() only charges it and goes on until everything is
 * sent or the socket is full.
 */
#include "runtime/io.h"

#include <sys/socket.h>

#include <cerrno>

#include "runtime/worker.h"

namespace jotpane::runtime {

std::size_t receive(Socket& socket, char* into, std::size_t room) noexcept {
  // A closed peer may have left bytes behind, so reading goes on until the kernel reports the end.
  if (!socket.readable_ && !socket.peer_closed_) return kWouldWait;
  if (turn_used_up(socket)) return kTurnOver;
  while (true) {
    const ssize_t n = ::recv(socket.fd_, into, room, 0);
    charge_turn(socket, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (n > 0) {
      const auto got = static_cast<std::size_t>(n);
      // A short read emptied the socket; new bytes bring a new event.
      if (got < room) socket.readable_ = false;
      return got;
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
    socket.readable_ = false;
    if (socket.peer_closed_) return 0;
    return kWouldWait;
  }
}

Sent send(Socket& socket, iovec*& parts, int& count) noexcept {
  while (count > 0) {
    if (!socket.writable_) return Sent::full;
    std::size_t offered = 0;
    for (int i = 0; i < count; ++i) offered += parts[i].iov_len;
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t n = ::sendmsg(socket.fd_, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Sent::failed;
      socket.writable_ = false;
      return Sent::full;
    }
    auto left = static_cast<std::size_t>(n);
    charge_turn(socket, left);
    // A short send filled the socket: trying again before it has room would
    // only fail. Room brings a new event.
    if (left < offered) socket.writable_ = false;
    // With parts of 100 and 50 bytes and 120 taken, the first is passed and the second starts 20
    // bytes in, 30 left. Empty parts are passed too.
    while (count > 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
  return Sent::all;
}

}  // namespace jotpane::runtime
