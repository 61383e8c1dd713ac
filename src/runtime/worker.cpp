#include "runtime/worker.h"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>
#include <utility>

#include "base/error_text.h"
#include "runtime/listener.h"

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
  if (worker_ != nullptr) worker_->forget(*this);
  if (fd_ >= 0) ::close(fd_);
}

BlockPool& Socket::blocks() const noexcept { return worker_->blocks(); }

void Socket::set_timer(Clock::duration length) noexcept { worker_->set_timer(*this, length); }

void Worker::Queue::push(Socket& socket) noexcept {
  socket.next_in_queue_ = nullptr;
  if (last == nullptr) first = &socket;
  else last->next_in_queue_ = &socket;
  last = &socket;
}

Socket* Worker::Queue::pop() noexcept {
  Socket* socket = first;
  if (socket != nullptr) {
    first = socket->next_in_queue_;
    if (first == nullptr) last = nullptr;
  }
  return socket;
}

Worker::Worker() : epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (epoll_fd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  // Edge-triggered and never read: each write() is an event.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET;
  event.data.u64 = kWakeTag;
  if (wake_fd_ < 0 || ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &event) != 0) {
    const int error = errno;
    if (wake_fd_ >= 0) ::close(wake_fd_);
    ::close(epoll_fd_);
    throw std::system_error(error, std::generic_category(), "eventfd");
  }
}

Worker::~Worker() {
  // Destroying a coroutine frees its frame, whose socket unlinks itself.
  while (connections_ != nullptr) connections_->coroutine_.destroy();
  ::close(wake_fd_);
  ::close(epoll_fd_);
}

bool Worker::watch(Socket& socket) noexcept {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = &socket;
  socket.watched_ = ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, socket.fd_, &event) == 0;
  return socket.watched_;
}

void Worker::adopt_and_run(Socket& socket, bool readable) noexcept {
  socket.readable_ = readable;
  socket.worker_ = this;
  socket.next_connection_ = connections_;
  if (connections_ != nullptr) connections_->previous_connection_ = &socket;
  connections_ = &socket;
  connection_count_.store(connections() + 1, std::memory_order_relaxed);
  if (listener_ != nullptr) listener_->connection_opened();
  socket.wait_ = Wait::queued_or_running;
  run_queue_.push(socket);
}

bool Worker::watch(int fd, std::uint32_t events, Source source) noexcept {
  epoll_event event{};
  event.events = events;
  event.data.u64 = static_cast<std::uint64_t>(source);
  return ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) == 0;
}

void Worker::unwatch(int fd) noexcept { ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr); }

void Worker::run_now(Socket& socket, bool readable) noexcept {
  adopt_and_run(socket, readable);
  run_queued();
}

void Worker::forget(Socket& socket) noexcept {
  cancel_timer(socket);
  if (running_ == &socket) running_ = nullptr;
  if (socket.previous_connection_ != nullptr)
    socket.previous_connection_->next_connection_ = socket.next_connection_;
  else connections_ = socket.next_connection_;
  if (socket.next_connection_ != nullptr)
    socket.next_connection_->previous_connection_ = socket.previous_connection_;
  connection_count_.store(connections() - 1, std::memory_order_relaxed);
  if (listener_ != nullptr) listener_->connection_closed();
}

void Worker::wake() noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void Worker::TimerList::insert(Socket& socket) noexcept {
  // Behind every timer due no later. In a list of one length that is the
  // last: the clock never goes back.
  Socket* before = last;
  while (before != nullptr && before->deadline_ > socket.deadline_)
    before = before->previous_timer_;
  socket.previous_timer_ = before;
  socket.next_timer_ = before != nullptr ? before->next_timer_ : first;
  if (before != nullptr) before->next_timer_ = &socket;
  else first = &socket;
  if (socket.next_timer_ != nullptr) socket.next_timer_->previous_timer_ = &socket;
  else last = &socket;
}

void Worker::TimerList::remove(Socket& socket) noexcept {
  if (socket.previous_timer_ != nullptr) socket.previous_timer_->next_timer_ = socket.next_timer_;
  else first = socket.next_timer_;
  if (socket.next_timer_ != nullptr) socket.next_timer_->previous_timer_ = socket.previous_timer_;
  else last = socket.previous_timer_;
  socket.previous_timer_ = nullptr;
  socket.next_timer_ = nullptr;
}

void Worker::set_timer(Socket& socket, Clock::duration length) noexcept {
  cancel_timer(socket);
  // The list kept for this length, or a free one; a length beyond them
  // shares the last.
  std::size_t list = kTimerLengths - 1;
  for (std::size_t i = 0; i < kTimerLengths; ++i) {
    if (timers_[i].length == length || timers_[i].length == Clock::duration(0)) {
      timers_[i].length = length;
      list = i;
      break;
    }
  }
  socket.deadline_ = Clock::now() + length;
  socket.timer_list_ = static_cast<std::uint8_t>(list);
  timers_[list].insert(socket);
  socket.timer_set_ = true;
}

void Worker::cancel_timer(Socket& socket) noexcept {
  if (!socket.timer_set_) return;
  timers_[socket.timer_list_].remove(socket);
  socket.timer_set_ = false;
}

