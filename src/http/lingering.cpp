#include "http/lingering.h"

#include <sys/socket.h>

#include "runtime/worker.h"

namespace jotpane::http {

Lingering::Lingering(runtime::Socket& socket, Linger linger) noexcept
    : socket_(socket), source_(socket) {
  ::shutdown(socket.fd(), SHUT_WR);
  socket.set_timer(linger == Linger::full ? runtime::Clock::duration(kLingerTime)
                                          : runtime::Clock::duration(kBriefLingerTime));
}

Lingering::Step Lingering::drop_incoming() noexcept {
  // On the worker's stack, not in the connection's frame.
  char dropped[16384];
  while (true) {
    // The timer is gone once it has fallen due.
    if (left_ == 0 || !socket_.timer_set()) return Step::done;
    const std::size_t got = source_.read(dropped, left_ < sizeof dropped ? left_ : sizeof dropped);
    if (got == SocketSource::kTurnOver) return Step::next_turn;
    if (got == SocketSource::kNothingYet) return Step::wait;
    if (got == 0) return Step::done;  // the client ended, or the connection failed
    left_ -= got;
  }
}

}  // namespace jotpane::http
