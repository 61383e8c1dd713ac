/*
 * Passes the runtime's receive and send results on to the request flow, queueing output the socket
 * did not take until flush_blocked() drains it.
 */
#include "http/socket_io.h"

#include <cstring>

#include "runtime/io.h"

namespace jotpane::http {

std::size_t SocketSource::read(char* into, std::size_t room) {
  const std::size_t got = runtime::receive(socket_, into, room);
  if (got == runtime::kWouldWait) return kNothingYet;
  if (got == runtime::kTurnOver) return kTurnOver;
  return got;
}

bool SocketOutput::send(const iovec* parts, int count) {
  if (broken_ || count > kMaxParts) return false;
  iovec local[kMaxParts];
  // send_some() advances through the parts, so it gets a copy and the caller's array stays intact.
  std::memcpy(local, parts, sizeof(iovec) * static_cast<std::size_t>(count));
  iovec* iov = local;
  // While older bytes are still kept, new ones skip the socket and join the queue, or they would
  // overtake them.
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
  // False also means broken, which only broken() tells apart from drained.
  if (broken_ || kept_sent_ == kept_.size()) return false;
  iovec part{kept_.data() + kept_sent_, kept_.size() - kept_sent_};
  iovec* iov = &part;
  int count = 1;
  if (!send_some(iov, count)) return false;
  if (count > 0) {
    // With 100 bytes kept, 30 sent earlier and 50 taken now, iov_len is 20 and kept_sent_ becomes
    // 80.
    kept_sent_ = kept_.size() - iov->iov_len;
    return true;
  }
  kept_.clear();
  kept_.shrink_to_fit();  // an idle connection keeps nothing
  kept_sent_ = 0;
  return false;
}

bool SocketOutput::send_some(iovec*& iov, int& count) {
  if (runtime::send(socket_, iov, count) != runtime::Sent::failed) return true;
  broken_ = true;
  return false;
}

}  // namespace jotpane::http
