#include "runtime/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/error_text.h"
#include "base/log.h"
#include "runtime/worker.h"

namespace jotpane::runtime {
namespace {

bool set_option(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Keep-alive probes find peers that vanished without a word (a machine switched
// off, a cable pulled), since a connection waits for bytes without any time
// limit: the first after this many seconds of silence, then one every so
// often, and the connection is dropped after so many unanswered.
constexpr int kKeepAliveIdleSeconds = 15;
constexpr int kKeepAliveIntervalSeconds = 15;
constexpr int kKeepAliveProbes = 9;

// Options that accepted sockets inherit from the listening one: no delay for
// small writes (an answer goes out in one gathered write), and the keep-alive
// probes.
bool set_connection_options(int fd) {
  return set_option(fd, IPPROTO_TCP, TCP_NODELAY, 1) &&
         set_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1) &&
         set_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleSeconds) &&
         set_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalSeconds) &&
         set_option(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes);
}

// Deferred accept: the kernel hands a connection over only once its first
// bytes have come (or, for one that sends nothing, after about this many
// seconds). A client sends as soon as it has connected, so the worker woken for
// a connection finds its first bytes there to read instead of waking again for
// them: take() hands each connection over as readable.
constexpr int kDeferAcceptSeconds = 1;

struct BindFailure {
  const char* call = nullptr;  // the system call that failed, or none
  int error = 0;
  bool no_ipv6 = false;  // the failure means this host has no usable IPv6
};

// A socket of `family` with the listener's options, bound to every local
// address at `port`. On failure `fd` is -1.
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

bool local_address(int fd, sockaddr_storage& addr) {
  socklen_t len = sizeof addr;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
}

std::string socket_address(int fd) {
  sockaddr_storage addr{};
  if (!local_address(fd, addr)) return "?";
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

// Accept failures that pause accepting: the workers wait and try again.
// (EAGAIN only says that no connection waits: the workers go back to their loops.)
bool is_passing(int error) {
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

// The length of the next round of a pause: 5 ms, then doubling up to 1 s.
std::chrono::milliseconds next_delay(std::chrono::milliseconds previous) noexcept {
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

Listener::Listener(Service& service, std::string_view name) : service_(service), name_(name) {}

Listener::~Listener() {
  if (resume_fd_ >= 0) ::close(resume_fd_);
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> Listener::open(std::int64_t port, std::string_view address) {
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

int Listener::port() const noexcept {
  sockaddr_storage addr{};
  if (!local_address(fd_, addr)) return 0;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

void Listener::join(Worker& worker) {
  if (resume_fd_ < 0) {
    resume_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (resume_fd_ < 0) throw std::system_error(errno, std::generic_category(), "timerfd_create");
  }
  // The timer wakes every worker when a pause ends. Edge-triggered and never
  // read: each time it falls due is an event.
  if (!worker.watch(resume_fd_, EPOLLIN | EPOLLET, Worker::Source::pause_timer))
    throw std::system_error(errno, std::generic_category(), "epoll_ctl");
  Member joining{&worker};
  start_accepting(joining);
  if (!joining.accepting) {
    const int error = errno;
    worker.unwatch(resume_fd_);
    throw std::system_error(error, std::generic_category(), "epoll_ctl");
  }
  worker.accept_from(this);
  members_.push_back(joining);
  live_workers_.fetch_add(1, std::memory_order_relaxed);
  connections_.fetch_add(worker.connections(), std::memory_order_relaxed);
}

Listener::Member& Listener::member(const Worker& worker) noexcept {
  auto it = members_.begin();
  while (it->worker != &worker) ++it;
  return *it;
}

void Listener::start_accepting(Member& member) noexcept {
  if (member.accepting) return;
  // Level-triggered, so that what one pass leaves waiting is reported again;
  // exclusive, so that a new connection wakes one waiting worker, not all.
  member.accepting =
      member.worker->watch(fd_, EPOLLIN | EPOLLEXCLUSIVE, Worker::Source::listening_socket);
  member.taken_since_queued = 0;
}

void Listener::requeue(Member& member) noexcept {
  stop_accepting(member);
  start_accepting(member);
}

void Listener::stop_accepting(Member& member) noexcept {
  // An exclusive registration cannot be modified, only removed and added again.
  if (member.accepting) member.worker->unwatch(fd_);
  member.accepting = false;
}

bool Listener::over_share(const Worker& worker) const noexcept {
  const std::size_t workers = live_workers_.load(std::memory_order_relaxed);
  return worker.connections() * workers >
         connections_.load(std::memory_order_relaxed) + kShareSlack * workers;
}

bool Listener::within_share(const Worker& worker) const noexcept {
  return worker.connections() * live_workers_.load(std::memory_order_relaxed) <=
         connections_.load(std::memory_order_relaxed);
}

void Listener::hand_on(const Worker& worker) const noexcept {
  Worker* least = nullptr;
  for (const Member& member : members_) {
    Worker* other = member.worker;
    if (other == &worker || other->gave_up()) continue;
    if (least == nullptr || other->connections() < least->connections()) least = other;
  }
  if (least != nullptr) least->wake();
}

bool Listener::paused() noexcept {
  Clock::rep until = paused_until_.load(std::memory_order_relaxed);
  if (until == 0) return false;
  if (Clock::now().time_since_epoch().count() < until) return true;
  paused_until_.compare_exchange_strong(until, 0);
  return false;
}

std::string Listener::after_pass(Worker& worker, bool looked) {
  Member& joined = member(worker);
  if (!joined.accepting) {
    rejoin(joined);
    return {};
  }
  return looked ? take(joined) : std::string();
}

void Listener::rejoin(Member& member) noexcept {
  // Back in, the listening socket reports at the next look what waits.
  if (!paused() && within_share(*member.worker)) start_accepting(member);
}

std::string Listener::take(Member& member) {
  Worker& worker = *member.worker;
  // Paused by another worker since this one last looked.
  if (paused()) {
    stop_accepting(member);
    return {};
  }
  for (std::size_t count = 0; count < kAcceptBatch; ++count) {
    if (over_share(worker)) {
      stop_accepting(member);
      hand_on(worker);
      return {};
    }
    const std::uint64_t rounds = rounds_.load(std::memory_order_relaxed);
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) return {};
      if (is_lost_connection(error)) continue;
      std::string text = accept_failed(error);
      if (!text.empty()) return text;
      stop_accepting(member);
      return {};
    }
    accept_succeeded(rounds);
    ++member.taken_since_queued;
    // Without memory for it, the client sees the connection close.
    Socket* socket = service_.start(fd);
    if (socket == nullptr) continue;
    // Its first turn before the next is taken: one answered and closed at
    // once counts against the share no longer. Its first bytes are there: a
    // deferred accept (kDeferAcceptSeconds) hands a connection over once they
    // have come.
    worker.run_now(*socket, /*readable=*/true);
    if (member.taken_since_queued >= kRequeueEvery) {
      // What still waits is reported to it again at its next look.
      requeue(member);
      return {};
    }
  }
  return {};
}

void Listener::accept_succeeded(std::uint64_t rounds) noexcept {
  if (!retrying_.load(std::memory_order_relaxed)) return;
  const std::lock_guard lock(pause_lock_);
  if (rounds_.load(std::memory_order_relaxed) != rounds) return;
  delay_ = std::chrono::milliseconds(0);
  retrying_.store(false, std::memory_order_relaxed);
}

std::string Listener::accept_failed(int error) {
  std::string text = "accept tcp " + local_address_ + ": accept4: " + error_description(error);
  if (!is_passing(error)) return text;
  const std::lock_guard lock(pause_lock_);
  const auto now = Clock::now();
  // Another worker's failure in the same round: that round's pause stands, logged once.
  if (now.time_since_epoch().count() < paused_until_.load(std::memory_order_relaxed)) return {};
  delay_ = next_delay(delay_);
  const Clock::duration until = (now + delay_).time_since_epoch();
  paused_until_.store(until.count(), std::memory_order_relaxed);
  retrying_.store(true, std::memory_order_relaxed);
  rounds_.fetch_add(1, std::memory_order_relaxed);
  // The steady clock is CLOCK_MONOTONIC: every worker wakes when the pause ends.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(until);
  itimerspec due{};
  due.it_value.tv_sec = static_cast<time_t>(seconds.count());
  due.it_value.tv_nsec = static_cast<long>((until - seconds).count());
  if (due.it_value.tv_sec == 0 && due.it_value.tv_nsec == 0) due.it_value.tv_nsec = 1;
  ::timerfd_settime(resume_fd_, TFD_TIMER_ABSTIME, &due, nullptr);
  log_line(name_ + ": Accept error: " + text + "; retrying in " + format_delay(delay_));
  return {};
}

void Listener::leave(Worker& worker) noexcept {
  stop_accepting(member(worker));
  connections_.fetch_sub(worker.connections(), std::memory_order_relaxed);
  live_workers_.fetch_sub(1, std::memory_order_relaxed);
  worker.accept_from(nullptr);
}

}  // namespace jotpane::runtime
