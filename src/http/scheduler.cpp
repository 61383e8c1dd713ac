#include "http/scheduler.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace jotpane::http {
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
  if (fd >= 0) ::close(fd);
}

Worker::Worker() : epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (epoll_fd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  run_queue_.reserve(kEventBatch);
}

bool Worker::adopt(Socket& socket) noexcept {
  socket.worker = this;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = &socket;
  // The registration is the hand-over: from here on only this worker's thread
  // touches the connection.
  return ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, socket.fd, &event) == 0;
}

void Worker::sleep(Socket& socket, std::chrono::milliseconds delay) {
  socket.wait = Wait::timer;
  timers_.push_back(Timer{std::chrono::steady_clock::now() + delay, &socket});
}

int Worker::next_timeout_ms() const {
  if (timers_.empty()) return -1;
  const auto left = timers_.front().due - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // Rounded up, so a timer is never woken before it is due.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void Worker::note_event(Socket& socket, unsigned events) {
  if (events & kReadEvents) socket.readable = true;
  if (events & kEndEvents) socket.peer_closed = true;
  if (events & kWriteEvents) socket.writable = true;
  const bool ready = (socket.wait == Wait::readable && socket.readable) ||
                     (socket.wait == Wait::writable && socket.writable);
  if (ready) run_queue_.push_back(&socket);
}

void Worker::wake_due_timers() {
  const auto now = std::chrono::steady_clock::now();
  while (!timers_.empty() && timers_.front().due <= now) {
    run_queue_.push_back(timers_.front().socket);
    timers_.pop_front();
  }
}

void Worker::run() {
  epoll_event events[kEventBatch];
  while (true) {
    const int n = ::epoll_wait(epoll_fd_, events, kEventBatch, next_timeout_ms());
    if (n < 0 && errno != EINTR)
      throw std::system_error(errno, std::generic_category(), "epoll_wait");
    // Each socket shows up at most once per batch, and resuming one connection
    // never ends another, so every socket in the queue is still alive when its
    // turn comes.
    for (int i = 0; i < n; ++i)
      note_event(*static_cast<Socket*>(events[i].data.ptr), events[i].events);
    wake_due_timers();
    for (Socket* socket : run_queue_) socket->coroutine.resume();
    run_queue_.clear();
  }
}

Workers::Workers(unsigned count) {
  if (count == 0) count = 1;
  for (unsigned i = 0; i < count; ++i) {
    Worker& worker = workers_.emplace_back();
    std::thread([&worker] { worker.run(); }).detach();
  }
}

Worker& Workers::next() noexcept {
  Worker& worker = workers_[turn_];
  turn_ = turn_ + 1 == workers_.size() ? 0 : turn_ + 1;
  return worker;
}

}  // namespace jotpane::http
