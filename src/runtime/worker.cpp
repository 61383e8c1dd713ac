#include "runtime/worker.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>
#include <utility>

#include "error_text.h"

namespace jotpane::runtime {
namespace {

// Events taken from epoll in one call.
constexpr int kEventBatch = 256;

// Reading can go on: bytes, the peer's end, or an error that a read reports.
constexpr unsigned kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
// Writing can go on, or fail at once.
constexpr unsigned kWriteEvents = EPOLLOUT | EPOLLHUP | EPOLLERR;
// The peer will send nothing more.
constexpr unsigned kEndEvents = EPOLLRDHUP | EPOLLHUP | EPOLLERR;

}  // namespace

Socket::~Socket() {
  if (worker != nullptr) worker->forget(*this);
  if (fd >= 0) ::close(fd);
}

void Worker::Line::push(Socket& socket) noexcept {
  socket.next_in_line = nullptr;
  if (last == nullptr) first = &socket;
  else last->next_in_line = &socket;
  last = &socket;
}

Socket* Worker::Line::pop() noexcept {
  Socket* socket = first;
  if (socket != nullptr) {
    first = socket->next_in_line;
    if (first == nullptr) last = nullptr;
  }
  return socket;
}

Worker::Worker() : epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (epoll_fd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET;
  event.data.ptr = nullptr;  // the one event that is not a connection's
  if (wake_fd_ < 0 || ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &event) != 0) {
    const int error = errno;
    if (wake_fd_ >= 0) ::close(wake_fd_);
    ::close(epoll_fd_);
    throw std::system_error(error, std::generic_category(), "eventfd");
  }
}

Worker::~Worker() {
  // Destroying a coroutine frees its frame, whose socket unlinks itself.
  while (held_ != nullptr) held_->coroutine.destroy();
  ::close(wake_fd_);
  ::close(epoll_fd_);
}

void Worker::listen(Listening& listening) {
  // Level-triggered, so that what one pass leaves in the backlog is reported
  // again; exclusive, so that a new connection wakes one waiting worker, not all.
  epoll_event event{};
  event.events = EPOLLIN | EPOLLEXCLUSIVE;
  event.data.ptr = nullptr;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listening.fd, &event) != 0)
    throw std::system_error(errno, std::generic_category(), "epoll_ctl");
  event.events = EPOLLIN | EPOLLET;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listening.resume_fd, &event) != 0) {
    const int error = errno;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listening.fd, nullptr);
    throw std::system_error(error, std::generic_category(), "epoll_ctl");
  }
  listening_ = &listening;
  accepting_ = true;
  listening.running.fetch_add(1, std::memory_order_relaxed);
}

void Worker::hold(Socket& socket) noexcept {
  socket.worker = this;
  socket.next_held = held_;
  if (held_ != nullptr) held_->previous_held = &socket;
  held_ = &socket;
  socket.held = true;
  held_count_.store(held_count_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (listening_ != nullptr) listening_->held.fetch_add(1, std::memory_order_relaxed);
}

bool Worker::watch(Socket& socket) noexcept {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = &socket;
  socket.watched = ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, socket.fd, &event) == 0;
  return socket.watched;
}

bool Worker::adopt(Socket& socket) noexcept {
  hold(socket);
  return watch(socket);
}

void Worker::adopt_and_run(Socket& socket) noexcept {
  hold(socket);
  socket.readable = true;  // a read finding nothing says so, and the socket is watched then
  socket.wait = Wait::queued_or_running;
  run_queue_.push(socket);
}

void Worker::forget(Socket& socket) noexcept {
  cancel_timer(socket);
  if (running_ == &socket) running_ = nullptr;
  if (!socket.held) return;
  if (socket.previous_held != nullptr) socket.previous_held->next_held = socket.next_held;
  else held_ = socket.next_held;
  if (socket.next_held != nullptr) socket.next_held->previous_held = socket.previous_held;
  socket.held = false;
  held_count_.store(held_count_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  if (listening_ != nullptr) listening_->held.fetch_sub(1, std::memory_order_relaxed);
}

bool Worker::over_share() const noexcept {
  const std::size_t workers = listening_->running.load(std::memory_order_relaxed);
  return held() * workers >
         listening_->held.load(std::memory_order_relaxed) + kShareSlack * workers;
}

bool Worker::within_share() const noexcept {
  return held() * listening_->running.load(std::memory_order_relaxed) <=
         listening_->held.load(std::memory_order_relaxed);
}

void Worker::start_accepting() noexcept {
  if (accepting_) return;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLEXCLUSIVE;
  event.data.ptr = nullptr;
  accepting_ = ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listening_->fd, &event) == 0;
}