void Worker::park_for_next_turn(Socket& socket) noexcept {
  socket.wait_ = Wait::next_turn;
  next_turn_.push(socket);
}

void Worker::make_runnable(Socket& socket) noexcept {
  if (socket.wait_ == Wait::queued_or_running) return;  // already in line
  socket.wait_ = Wait::queued_or_running;
  socket.used_this_turn_ = 0;
  run_queue_.push(socket);
}

Socket* Worker::soonest_timer() const noexcept {
  Socket* soonest = nullptr;
  for (const TimerList& list : timers_) {
    if (list.first != nullptr && (soonest == nullptr || list.first->deadline_ < soonest->deadline_))
      soonest = list.first;
  }
  return soonest;
}

int Worker::next_timeout_ms(Clock::time_point now) const noexcept {
  // Someone waits for its next turn, or was taken before the loop ran: just look.
  if (next_turn_.first != nullptr || run_queue_.first != nullptr) return 0;
  const Socket* soonest = soonest_timer();
  if (soonest == nullptr) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(soonest->deadline_ - now).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, std::numeric_limits<int>::max()));
}

void Worker::note_event(Socket& socket, unsigned events) noexcept {
  if (events & kReadEvents) socket.readable_ = true;
  if (events & kEndEvents) socket.peer_closed_ = true;
  if (events & kWriteEvents) socket.writable_ = true;
  bool ready = false;
  switch (socket.wait_) {
    case Wait::readable:
    case Wait::readable_or_timer: ready = socket.readable_; break;
    case Wait::writable: ready = socket.writable_; break;
    case Wait::queued_or_running:
    case Wait::next_turn: break;
  }
  if (ready) make_runnable(socket);
}

void Worker::wake_due_timers(Clock::time_point now) noexcept {
  // Soonest first, so that timers due at once wake their connections in the
  // order of their deadlines, whatever their lengths.
  for (Socket* socket = soonest_timer(); socket != nullptr && socket->deadline_ <= now;
       socket = soonest_timer()) {
    cancel_timer(*socket);
    // A timer ends a timed wait only. A connection that runs, or waits for
    // something else, finds its timer gone when it next waits for it.
    if (socket->wait_ == Wait::readable_or_timer) make_runnable(*socket);
  }
}

void Worker::run_queued() noexcept {
  // Resuming one connection never ends another, so every socket in line is
  // still alive when its turn comes; and it is in line once only.
  while (Socket* socket = run_queue_.pop()) {
    running_ = socket;
    socket->coroutine_.resume();
    // Unless it has ended (and is forgotten), it has parked: for its socket
    // (to read or write), on its timer, or for its next turn. Any but the
    // last needs the socket watched, the first time it parks so.
    if (running_ == nullptr || running_->watched_ || running_->wait_ == Wait::next_turn) continue;
    // A connection its worker cannot watch could wait for ever: it ends.
    if (!watch(*running_)) running_->coroutine_.destroy();
  }
  running_ = nullptr;
}

std::string Worker::give_up(std::string error) noexcept {
  gave_up_.store(true, std::memory_order_relaxed);
  if (listener_ != nullptr) listener_->leave(*this);
  return error;
}

std::string Worker::run(const std::stop_token& stop) {
  epoll_event events[kEventBatch];
  // When the worker last let its CPU go: it waited for events, or stepped aside.
  auto let_go_at = Clock::now();
  while (!stop.stop_requested()) {
    auto looked_at = Clock::now();
    if (looked_at - let_go_at >= kRunBeforeStepAside) {
      ::sched_yield();
      let_go_at = looked_at = Clock::now();
    }
    const int n = ::epoll_wait(epoll_fd_, events, kEventBatch, next_timeout_ms(looked_at));
    const auto now = Clock::now();
    if (now - looked_at >= kWaitOffCpu) let_go_at = now;
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up("epoll_wait: " + error_description(errno));
    }
    bool connections_wait = false;  // on the listening socket
    bool asked = false;             // another thread rang: a stop, or connections handed on
    for (int i = 0; i < n; ++i) {
      switch (events[i].data.u64) {
        case static_cast<std::uint64_t>(Source::listening_socket): connections_wait = true; break;
        case kWakeTag: asked = true; break;
        // A pause in accepting has ended: seen below, as this worker is not accepting.
        case static_cast<std::uint64_t>(Source::pause_timer): break;
        default: note_event(*static_cast<Socket*>(events[i].data.ptr), events[i].events);
      }
    }
    wake_due_timers(now);
    // Those that gave up their turn go behind everyone who became ready meanwhile.
    while (Socket* socket = next_turn_.pop()) make_runnable(*socket);
    run_queued();
    if (listener_ == nullptr || stop.stop_requested()) continue;
    // After serving, whose ended connections may have brought it back to its
    // share; or the pause that kept it out may have ended.
    std::string error = listener_->after_pass(*this, connections_wait || asked);
    if (!error.empty()) return give_up(std::move(error));
  }
  return {};
}

}  // namespace jotpane::runtime
