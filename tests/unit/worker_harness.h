#pragma once
// What the tests that run connections on real workers share: a socket pair for
// each connection, and the failure handler that fails the test.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace jotpane::test_support {

// Bytes waiting to be read on a descriptor.
inline int unread(int fd) {
  int n = -1;
  EXPECT_EQ(::ioctl(fd, FIONREAD, &n), 0);
  return n;
}

// For Runtime::start: a worker's loop that fails fails the test.
inline void no_failure(const std::string& error) { ADD_FAILURE() << "worker failed: " << error; }

// A socket pair: the client's end is the test's, blocking, its reads timing out
// after 5 s; the server's end is the connection's, non-blocking, for a worker
// to take.
struct Pair {
  int client = -1;
  int server = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client = fds[0];
    server = fds[1];
    ::fcntl(server, F_SETFL, O_NONBLOCK);
    timeval wait{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // Room for a whole upload before the server reads any of it.
    const int room = 4 * 1024 * 1024;
    ::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  }
  ~Pair() { ::close(client); }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;

  // Sends all of `bytes` without waiting; false when they do not fit.
  bool send_all_now(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t n = ::send(client, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // What one read brings: bytes, or "<end>" when the server's end closed
  // (closed with the client's bytes unread, it is reset), "<timeout>" when
  // nothing came for 5 s.
  std::string read() const {
    std::string got;
    return read_into(got) ? got : got + end_mark();
  }
  // Reads until the bytes end in `last`, or one of read()'s marks ends them.
  std::string read_until(std::string_view last) const {
    std::string got;
    while (!got.ends_with(last))
      if (!read_into(got)) return got + end_mark();
    return got;
  }

 private:
  // Appends what one read brings; false, with errno set (0 at the end), when it brings nothing.
  bool read_into(std::string& got) const {
    char bytes[4096];
    const ssize_t n = ::recv(client, bytes, sizeof bytes, 0);
    if (n > 0) got.append(bytes, static_cast<std::size_t>(n));
    if (n == 0) errno = 0;
    return n > 0;
  }
  static std::string end_mark() {
    if (errno == 0 || errno == ECONNRESET) return "<end>";
    return errno == EAGAIN ? "<timeout>" : "<error>";
  }
};

}  // namespace jotpane::test_support