void Worker::stop_accepting() noexcept {
  // An exclusive registration cannot be modified, only removed and added again.
  if (accepting_) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listening_->fd, nullptr);
  accepting_ = false;
}

void Worker::hand_on() const noexcept {
  Worker* least = nullptr;
  for (Worker* other : listening_->workers) {
    if (other == this || other->gave_up_.load(std::memory_order_relaxed)) continue;
    if (least == nullptr || other->held() < least->held()) least = other;
  }
  if (least != nullptr) least->wake();
}

void Worker::pause_accepting(Clock::rep until) noexcept {
  // A later pause set by another worker meanwhile stands.
  Clock::rep seen = listening_->paused_until.load(std::memory_order_relaxed);
  while (seen < until && !listening_->paused_until.compare_exchange_weak(seen, until)) {
  }
  if (seen > until) until = seen;
  stop_accepting();
  // Every worker wakes when it falls due, whichever set it last.
  const Clock::duration since_boot{until};
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_boot);
  itimerspec due{};
  due.it_value.tv_sec = static_cast<time_t>(seconds.count());
  due.it_value.tv_nsec = static_cast<long>((since_boot - seconds).count());
  if (due.it_value.tv_sec == 0 && due.it_value.tv_nsec == 0) due.it_value.tv_nsec = 1;
  ::timerfd_settime(listening_->resume_fd, TFD_TIMER_ABSTIME, &due, nullptr);
}

std::string Worker::accept_connections(bool woken) {
  Listening& listening = *listening_;
  Clock::rep paused_until = listening.paused_until.load(std::memory_order_relaxed);
  if (paused_until != 0) {
    if (Clock::now().time_since_epoch().count() < paused_until) {
      stop_accepting();
      // Timers set out of order may have woken us early: set it again.
      if (woken) pause_accepting(paused_until);
      return {};
    }
    listening.paused_until.compare_exchange_strong(paused_until, 0);
  }
  if (!accepting_) {
    // Back to its share: the listener goes back in, and reports what waits.
    if (within_share()) start_accepting();
    return {};
  }
  if (!woken) return {};
  for (std::size_t taken = 0; taken < kAcceptBatch; ++taken) {
    if (over_share()) {
      stop_accepting();
      hand_on();
      return {};
    }
    const int fd = ::accept4(listening.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      listening.acceptor->serve(fd, *this);
      // Its first turn before the next is taken: one answered and closed at
      // once counts against the share no longer.
      run_queued();
      continue;
    }
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) return {};
    AcceptFailure failure = listening.acceptor->failed(error);
    switch (failure.verdict) {
      case AcceptFailure::Verdict::skip: break;
      case AcceptFailure::Verdict::pause:
        pause_accepting(failure.resume_at.time_since_epoch().count());
        return {};
      case AcceptFailure::Verdict::fail: return std::move(failure.error);
    }
  }
  return {};
}

std::string Worker::give_up(std::string error) noexcept {
  gave_up_.store(true, std::memory_order_relaxed);
  if (listening_ != nullptr) {
    // The others share the connections to come without it.
    stop_accepting();
    listening_->held.fetch_sub(held(), std::memory_order_relaxed);
    listening_->running.fetch_sub(1, std::memory_order_relaxed);
    listening_ = nullptr;
  }
  return error;
}

void Worker::wake() noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void Worker::TimerList::append(Socket& socket) noexcept {
  socket.previous_timer = last;
  socket.next_timer = nullptr;
  if (last == nullptr) first = &socket;
  else last->next_timer = &socket;
  last = &socket;
}

void Worker::TimerList::remove(Socket& socket) noexcept {
  if (socket.previous_timer != nullptr) socket.previous_timer->next_timer = socket.next_timer;
  else first = socket.next_timer;
  if (socket.next_timer != nullptr) socket.next_timer->previous_timer = socket.previous_timer;
  else last = socket.previous_timer;
  socket.previous_timer = nullptr;
  socket.next_timer = nullptr;
}

