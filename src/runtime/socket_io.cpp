/*
 * Moves bytes between a connection's socket and the request flow without blocking, and drains the
 * socket before a close. Reading and sending trust the readiness flags the worker's events set,
 * and clear a flag once the kernel shows the socket drained or full. The caller then parks, and
 * the next edge-triggered event sets the flag again. Transfers are charged to the connection's
 * turn.
 */
#include "runtime/socket_io.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "runtime/worker.h"

namespace jotpane::runtime {

std::size_t SocketSource::read(char* into, std::size_t room) {
  // After the peer's end, bytes may still be unread though no new event will come, so reading goes
  // on until recv reports the end.
  if (!socket_.readable && !socket_.peer_closed) return kNothingYet;
  while (true) {
    const ssize_t n = ::recv(socket_.fd, into, room, 0);
    if (n > 0) {
      const auto got = static_cast<std::size_t>(n);
      // A short read emptied the socket; new bytes bring a new event.
      if (got < room) socket_.readable = false;
      charge_turn(socket_, got);
      return got;
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    // A failed connection reads as ended, like an orderly close.
    if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
    socket_.readable = false;
    if (socket_.peer_closed) return 0;
    return kNothingYet;
  }
}

bool SocketOutput::send(const iovec* parts, int count) {
  if (broken_ || count > kMaxParts) return false;
  iovec local[kMaxParts];
  // send_some() advances the entries it works through, so it gets a copy and the caller's array
  // stays as it was.
  std::memcpy(local, parts, sizeof(iovec) * static_cast<std::size_t>(count));
  iovec* iov = local;
  // While older bytes are still kept, nothing goes to the socket directly: the new parts queue
  // behind them, or the answer would arrive out of order.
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
    // With 100 bytes kept, 40 sent before and 25 taken now, 35 remain, so this becomes 65.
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
    // If parts of 10 and 20 bytes meet a send of 15, the first is passed over and the second
    // starts 5 bytes in, with 15 left.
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

Lingering::Lingering(Socket& socket, Clock::duration time, std::size_t max_bytes) noexcept
    : socket_(socket), deadline_(Clock::now() + time), left_(max_bytes) {
  ::shutdown(socket.fd, SHUT_WR);
}

Lingering::Step Lingering::discard() noexcept {
  // On the worker's stack, not in the connection's frame.
  char dropped[16384];
  while (true) {
    if (left_ == 0 || Clock::now() >= deadline_) return Step::done;
    // A full read is charged 16384 + 1024 bytes, so four of them use up a fresh turn of 65536.
    if (turn_used_up(socket_)) return Step::next_turn;
    if (!socket_.readable && !socket_.peer_closed) return Step::wait;
    // Capping the room at what is left keeps the subtraction below from wrapping.
    const std::size_t room = left_ < sizeof dropped ? left_ : sizeof dropped;
    const ssize_t n = ::recv(socket_.fd, dropped, room, 0);
    if (n > 0) {
      const auto got = static_cast<std::size_t>(n);
      if (got < room) socket_.readable = false;  // drained: new bytes bring a new event
      left_ -= got;
      charge_turn(socket_, got);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !socket_.peer_closed) {
      socket_.readable = false;
      return Step::wait;
    }
    return Step::done;  // the client ended, or the connection failed
  }
}

}  // namespace jotpane::runtime
