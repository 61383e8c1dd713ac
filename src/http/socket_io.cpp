#include "http/socket_io.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "runtime/worker.h"

namespace jotpane::http {

using runtime::charge_turn;
using runtime::turn_used_up;

std::size_t SocketSource::read(char* into, std::size_t room) {
  if (!socket_.readable && !socket_.peer_closed) return kNothingYet;
  if (turn_used_up(socket_)) return kTurnOver;
  while (true) {
    const ssize_t n = ::recv(socket_.fd, into, room, 0);
    charge_turn(socket_, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (n > 0) {
      const auto got = static_cast<std::size_t>(n);
      // A short read emptied the socket; new bytes bring a new event.
      if (got < room) socket_.readable = false;
      return got;
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
    socket_.readable = false;
    if (socket_.peer_closed) return 0;
    return kNothingYet;
  }
}

bool SocketOutput::send(const iovec* parts, int count) {
  if (broken_ || count > kMaxParts) return false;
  iovec local[kMaxParts];
  std::memcpy(local, parts, sizeof(iovec) * static_cast<std::size_t>(count));
  iovec* iov = local;
  if (kept_sent_ == kept_.size() && !send_some(iov, count)) return false;
  for (int i = 0; i < count; ++i)
    kept_.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
  return true;
}

bool SocketOutput::send(std::string_view bytes) {
  iovec part{const_cast<char*>(bytes.data()), bytes.size()};
  return send(&part, 1);
}

bool SocketOutput::flush_blocked() {
  if (broken_ || kept_sent_ == kept_.size()) return false;
  iovec part{kept_.data() + kept_sent_, kept_.size() - kept_sent_};
  iovec* iov = &part;
  int count = 1;
  if (!send_some(iov, count)) return false;
  if (count > 0) {
    kept_sent_ = kept_.size() - iov->iov_len;
    return true;
  }
  kept_.clear();
  kept_.shrink_to_fit();  // an idle connection keeps nothing
  kept_sent_ = 0;
  return false;
}

bool SocketOutput::send_some(iovec*& iov, int& count) {
  while (count > 0 && socket_.writable) {
    std::size_t offered = 0;
    for (int i = 0; i < count; ++i) offered += iov[i].iov_len;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t n = ::sendmsg(socket_.fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        socket_.writable = false;
        break;
      }
      broken_ = true;
      return false;
    }
    auto left = static_cast<std::size_t>(n);
    charge_turn(socket_, left);
    // A short send filled the socket: trying again before it has room would
    // only fail. Room brings a new event.
    if (left < offered) socket_.writable = false;
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

}  // namespace jotpane::http