void Worker::set_timer(Socket& socket, Linger length) noexcept {
  cancel_timer(socket);
  socket.timer_length = length;
  // The clock never goes back and every timer in the list has this length, so
  // none already there falls due after this one.
  socket.deadline = Clock::now() + linger_time(length);
  timers_[static_cast<std::size_t>(length)].append(socket);
  socket.timer_set = true;
}

void Worker::cancel_timer(Socket& socket) noexcept {
  if (!socket.timer_set) return;
  timers_[static_cast<std::size_t>(socket.timer_length)].remove(socket);
  socket.timer_set = false;
}

void Worker::park_for_next_turn(Socket& socket) noexcept {
  socket.wait = Wait::next_turn;
  next_turn_.push(socket);
}

void Worker::make_runnable(Socket& socket) noexcept {
  if (socket.wait == Wait::queued_or_running) return;  // already in line
  socket.wait = Wait::queued_or_running;
  socket.used_this_turn = 0;
  run_queue_.push(socket);
}

int Worker::next_timeout_ms() const noexcept {
  // Someone waits for its next turn, or was taken before the loop ran: just look.
  if (next_turn_.first != nullptr || run_queue_.first != nullptr) return 0;
  const Socket* soonest = nullptr;
  for (const TimerList& list : timers_) {
    if (list.first != nullptr && (soonest == nullptr || list.first->deadline < soonest->deadline))
      soonest = list.first;
  }
  if (soonest == nullptr) return -1;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(soonest->deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, std::numeric_limits<int>::max()));
}

void Worker::note_event(Socket& socket, unsigned events) noexcept {
  if (events & kReadEvents) socket.readable = true;
  if (events & kEndEvents) socket.peer_closed = true;
  if (events & kWriteEvents) socket.writable = true;
  bool ready = false;
  switch (socket.wait) {
    case Wait::readable:
    case Wait::readable_or_timer: ready = socket.readable; break;
    case Wait::writable: ready = socket.writable; break;
    case Wait::queued_or_running:
    case Wait::next_turn: break;
  }
  if (ready) make_runnable(socket);
}

void Worker::wake_due_timers() noexcept {
  const auto now = Clock::now();
  for (TimerList& list : timers_) {
    while (list.first != nullptr && list.first->deadline <= now) {
      Socket& socket = *list.first;
      cancel_timer(socket);
      // A timer ends a timed wait only. A connection that runs, or waits for
      // something else, finds its timer gone when it next waits for it.
      if (socket.wait == Wait::readable_or_timer) make_runnable(socket);
    }
  }
}

void Worker::run_queued() noexcept {
  // Resuming one connection never ends another, so every socket in line is
  // still alive when its turn comes; and it is in line once only.
  while (Socket* socket = run_queue_.pop()) {
    running_ = socket;
    socket->coroutine.resume();
    // Unless it has ended (and is forgotten), it has parked. One waiting for
    // its next turn is watched once it waits for its socket.
    if (running_ == nullptr || running_->watched || running_->wait == Wait::next_turn) continue;
    // A connection its worker cannot watch could wait for ever: it ends.
    if (!watch(*running_)) running_->coroutine.destroy();
  }
  running_ = nullptr;
}

std::string Worker::run(const std::stop_token& stop) {
  epoll_event events[kEventBatch];
  while (!stop.stop_requested()) {
    const int n = ::epoll_wait(epoll_fd_, events, kEventBatch, next_timeout_ms());
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up("epoll_wait: " + error_description(errno));
    }
    bool woken = false;  // by the listener, the end of a pause, or another thread
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr != nullptr)
        note_event(*static_cast<Socket*>(events[i].data.ptr), events[i].events);
      else woken = true;
    }
    wake_due_timers();
    // Those that gave up their turn go behind everyone who became ready meanwhile.
    while (Socket* socket = next_turn_.pop()) make_runnable(*socket);
    run_queued();
    // After serving, whose ended connections may have brought it back to its share.
    if (listening_ != nullptr && (woken || !accepting_) && !stop.stop_requested()) {
      std::string error = accept_connections(woken);
      if (!error.empty()) return give_up(std::move(error));
    }
  }
  return {};
}

}  // namespace jotpane::runtime
