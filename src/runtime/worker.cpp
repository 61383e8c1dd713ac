#include "runtime/worker.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>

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

bool Worker::adopt(Socket& socket) noexcept {
  socket.worker = this;
  {
    std::lock_guard lock(held_lock_);
    socket.next_held = held_;
    if (held_ != nullptr) held_->previous_held = &socket;
    held_ = &socket;
    socket.held = true;
  }
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = &socket;
  // The registration is the hand-over: from here on only this worker's thread
  // touches the connection.
  return ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, socket.fd, &event) == 0;
}

void Worker::forget(Socket& socket) noexcept {
  cancel_timer(socket);
  if (!socket.held) return;
  std::lock_guard lock(held_lock_);
  if (socket.previous_held != nullptr) socket.previous_held->next_held = socket.next_held;
  else held_ = socket.next_held;
  if (socket.next_held != nullptr) socket.next_held->previous_held = socket.previous_held;
  socket.held = false;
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
  if (next_turn_.first != nullptr) return 0;  // someone waits for its next turn: just look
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

std::string Worker::run(const std::stop_token& stop) {
  epoll_event events[kEventBatch];
  while (!stop.stop_requested()) {
    const int n = ::epoll_wait(epoll_fd_, events, kEventBatch, next_timeout_ms());
    if (n < 0) {
      if (errno == EINTR) continue;
      return "epoll_wait: " + error_description(errno);
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr != nullptr)
        note_event(*static_cast<Socket*>(events[i].data.ptr), events[i].events);
    }
    wake_due_timers();
    // Those that gave up their turn go behind everyone who became ready meanwhile.
    while (Socket* socket = next_turn_.pop()) make_runnable(*socket);
    // Resuming one connection never ends another, so every socket in line is
    // still alive when its turn comes; and it is in line once only.
    while (Socket* socket = run_queue_.pop()) socket->coroutine.resume();
  }
  return {};
}

}  // namespace jotpane::runtime
