#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "error_text.h"
#include "http/connection.h"
#include "log.h"
#include "runtime/runtime.h"

namespace jotpane::http {
namespace {

bool set_option(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Keep-alive probes find peers that vanished without a word (a machine switched
// off, a cable pulled), since reading a connection has no time limit: the first
// after this many seconds of silence, then one every so often, and the
// connection is dropped after so many unanswered.
constexpr int kKeepAliveIdleSeconds = 15;
constexpr int kKeepAliveIntervalSeconds = 15;
constexpr int kKeepAliveProbes = 9;

// Options that accepted sockets inherit from the listening one: no delay for
// small writes, and the keep-alive probes.
bool set_connection_options(int fd) {
  return set_option(fd, IPPROTO_TCP, TCP_NODELAY, 1) &&
         set_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1) &&
         set_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleSeconds) &&
         set_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalSeconds) &&
         set_option(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes);
}

// A client sends its request as soon as it has connected, so the kernel
// hands a connection over only once its first bytes have come (or, for one that
// sends nothing, after about this many seconds): the worker woken for it finds
// the request there to read, instead of waking again for it.
constexpr int kDeferAcceptSeconds = 1;

struct BindFailure {
  const char* call = nullptr;  // the system call that failed, or none
  int error = 0;
  bool no_ipv6 = false;  // the failure means this host has no usable IPv6
};

// A socket of `family` with the server's options, bound to every local address
// at `port`. On failure `fd` is -1.
BindFailure bind_wildcard(int family, std::uint16_t port, int& fd) {
  const bool ipv6 = family == AF_INET6;
  auto fail = [&](const char* call, bool no_ipv6) {
    BindFailure f{call, errno, ipv6 && no_ipv6};
    if (fd >= 0) ::close(fd);
    fd = -1;
    return f;
  };
  // Non-blocking: every worker waits for connections in its event loop, and
  // the one woken may find that another took the connection first.
  fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("socket", true);
  if (ipv6 && !set_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0)) return fail("setsockopt", true);
  if (!set_option(fd, SOL_SOCKET, SO_REUSEADDR, 1) || !set_connection_options(fd) ||
      !set_option(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, kDeferAcceptSeconds))
    return fail("setsockopt", false);
  int rc;
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) return fail("bind", errno == EADDRNOTAVAIL);
  return {};
}

std::string socket_address(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "?";
  char host[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&addr);
  ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
}

// Accept failures that are retried: the server waits and tries again. (EAGAIN
// only says that no connection waits: the workers go back to their loops.)
bool is_retried(int error) {
  return error == EMFILE || error == ENFILE || error == EINTR || error == ETIMEDOUT;
}

// A client that went away before its connection was taken, or a network error
// the kernel hands over with it: that connection is lost, nothing else.
bool is_lost_connection(int error) {
  switch (error) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH: return true;
    default: return false;
  }
}

// The wait before the next accept after a passing failure: 5 ms, then
// doubling up to 1 s.
std::chrono::milliseconds next_retry_delay(std::chrono::milliseconds previous) noexcept {
  using std::chrono::milliseconds;
  if (previous.count() == 0) return milliseconds(5);
  milliseconds next = previous * 2;
  return next > milliseconds(1000) ? milliseconds(1000) : next;
}

// "5ms", "640ms", "1s".
std::string format_delay(std::chrono::milliseconds delay) {
  if (delay.count() % 1000 == 0) return std::to_string(delay.count() / 1000) + "s";
  return std::to_string(delay.count()) + "ms";
}

}  // namespace

std::optional<std::string> Server::listen(std::int64_t port, std::string_view address) {
  if (port < 0 || port > 65535) {
    std::string where(address.starts_with(':') ? address.substr(1) : address);
    return "listen tcp: address " + where + ": invalid port";
  }
  const std::string prefix = "listen tcp " + std::string(address) + ": ";
  const auto wanted = static_cast<std::uint16_t>(port);

  // One IPv6 socket takes IPv4 clients as well; a host without IPv6 (no such
  // sockets, no mapped addresses, or IPv6 switched off) gets an IPv4 socket.
  BindFailure failed = bind_wildcard(AF_INET6, wanted, fd_);
  if (failed.call != nullptr && failed.no_ipv6) failed = bind_wildcard(AF_INET, wanted, fd_);
  if (failed.call != nullptr) return prefix + failed.call + ": " + error_description(failed.error);
  if (::listen(fd_, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    return prefix + "listen: " + error_description(error);
  }
  local_address_ = socket_address(fd_);
  return std::nullopt;
}

void Server::accept_on(runtime::Runtime& runtime) { runtime.listen(fd_, *this); }

void Server::serve(int fd, runtime::Worker& worker) noexcept {
  // A connection taken ends the round of retries.
  if (retrying_.load(std::memory_order_relaxed)) {
    const std::lock_guard lock(retry_lock_);
    retry_delay_ = std::chrono::milliseconds(0);
    retrying_.store(false, std::memory_order_relaxed);
  }
  // Without memory for it, or when its worker cannot watch it, the client
  // sees the connection close.
  start_connection(fd, worker, router_);
}

runtime::AcceptFailure Server::failed(int error) {
  using Verdict = runtime::AcceptFailure::Verdict;
  if (is_lost_connection(error)) return {Verdict::skip, {}, {}};
  std::string text = "accept tcp " + local_address_ + ": accept4: " + error_description(error);
  if (!is_retried(error)) return {Verdict::fail, {}, std::move(text)};
  const std::lock_guard lock(retry_lock_);
  const auto now = runtime::Clock::now();
  // Another worker's failure in the same round: that round's wait stands, logged once.
  if (now < retry_until_) return {Verdict::pause, retry_until_, {}};
  retry_delay_ = next_retry_delay(retry_delay_);
  retry_until_ = now + retry_delay_;
  retrying_.store(true, std::memory_order_relaxed);
  log_line("http: Accept error: " + text + "; retrying in " + format_delay(retry_delay_));
  return {Verdict::pause, retry_until_, {}};
}

}  // namespace jotpane::http
