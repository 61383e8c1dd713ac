// Small HTTP clients for bench/run, the parts that wrk does not do:
//
//   bench_client free-port
//       prints a TCP port that nobody listens on (IPv4 and IPv6), outside the
//       range the kernel hands out to outgoing connections
//   bench_client fetch PORT FILE
//       one HTTP/1.0 GET / on 127.0.0.1:PORT, which must be answered with
//       200; saves the body (everything after the head, up to the close) in
//       FILE
//   bench_client sequential PORT N
//       N keep-alive GET / one after another on one connection, each answer
//       read in full; prints the seconds taken
//   bench_client idle PORT N PID...
//       reads the summed VmRSS of the PIDs and KernelStack, Slab and
//       PageTables from /proc/meminfo, opens N connections, sends one GET / on
//       each and reads the whole answer, leaves them open and idle, reads all
//       of it again; prints "rss_before rss_idle connections threads
//       kernel_stack_before kernel_stack_idle slab_before slab_idle
//       page_tables_before page_tables_idle" (KiB; connections: how many were
//       still open at the end)
//   bench_client startup PORT RUNS PROGRAM ARGS...
//       RUNS times: starts PROGRAM, connects over and over until it can,
//       sends GET / and reads the whole answer, stops the program with
//       SIGTERM and waits for it; prints the median and every sample in ms
//   bench_client wait PORT
//       returns once something accepts connections on 127.0.0.1:PORT
//   bench_client spawn RUNS PROGRAM ARGS...
//       the median time in ms to fork, exec and reap PROGRAM: what starting
//       any process costs on this machine
//   bench_client flood PORT SECONDS BASELINE_SECONDS
//       fresh connections one at a time, every 20 to 40 ms, each with one
//       GET / read whole (connect to last byte), first for BASELINE_SECONDS
//       alone, then for SECONDS while another connection floods the server
//       with pipelined GET / and reads every answer as it comes; prints
//       "baseline_mean_ms flood_mean_ms flood_p99_ms flood_max_ms
//       flood_answers_per_s flood_samples baseline_samples timeouts
//       flood_cut" (timeouts: fresh requests without a whole answer in 2 s;
//       flood_cut: 1 if the server closed the flooding connection early)
//   bench_client upload PORT SECONDS
//       fresh connections as for flood, for SECONDS, while another client
//       uploads one endless chunked body to POST / as fast as the server
//       reads it (a new upload at once when the server ends one); prints
//       "mean_ms p99_ms max_ms upload_mib_per_s restarts samples timeouts"
//   bench_client fresh PORT N
//       N fresh connections one at a time, 5 to 20 ms apart, each with one
//       GET / read whole (connect to last byte); prints "median_ms p99_ms
//       max_ms samples timeouts"
//   bench_client keepalive PORT CONNECTIONS SECONDS STALL_MS [THREADS]
//       CONNECTIONS keep-alive connections (over THREADS threads, 2 unless
//       given, never more than connections), each after one unmeasured GET / with one GET /
//       outstanding at a time for SECONDS, every request timed from its send
//       to its answer's last byte, while a real-time thread sleeps 1 ms at a
//       time and notes how late it wakes; prints
//       "requests seconds requests_per_s p50_ms p90_ms p99_ms p999_ms max_ms
//       stall_worst_ms stalls wakes real_time" (stalls: wakes more than
//       STALL_MS late; real_time: 1 if that thread ran as SCHED_FIFO), then
//       "late AT_S LATE_MS" for each of those wakes
//   bench_client paced PORT RATE SECONDS THREADS
//       fresh connections started at RATE a second, evenly spaced, whether or
//       not earlier ones have been answered (open loop), over THREADS
//       threads, for SECONDS; each sends one GET / with "Connection: close"
//       and reads to the end of the stream; prints "started completed failed
//       seconds completed_per_s p50_ms p99_ms max_lag_ms" (latency from
//       connect to the end of the stream; lag: how late a connection was
//       started against its schedule, the client's own shortfall)
//   bench_client closes PORT TRIES
//       13 kinds of request after which a server closes the connection while
//       the client may still be sending; each sent TRIES times by a client
//       that writes and reads at once and reads to the end of the stream;
//       prints per kind "KIND passed|failed WHOLE/TRIES outcome..." and
//       "total PASSED 13"
//
// Answers are read by their framing (Content-Length, chunked, or the close).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "bench_client: %s\n", message.c_str());
  std::exit(1);
}

[[noreturn]] void die_errno(const std::string& what) { die(what + ": " + std::strerror(errno)); }

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int parse_int(const char* text, const char* what) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > 100'000'000) die(std::string("bad ") + what);
  return static_cast<int>(v);
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A connected socket, or -1 with errno set.
int try_connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

int connect_or_die(int port) {
  int fd = try_connect(port);
  if (fd < 0) die_errno("connect to 127.0.0.1:" + std::to_string(port));
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die_errno("send");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Appends what the socket has; false at the end of the stream.
bool receive_more(int fd, std::string& buffer) {
  char chunk[65536];
  while (true) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != ECONNRESET) die_errno("recv");
    return false;
  }
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lower(text[i]) != lower(prefix[i])) return false;
  return true;
}

// How an answer's body is framed, from its head (status line and fields): its
// Content-Length (-1 without one) and whether it is chunked.
struct BodyFraming {
  long long length = -1;
  bool chunked = false;
};
BodyFraming body_framing(std::string_view head) {
  BodyFraming framing;
  for (std::size_t pos = head.find("\r\n") + 2; pos < head.size();) {
    const std::size_t eol = head.find("\r\n", pos);
    const std::string_view line = head.substr(pos, eol - pos);
    if (starts_with_ignoring_case(line, "content-length:"))
      framing.length = std::atoll(std::string(line.substr(15)).c_str());
    else if (starts_with_ignoring_case(line, "transfer-encoding:") &&
             line.find("chunked") != std::string_view::npos)
      framing.chunked = true;
    pos = eol + 2;
  }
  return framing;
}

struct Answer {
  int status = 0;
  std::size_t head_length = 0;  // bytes up to and with the empty line
  std::string body;
};

// Reads one whole answer from `fd`. `buffer` holds bytes already received and
// keeps those that follow the answer. For an answer ended by the close, the
// close is awaited.
Answer read_answer(int fd, std::string& buffer) {
  Answer answer;
  std::size_t end_of_head;
  while ((end_of_head = buffer.find("\r\n\r\n")) == std::string::npos)
    if (!receive_more(fd, buffer)) die("connection closed before the end of an answer head");
  answer.head_length = end_of_head + 4;
  std::string_view head(buffer.data(), end_of_head + 2);
  if (head.size() < 12 || !head.starts_with("HTTP/1.")) die("not an HTTP answer");
  answer.status = std::atoi(std::string(head.substr(9, 3)).c_str());

  const auto [length, chunked] = body_framing(head);
  buffer.erase(0, answer.head_length);

  if (chunked) {
    while (true) {
      std::size_t eol;
      while ((eol = buffer.find("\r\n")) == std::string::npos)
        if (!receive_more(fd, buffer)) die("connection closed inside a chunked body");
      std::size_t size = std::strtoull(buffer.c_str(), nullptr, 16);
      if (size == 0) {
        // The last chunk, no trailer fields expected: "0\r\n\r\n".
        while (buffer.size() < eol + 4)
          if (!receive_more(fd, buffer)) die("connection closed inside the last chunk");
        buffer.erase(0, eol + 4);
        return answer;
      }
      while (buffer.size() < eol + 2 + size + 2)
        if (!receive_more(fd, buffer)) die("connection closed inside a chunk");
      answer.body.append(buffer, eol + 2, size);
      buffer.erase(0, eol + 2 + size + 2);
    }
  }
  if (length >= 0) {
    while (buffer.size() < static_cast<std::size_t>(length))
      if (!receive_more(fd, buffer)) die("connection closed inside a body");
    answer.body.assign(buffer, 0, static_cast<std::size_t>(length));
    buffer.erase(0, static_cast<std::size_t>(length));
    return answer;
  }
  while (receive_more(fd, buffer)) {
  }
  answer.body = std::move(buffer);
  buffer.clear();
  return answer;
}

std::string request(int port, bool close) {
  std::string r = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (close) r += "Connection: close\r\n";
  return r + "\r\n";
}

bool can_bind(int family, int port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return family == AF_INET6;  // no IPv6 here: nothing to collide with
  int rc;
  if (family == AF_INET6) {
    int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ::close(fd);
  return rc == 0;
}

int free_port() {
  // Below the kernel's range for outgoing connections, so that no client
  // socket of the benchmark can hold the port.
  int low = 32768;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int first = 0, last = 0;
  if (range >> first >> last && first > 12000) low = first;
  std::mt19937 random(static_cast<unsigned>(Clock::now().time_since_epoch().count()) ^
                      static_cast<unsigned>(::getpid()));
  std::uniform_int_distribution<int> pick(10000, low - 1);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int port = pick(random);
    if (can_bind(AF_INET, port) && can_bind(AF_INET6, port)) return port;
  }
  die("no free port found");
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  die("no VmRSS for process " + std::to_string(pid));
}

// A field of /proc/meminfo in KiB ("Slab", "KernelStack").
long meminfo_kib(std::string_view field) {
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  while (std::getline(meminfo, line))
    if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':')
      return std::atol(line.c_str() + field.size() + 1);
  die("no " + std::string(field) + " in /proc/meminfo");
}

struct KernelMemory {
  long stack, slab, page_tables;
};

KernelMemory kernel_memory() {
  return {meminfo_kib("KernelStack"), meminfo_kib("Slab"), meminfo_kib("PageTables")};
}

long threads_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Threads:")) return std::atol(line.c_str() + 8);
  return 0;
}

int command_fetch(int port, const char* file) {
  int fd = connect_or_die(port);
  send_all(fd, "GET / HTTP/1.0\r\n\r\n");
  std::string all;
  while (receive_more(fd, all)) {
  }
  ::close(fd);
  std::size_t end_of_head = all.find("\r\n\r\n");
  if (end_of_head == std::string::npos ||
      !(all.starts_with("HTTP/1.0 200 ") || all.starts_with("HTTP/1.1 200 ")))
    die("GET / did not give 200: " + all.substr(0, 100));
  std::ofstream out(file, std::ios::binary);
  out.write(all.data() + end_of_head + 4,
            static_cast<std::streamsize>(all.size() - end_of_head - 4));
  if (!out) die(std::string("cannot write ") + file);
  return 0;
}

int command_sequential(int port, int count) {
  int fd = connect_or_die(port);
  const std::string req = request(port, false);
  std::string buffer;
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    send_all(fd, req);
    Answer a = read_answer(fd, buffer);
    if (a.status != 200) die("status " + std::to_string(a.status));
  }
  std::chrono::duration<double> took = Clock::now() - start;
  ::close(fd);
  std::printf("%.3f\n", took.count());
  return 0;
}

int command_idle(int port, int count, const std::vector<pid_t>& pids) {
  raise_open_file_limit();
  auto total_rss = [&] {
    long sum = 0;
    for (pid_t p : pids) sum += rss_kib(p);
    return sum;
  };
  auto total_threads = [&] {
    long sum = 0;
    for (pid_t p : pids) sum += threads_of(p);
    return sum;
  };
  const KernelMemory kernel_before = kernel_memory();
  const long before = total_rss();
  const std::string req = request(port, false);
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(count));
  std::string buffer;
  for (int i = 0; i < count; ++i) {
    int fd = connect_or_die(port);
    send_all(fd, req);
    buffer.clear();
    Answer a = read_answer(fd, buffer);
    if (a.status != 200) die("status " + std::to_string(a.status));
    fds.push_back(fd);
  }
  // Let the servers settle (threads parked in recv, workers back in epoll).
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const long idle = total_rss();
  const KernelMemory kernel_idle = kernel_memory();
  const long threads = total_threads();
  // Every connection must still be open: none may have been dropped meanwhile.
  int alive = 0;
  for (int fd : fds) {
    char byte;
    ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++alive;
  }
  for (int fd : fds) ::close(fd);
  std::printf("%ld %ld %d %ld %ld %ld %ld %ld %ld %ld\n", before, idle, alive, threads,
              kernel_before.stack, kernel_idle.stack, kernel_before.slab, kernel_idle.slab,
              kernel_before.page_tables, kernel_idle.page_tables);
  return 0;
}

double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Starts PROGRAM ARGS with its output thrown away. With `tied`, the child is
// ended when this process ends, even if it is killed.
pid_t spawn_quiet(char** argv, bool tied) {
  pid_t child = ::fork();
  if (child < 0) die_errno("fork");
  if (child == 0) {
    if (tied) ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, STDERR_FILENO);
      ::dup2(null, STDOUT_FILENO);
    }
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  return child;
}

int command_startup(int port, int runs, char** argv) {
  std::vector<double> samples;
  const std::string req = request(port, true);
  for (int run = 0; run < runs; ++run) {
    auto start = Clock::now();
    pid_t child = spawn_quiet(argv, true);
    int fd = -1;
    while ((fd = try_connect(port)) < 0) {
      if (errno != ECONNREFUSED) die_errno("connect");
      int status = 0;
      if (::waitpid(child, &status, WNOHANG) == child) die("the server ended before answering");
      if (millis_since(start) > 10000) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        die("no answer within 10 s");
      }
      timespec pause{0, 50'000};  // 50 us between attempts
      ::nanosleep(&pause, nullptr);
    }
    send_all(fd, req);
    std::string buffer;
    Answer a = read_answer(fd, buffer);
    double took = millis_since(start);
    ::close(fd);
    if (a.status != 200) die("status " + std::to_string(a.status));
    samples.push_back(took);
    ::kill(child, SIGTERM);
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  std::vector<double> sorted = samples;
  std::sort(sorted.begin(), sorted.end());
  double median = sorted.size() % 2
                      ? sorted[sorted.size() / 2]
                      : (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]) / 2;
  std::printf("%.3f", median);
  for (double s : samples) std::printf(" %.3f", s);
  std::printf("\n");
  return 0;
}

// Polls until something accepts connections on the port (at most 10 s).
int command_wait(int port) {
  auto start = Clock::now();
  while (true) {
    int fd = try_connect(port);
    if (fd >= 0) {
      ::close(fd);
      return 0;
    }
    if (millis_since(start) > 10000) die("nothing listens on port " + std::to_string(port));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The cost of starting any program here: fork, exec and exit, median of RUNS.
int command_spawn(int runs, char** argv) {
  std::vector<double> samples;
  for (int run = 0; run < runs; ++run) {
    auto start = Clock::now();
    pid_t child = spawn_quiet(argv, false);
    int status = 0;
    ::waitpid(child, &status, 0);
    samples.push_back(millis_since(start));
  }
  std::sort(samples.begin(), samples.end());
  std::printf("%.3f\n", samples[samples.size() / 2]);
  return 0;
}

// How much of an answer `bytes`, all that a connection has received so far,
// holds by the answer's framing. Interim answers (100 Continue) are skipped.
struct Framing {
  enum State { partial, whole, until_close, not_http } state = partial;
  int status = 0;
  std::size_t end = 0;  // for `whole`: the length of the bytes up to the answer's end
};

Framing frame_answer(std::string_view bytes) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end_of_head = bytes.find("\r\n\r\n", start);
    if (end_of_head == std::string_view::npos) return {};
    const std::string_view head = bytes.substr(start, end_of_head + 2 - start);
    if (head.size() < 12 || !head.starts_with("HTTP/1.")) return {Framing::not_http};
    const int status = std::atoi(std::string(head.substr(9, 3)).c_str());
    start = end_of_head + 4;
    if (status >= 100 && status < 200) continue;
    if (status == 204 || status == 304) return {Framing::whole, status, start};

    const auto [length, chunked] = body_framing(head);
    if (chunked) {
      for (std::size_t pos = start;;) {
        const std::size_t eol = bytes.find("\r\n", pos);
        if (eol == std::string_view::npos) return {Framing::partial, status};
        const std::string size_line(bytes.substr(pos, eol - pos));
        char* digits_end = nullptr;
        const std::size_t size = std::strtoull(size_line.c_str(), &digits_end, 16);
        if (digits_end == size_line.c_str()) return {Framing::not_http, status};
        if (size == 0) {
          // The last chunk; the trailer section ends with an empty line.
          if (bytes.substr(eol + 2).starts_with("\r\n")) return {Framing::whole, status, eol + 4};
          const std::size_t trailer_end = bytes.find("\r\n\r\n", eol);
          if (trailer_end == std::string_view::npos) return {Framing::partial, status};
          return {Framing::whole, status, trailer_end + 4};
        }
        pos = eol + 2 + size + 2;
        if (pos > bytes.size()) return {Framing::partial, status};
      }
    }
    if (length >= 0) {
      if (bytes.size() - start < static_cast<std::size_t>(length))
        return {Framing::partial, status};
      return {Framing::whole, status, start + static_cast<std::size_t>(length)};
    }
    return {Framing::until_close, status};
  }
}

// ---------------------------------------------------------------------------
// Fresh connections while one connection floods the server with pipelined
// requests.

constexpr auto kFreshLimit = std::chrono::seconds(2);

struct Fresh {
  double ms;
  bool timed_out;
};

// One GET / on a new connection, from before connect to the answer's last
// byte; gives up after kFreshLimit.
Fresh fresh_request(int port, const std::string& req) {
  const auto start = Clock::now();
  int fd = connect_or_die(port);
  send_all(fd, req);
  std::string received;
  bool timed_out = false;
  while (true) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(kFreshLimit - (Clock::now() - start));
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) die_errno("poll");
    if (ready == 0) continue;
    const bool open = receive_more(fd, received);
    const Framing f = frame_answer(received);
    if (f.state == Framing::not_http) die("not an HTTP answer on a fresh connection");
    if (f.state == Framing::whole || (f.state == Framing::until_close && !open)) {
      if (f.status != 200) die("status " + std::to_string(f.status) + " on a fresh connection");
      break;
    }
    if (!open) die("a fresh connection was closed before its answer was whole");
  }
  const double ms = millis_since(start);
  ::close(fd);
  return {ms, timed_out};
}

struct Samples {
  std::vector<double> ms;
  int timeouts = 0;

  double mean() const {
    double sum = 0;
    for (double m : ms) sum += m;
    return ms.empty() ? 0 : sum / static_cast<double>(ms.size());
  }
  // Nearest rank.
  double percentile(double p) const {
    if (ms.empty()) return 0;
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    const auto rank =
        static_cast<std::size_t>(std::ceil(p / 100 * static_cast<double>(sorted.size())));
    return sorted[std::max<std::size_t>(rank, 1) - 1];
  }
};

// Fresh requests one at a time, 20 to 40 ms apart (at random, so as not to
// keep step with anything periodic in the server), for `how_long`.
void fresh_requests_for(int port, std::chrono::duration<double> how_long, Samples& into,
                        std::mt19937& random) {
  const std::string req = request(port, false);
  std::uniform_int_distribution<int> pause_us(20'000, 40'000);
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(how_long);
  while (Clock::now() < end) {
    const Fresh f = fresh_request(port, req);
    into.ms.push_back(f.ms);
    if (f.timed_out) ++into.timeouts;
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
  }
}

int command_flood(int port, int seconds, int baseline_seconds) {
  std::mt19937 random(static_cast<unsigned>(Clock::now().time_since_epoch().count()));
  Samples baseline, flooded;
  fresh_requests_for(port, std::chrono::seconds(baseline_seconds), baseline, random);

  const std::string req = request(port, false);
  int fd = connect_or_die(port);
  // One answer alone first: its size turns the bytes the flood receives into
  // answers. Every answer to the same GET / has the same length.
  send_all(fd, req);
  std::string first;
  Framing f;
  while ((f = frame_answer(first)).state == Framing::partial)
    if (!receive_more(fd, first)) die("the flooding connection was closed before its first answer");
  if (f.state != Framing::whole || f.status != 200 || f.end != first.size())
    die("the first answer on the flooding connection is not one whole 200 answer");
  const std::size_t answer_size = f.end;

  std::string burst;
  while (burst.size() < 64 * 1024) burst += req;
  std::atomic<bool> stopping{false}, cut{false};
  std::atomic<std::uint64_t> received{0};
  // The writer keeps the server's receive buffer full; the reader takes every
  // answer as it comes, so that the server never waits to write.
  std::thread writer([&] {
    while (!stopping) {
      std::string_view rest = burst;
      while (!rest.empty()) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // shut down by us, or closed by the server
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
  });
  std::thread reader([&] {
    std::vector<char> chunk(256 * 1024);
    while (true) {
      const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
      if (n > 0) {
        received += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (!stopping) cut = true;
      return;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // under way before measuring

  const std::uint64_t bytes_before = received;
  const auto start = Clock::now();
  fresh_requests_for(port, std::chrono::seconds(seconds), flooded, random);
  const std::uint64_t bytes_after = received;
  const std::chrono::duration<double> took = Clock::now() - start;
  stopping = true;
  ::shutdown(fd, SHUT_RDWR);  // wakes both threads
  writer.join();
  reader.join();
  ::close(fd);

  const double answers_per_s =
      static_cast<double>((bytes_after - bytes_before) / answer_size) / took.count();
  std::printf("%.3f %.3f %.3f %.3f %.0f %zu %zu %d %d\n", baseline.mean(), flooded.mean(),
              flooded.percentile(99), flooded.percentile(100), answers_per_s, flooded.ms.size(),
              baseline.ms.size(), baseline.timeouts + flooded.timeouts, cut ? 1 : 0);
  return 0;
}

// Fresh connections while one client uploads one endless chunked body (16 KiB
// chunks, as fast as the server takes them). A server that ends the upload
// (it answered without reading the body, and dropped as much of it as it
// would) gets a new one at once, on a new connection.
int command_upload(int port, int seconds) {
  std::mt19937 random(static_cast<unsigned>(Clock::now().time_since_epoch().count()));
  const std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk = "4000\r\n" + std::string(16384, 'u') + "\r\n";
  std::string chunks;
  while (chunks.size() < 64 * 1024) chunks += chunk;
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> sent{0};
  std::atomic<int> restarts{0};
  std::atomic<int> current{-1};
  std::thread uploader([&] {
    while (!stopping) {
      const int fd = connect_or_die(port);
      current = fd;
      // Whatever the server answers is read and dropped, so that it never waits to write.
      std::thread drain([fd] {
        char bytes[4096];
        while (::recv(fd, bytes, sizeof bytes, 0) > 0) {
        }
      });
      bool open = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
      while (open && !stopping) {
        const ssize_t n = ::send(fd, chunks.data(), chunks.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) open = false;
        else sent += static_cast<std::uint64_t>(n);
      }
      ::shutdown(fd, SHUT_RDWR);
      drain.join();
      ::close(fd);
      if (!stopping) ++restarts;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // under way before measuring

  Samples uploading;
  const std::uint64_t sent_before = sent;
  const auto start = Clock::now();
  fresh_requests_for(port, std::chrono::seconds(seconds), uploading, random);
  const std::uint64_t sent_after = sent;
  const std::chrono::duration<double> took = Clock::now() - start;
  stopping = true;
  ::shutdown(current, SHUT_RDWR);  // wakes a blocked send
  uploader.join();

  const double mib_per_s =
      static_cast<double>(sent_after - sent_before) / (1024.0 * 1024.0) / took.count();
  std::printf("%.3f %.3f %.3f %.1f %d %zu %d\n", uploading.mean(), uploading.percentile(99),
              uploading.percentile(100), mib_per_s, restarts.load(), uploading.ms.size(),
              uploading.timeouts);
  return 0;
}

// Fresh connections on a quiet server, as a browser opening the page makes
// them: one at a time, 5 to 20 ms apart (at random), each with one GET / read
// whole.
int command_fresh(int port, int count) {
  std::mt19937 random(static_cast<unsigned>(Clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int> pause_us(5'000, 20'000);
  const std::string req = request(port, false);
  Samples samples;
  for (int i = 0; i < count; ++i) {
    const Fresh f = fresh_request(port, req);
    samples.ms.push_back(f.ms);
    if (f.timed_out) ++samples.timeouts;
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
  }
  std::printf("%.3f %.3f %.3f %zu %d\n", samples.percentile(50), samples.percentile(99),
              samples.percentile(100), samples.ms.size(), samples.timeouts);
  return 0;
}

// ---------------------------------------------------------------------------
// Keep-alive latency, closed loop: every connection has one request
// outstanding at a time, and each request is timed from just before its send
// to the moment the last byte of its answer has been read. Every sample is a
// request that was made; none is inferred. Beside it, a stall detector.

// A thread that sleeps 1 ms at a time (clock_nanosleep, relative) and notes how
// much later than asked each wake comes. Run as a real-time thread where this
// process may (then only a stall of the whole machine, not the load beside it,
// makes a wake late), else as an ordinary one.
class StallWatch {
 public:
  struct Late {
    double at_s;  // since the watch began
    double late_ms;
  };

  explicit StallWatch(double threshold_ms) : threshold_ms_(threshold_ms) {
    thread_ = std::thread([this] { watch(); });
    while (!started_) std::this_thread::yield();
  }

  // Stops the watch; afterwards the accessors below may be read.
  void stop() {
    stopping_ = true;
    thread_.join();
  }

  double worst_ms() const { return worst_ms_; }
  long wakes() const { return wakes_; }
  bool real_time() const { return real_time_; }
  const std::vector<Late>& late() const { return late_; }

 private:
  void watch() {
    sched_param priority{};
    priority.sched_priority = 1;
    real_time_ = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &priority) == 0;
    ::prctl(PR_SET_TIMERSLACK, 1UL);  // wake as precisely as the timer allows
    late_.reserve(1024);
    const auto start = Clock::now();
    started_ = true;
    constexpr timespec kPeriod{0, 1'000'000};
    while (!stopping_) {
      const auto before = Clock::now();
      while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &kPeriod, nullptr) == EINTR) {
      }
      const auto after = Clock::now();
      const double late_ms =
          std::chrono::duration<double, std::milli>(after - before).count() - 1.0;
      ++wakes_;
      worst_ms_ = std::max(worst_ms_, late_ms);
      if (late_ms > threshold_ms_)
        late_.push_back({std::chrono::duration<double>(before - start).count(), late_ms});
    }
  }

  double threshold_ms_;
  std::thread thread_;
  std::atomic<bool> started_{false}, stopping_{false};
  double worst_ms_ = 0;
  long wakes_ = 0;
  bool real_time_ = false;
  std::vector<Late> late_;
};

struct KeepAliveConnection {
  int fd;
  std::string received;
  Clock::time_point sent;
};

// One thread's connections, each with one request outstanding until `end`;
// appends the latency of every answered request (ms) to `samples`.
void keep_alive_loop(std::vector<KeepAliveConnection>& connections, const std::string& req,
                     Clock::time_point end, std::vector<double>& samples) {
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) die_errno("epoll_create1");
  for (std::size_t i = 0; i < connections.size(); ++i) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = i;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, connections[i].fd, &event) != 0) die_errno("epoll_ctl");
  }
  for (KeepAliveConnection& c : connections) {
    c.sent = Clock::now();
    send_all(c.fd, req);
  }
  std::size_t outstanding = connections.size();
  std::vector<epoll_event> events(std::max<std::size_t>(connections.size(), 1));
  std::vector<char> chunk(65536);
  while (outstanding > 0) {
    if (Clock::now() - end > std::chrono::seconds(10))
      die("keep-alive: " + std::to_string(outstanding) +
          " requests still unanswered 10 s after the end");
    const int ready = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) die_errno("epoll_wait");
    for (int e = 0; e < ready; ++e) {
      KeepAliveConnection& c = connections[events[static_cast<std::size_t>(e)].data.u64];
      const ssize_t n = ::recv(c.fd, chunk.data(), chunk.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) die_errno("keep-alive: recv");
      if (n == 0) die("keep-alive: the server closed a connection with a request outstanding");
      c.received.append(chunk.data(), static_cast<std::size_t>(n));
      const Framing f = frame_answer(c.received);
      if (f.state == Framing::partial) continue;
      const auto now = Clock::now();
      if (f.state != Framing::whole) die("keep-alive: an answer that is not framed for keep-alive");
      if (f.status != 200) die("keep-alive: status " + std::to_string(f.status));
      if (f.end != c.received.size()) die("keep-alive: bytes after an answer nobody asked for");
      samples.push_back(std::chrono::duration<double, std::milli>(now - c.sent).count());
      c.received.clear();
      if (now < end) {
        c.sent = Clock::now();
        send_all(c.fd, req);
      } else {
        --outstanding;
      }
    }
  }
  ::close(epoll);
}

// CONNECTIONS keep-alive connections for SECONDS, each with one GET / at a
// time, over `threads` threads (no more than connections); the stall watch runs
// throughout. Prints "requests seconds requests_per_s p50_ms p90_ms p99_ms
// p999_ms max_ms stall_worst_ms stalls wakes real_time", then one line "late
// AT_S LATE_MS" for every wake later than STALL_MS.
int command_keepalive(int port, int count, int seconds, int stall_ms, int thread_count) {
  if (count < 1 || seconds < 1 || thread_count < 1)
    die("keep-alive: at least one connection, one second and one thread");
  raise_open_file_limit();
  const std::string req = request(port, false);
  const auto threads = static_cast<std::size_t>(std::min(count, thread_count));
  std::vector<std::vector<KeepAliveConnection>> shares(threads);
  for (int i = 0; i < count; ++i) {
    // One request first, unmeasured: the server has taken the connection
    // (some take it only once its first request has come) before timing starts.
    const int fd = connect_or_die(port);
    send_all(fd, req);
    std::string rest;
    if (read_answer(fd, rest).status != 200 || !rest.empty())
      die("keep-alive: the first answer on a connection is not one whole 200 answer");
    shares[static_cast<std::size_t>(i) % threads].push_back({fd, {}, {}});
  }
  std::vector<std::vector<double>> samples(threads);
  for (auto& s : samples) s.reserve(1 << 20);

  StallWatch watch(stall_ms);
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t)
    workers.emplace_back([&, t] { keep_alive_loop(shares[t], req, end, samples[t]); });
  for (std::thread& w : workers) w.join();
  const std::chrono::duration<double> took = Clock::now() - start;
  watch.stop();
  for (auto& share : shares)
    for (KeepAliveConnection& c : share) ::close(c.fd);

  std::vector<double> all;
  for (const auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  if (all.empty()) die("keep-alive: no request was answered");
  std::sort(all.begin(), all.end());
  // Nearest rank.
  auto percentile = [&](double p) {
    const auto rank =
        static_cast<std::size_t>(std::ceil(p / 100 * static_cast<double>(all.size())));
    return all[std::max<std::size_t>(rank, 1) - 1];
  };
  std::printf("%zu %.3f %.0f %.4f %.4f %.4f %.4f %.4f %.3f %zu %ld %d\n", all.size(), took.count(),
              static_cast<double>(all.size()) / took.count(), percentile(50), percentile(90),
              percentile(99), percentile(99.9), all.back(), watch.worst_ms(), watch.late().size(),
              watch.wakes(), watch.real_time() ? 1 : 0);
  for (const StallWatch::Late& l : watch.late()) std::printf("late %.3f %.3f\n", l.at_s, l.late_ms);
  return 0;
}

// ---------------------------------------------------------------------------
// Fresh connections at a fixed rate (open loop): a load of a known size, so
// that how a server spreads it over its workers can be seen at a given share
// of its cores, where a closed loop would run it flat out.

struct PacedCounts {
  long started = 0, completed = 0, failed = 0;
  double max_lag_ms = 0;
  std::vector<double> ms;
};

// Connections one thread may hold at once (fewer where the descriptors do not
// allow as many for every thread): a server that falls behind makes the
// client wait rather than open connections without end.
constexpr std::size_t kPacedMaxOpen = 4096;
constexpr auto kPacedDrain = std::chrono::seconds(2);

struct PacedConnection {
  Clock::time_point began;
  std::string received;
  bool open = false;
};

// One thread's share: connection i is due at first + i * interval, up to `end`.
void paced_loop(int port, const std::string& req, Clock::time_point first,
                std::chrono::duration<double> interval, Clock::time_point end, std::size_t max_open,
                PacedCounts& counts) {
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) die_errno("epoll_create1");
  std::vector<PacedConnection> connections;  // by descriptor
  std::size_t open = 0;
  auto finish = [&](int fd, bool ok) {
    ::close(fd);
    PacedConnection& c = connections[static_cast<std::size_t>(fd)];
    c.open = false;
    --open;
    if (!ok) {
      ++counts.failed;
      return;
    }
    ++counts.completed;
    counts.ms.push_back(millis_since(c.began));
  };
  // Sends the request and waits for the answer; false if it could not be sent.
  auto send_request = [&](int fd, int op) {
    const ssize_t n = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(req.size())) return false;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    return ::epoll_ctl(epoll, op, fd, &event) == 0;
  };
  auto start_one = [&](Clock::time_point now) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) die_errno("socket");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connections.size() <= static_cast<std::size_t>(fd))
      connections.resize(static_cast<std::size_t>(fd) + 1);
    connections[static_cast<std::size_t>(fd)] = {now, {}, true};
    ++open;
    ++counts.started;
    const sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)
      return finish(fd, false);
    // On loopback the handshake has mostly completed by the time connect
    // returns, so the request goes at once; else once the socket is writable.
    // (A server that takes a connection only once its request has come keeps
    // it in its queue of half-made connections until then.)
    if (send_request(fd, EPOLL_CTL_ADD)) return;
    if (errno != EAGAIN && errno != ENOTCONN) return finish(fd, false);
    epoll_event event{};
    event.events = EPOLLOUT;
    event.data.fd = fd;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) die_errno("epoll_ctl");
  };

  const auto due = [&](long i) {
    return first + std::chrono::duration_cast<Clock::duration>(interval * static_cast<double>(i));
  };
  std::vector<epoll_event> events(256);
  std::vector<char> chunk(65536);
  for (long next = 0;;) {
    auto now = Clock::now();
    while (now < end && due(next) <= now && open < max_open) {
      counts.max_lag_ms = std::max(
          counts.max_lag_ms, std::chrono::duration<double, std::milli>(now - due(next)).count());
      start_one(now);
      ++next;
      now = Clock::now();
    }
    if (now >= end && open == 0) break;
    if (now >= end + kPacedDrain) {
      counts.failed += static_cast<long>(open);  // no whole answer in time
      for (std::size_t fd = 0; fd < connections.size(); ++fd)
        if (connections[fd].open) ::close(static_cast<int>(fd));
      break;
    }
    // Until the next connection is due (or, at the limit of open connections,
    // until one ends), precisely: a whole millisecond would bunch them up.
    Clock::duration wait = std::chrono::milliseconds(100);
    if (now < end && open < max_open) wait = std::max(Clock::duration::zero(), due(next) - now);
    const auto wait_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    const timespec timeout{static_cast<time_t>(wait_ns / 1'000'000'000),
                           static_cast<long>(wait_ns % 1'000'000'000)};
    const int ready =
        ::epoll_pwait2(epoll, events.data(), static_cast<int>(events.size()), &timeout, nullptr);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) die_errno("epoll_pwait2");
    for (int e = 0; e < ready; ++e) {
      const epoll_event& event = events[static_cast<std::size_t>(e)];
      const int fd = event.data.fd;
      PacedConnection& c = connections[static_cast<std::size_t>(fd)];
      if (!c.open) continue;
      if (event.events & EPOLLOUT) {
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0 ||
            !send_request(fd, EPOLL_CTL_MOD))
          finish(fd, false);
        continue;
      }
      while (true) {
        const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (n > 0) {
          c.received.append(chunk.data(), static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0) {
          finish(fd, false);  // reset
          break;
        }
        // The end of the stream: the answer must be whole by then.
        const Framing f = frame_answer(c.received);
        finish(fd,
               (f.state == Framing::whole || f.state == Framing::until_close) && f.status == 200);
        break;
      }
    }
  }
  ::close(epoll);
}

int command_paced(int port, int rate, int seconds, int thread_count) {
  if (rate < 1 || seconds < 1 || thread_count < 1) die("paced: a rate, a duration and a thread");
  raise_open_file_limit();
  const std::string req = request(port, true);
  const auto threads = static_cast<std::size_t>(std::min(rate, thread_count));
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  const std::size_t max_open = std::clamp<std::size_t>(
      (static_cast<std::size_t>(limit.rlim_cur) - 64) / threads, 1, kPacedMaxOpen);
  // Each thread takes every threads-th slot of the one schedule.
  const std::chrono::duration<double> slot(1.0 / rate);
  std::vector<PacedCounts> counts(threads);
  const auto start = Clock::now() + std::chrono::milliseconds(10);
  const auto end = start + std::chrono::seconds(seconds);
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      counts[t].ms.reserve(static_cast<std::size_t>(rate / static_cast<int>(threads) + 1) *
                           static_cast<std::size_t>(seconds));
      paced_loop(port, req,
                 start + std::chrono::duration_cast<Clock::duration>(slot * static_cast<double>(t)),
                 slot * static_cast<double>(threads), end, max_open, counts[t]);
    });
  for (std::thread& w : workers) w.join();
  const std::chrono::duration<double> took = end - start;

  PacedCounts all;
  Samples samples;
  for (const PacedCounts& c : counts) {
    all.started += c.started;
    all.completed += c.completed;
    all.failed += c.failed;
    all.max_lag_ms = std::max(all.max_lag_ms, c.max_lag_ms);
    samples.ms.insert(samples.ms.end(), c.ms.begin(), c.ms.end());
  }
  std::printf("%ld %ld %ld %.3f %.0f %.3f %.3f %.3f\n", all.started, all.completed, all.failed,
              took.count(), static_cast<double>(all.completed) / took.count(),
              samples.percentile(50), samples.percentile(99), all.max_lag_ms);
  return 0;
}

// ---------------------------------------------------------------------------
// Careful clients on connections the server closes: the client writes its
// request while it reads, as curl does, and reads to the end of the stream.

struct Kind {
  std::string name;
  std::string request;
};

std::vector<Kind> closing_kinds(int port) {
  constexpr std::size_t KB = 1024, MB = 1024 * 1024;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  auto post = [&](const char* version, const char* fields, std::size_t size) {
    return std::string("POST / HTTP/") + version + "\r\n" + host + fields +
           "Content-Length: " + std::to_string(size) + "\r\n\r\n" + std::string(size, 'x');
  };
  const std::pair<const char*, std::size_t> sizes[] = {
      {"100B", 100}, {"100KB", 100 * KB}, {"2MB", 2 * MB}};
  std::vector<Kind> kinds;
  for (auto [label, size] : sizes)
    kinds.push_back({std::string("http1.0-post-") + label, post("1.0", "", size)});
  for (auto [label, size] : sizes)
    kinds.push_back(
        {std::string("close-post-") + label, post("1.1", "Connection: close\r\n", size)});
  // Bodies beyond what a server reads to keep the connection.
  kinds.push_back({"keep-alive-post-1MB", post("1.1", "", 1 * MB)});
  kinds.push_back({"keep-alive-post-4MB", post("1.1", "", 4 * MB)});

  std::string pipelined = "GET / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  const std::string get = "GET / HTTP/1.1\r\n" + host + "\r\n";
  for (std::size_t more = 0; more < 64 * KB; more += get.size()) pipelined += get;
  kinds.push_back({"close-get-then-64KB-of-gets", pipelined});

  kinds.push_back({"malformed-head-then-1MB",
                   "GET / HTTP/1.1\r\n" + host + "Bad Header\r\n\r\n" + std::string(1 * MB, 'x')});

  std::string big_head = "GET / HTTP/1.1\r\n" + host;
  for (int i = 0; big_head.size() < 2 * MB; ++i)
    big_head += "X-Filler-" + std::to_string(i) + ": " + std::string(100, 'x') + "\r\n";
  kinds.push_back({"head-of-2MB", big_head + "\r\n"});

  kinds.push_back(
      {"expect-100-continue-post-2MB", post("1.1", "Expect: 100-continue\r\n", 2 * MB)});

  std::string chunked =
      "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 128; ++i) chunked += "4000\r\n" + std::string(16 * KB, 'x') + "\r\n";
  kinds.push_back({"chunked-close-post-2MB", chunked + "0\r\n\r\n"});
  return kinds;
}

enum class Outcome { clean, kept_open, reset, cut_short, no_answer, not_http, timed_out, stalled };

const char* outcome_name(Outcome o) {
  switch (o) {
    case Outcome::clean: return "clean";
    case Outcome::kept_open: return "kept-open";
    case Outcome::reset: return "reset";
    case Outcome::cut_short: return "cut-short";
    case Outcome::no_answer: return "no-answer";
    case Outcome::not_http: return "not-http";
    case Outcome::timed_out: return "timed-out";
    case Outcome::stalled: return "stalled";
  }
  return "?";
}

// The server keeps the connection when it has neither closed nor reset it this
// long after the whole answer came and the whole request went.
constexpr auto kKeptOpenAfter = std::chrono::milliseconds(300);
constexpr auto kTryLimit = std::chrono::seconds(10);

// clean: the whole answer, then the end of the stream (read gives 0);
// kept-open: the whole answer, and the server went on reading; reset: the
// connection was reset, whatever had arrived before; cut-short: the end of
// the stream came inside the answer; no-answer: it came before any byte;
// timed-out: no whole answer within kTryLimit; stalled: a whole answer, but
// the server neither read the rest of the request nor closed.
Outcome send_while_reading(int port, const std::string& req) {
  int fd = connect_or_die(port);
  std::atomic<bool> written{false};
  std::thread writer([&] {
    std::string_view rest = req;
    while (!rest.empty()) {
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // reset by the server, or shut down by the reader
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    written = true;
  });

  std::string received;
  bool whole = false;
  Outcome outcome;
  const auto start = Clock::now();
  std::optional<Clock::time_point> settled;  // answer whole and request sent
  while (true) {
    const auto now = Clock::now();
    if (whole && written && !settled) settled = now;
    if (settled && now - *settled >= kKeptOpenAfter) {
      outcome = Outcome::kept_open;
      break;
    }
    if (now - start >= kTryLimit) {
      outcome = whole ? Outcome::stalled : Outcome::timed_out;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 20);  // short, to notice the writer's end
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) die_errno("poll");
    if (ready == 0) continue;
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      if (whole) continue;  // whatever follows the answer is not judged
      received.append(chunk, static_cast<std::size_t>(n));
      const Framing f = frame_answer(received);
      if (f.state == Framing::not_http) {
        outcome = Outcome::not_http;
        break;
      }
      whole = f.state == Framing::whole;
      continue;
    }
    if (n == 0) {
      if (whole || frame_answer(received).state == Framing::until_close) outcome = Outcome::clean;
      else outcome = received.empty() ? Outcome::no_answer : Outcome::cut_short;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != ECONNRESET) die_errno("recv");
    outcome = Outcome::reset;
    break;
  }
  ::shutdown(fd, SHUT_RDWR);  // ends a writer still sending
  writer.join();
  ::close(fd);
  return outcome;
}

int command_closes(int port, int tries) {
  int passed = 0;
  const std::vector<Kind> kinds = closing_kinds(port);
  for (const Kind& kind : kinds) {
    std::vector<int> counts(8, 0);
    int whole = 0;
    for (int t = 0; t < tries; ++t) {
      const Outcome o = send_while_reading(port, kind.request);
      ++counts[static_cast<std::size_t>(o)];
      if (o == Outcome::clean || o == Outcome::kept_open) ++whole;
    }
    if (whole == tries) ++passed;
    std::printf("%s %s %d/%d", kind.name.c_str(), whole == tries ? "passed" : "failed", whole,
                tries);
    for (std::size_t o = 0; o < counts.size(); ++o)
      if (counts[o]) std::printf(" %s:%d", outcome_name(static_cast<Outcome>(o)), counts[o]);
    std::printf("\n");
  }
  std::printf("total %d %zu\n", passed, kinds.size());
  return 0;
}

void usage() {
  die("usage: bench_client free-port | fetch PORT FILE | sequential PORT N | "
      "idle PORT N PID... | startup PORT RUNS PROGRAM ARGS... | wait PORT | "
      "spawn RUNS PROGRAM ARGS... | flood PORT SECONDS BASELINE_SECONDS | upload PORT SECONDS | "
      "fresh PORT N | keepalive PORT CONNECTIONS SECONDS STALL_MS [THREADS] | "
      "paced PORT RATE SECONDS THREADS | closes PORT TRIES");
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) usage();
  const std::string_view command = argv[1];
  if (command == "free-port" && argc == 2) {
    std::printf("%d\n", free_port());
    return 0;
  }
  if (command == "fetch" && argc == 4) return command_fetch(parse_int(argv[2], "port"), argv[3]);
  if (command == "sequential" && argc == 4)
    return command_sequential(parse_int(argv[2], "port"), parse_int(argv[3], "count"));
  if (command == "idle" && argc >= 5) {
    std::vector<pid_t> pids;
    for (int i = 4; i < argc; ++i) pids.push_back(parse_int(argv[i], "pid"));
    return command_idle(parse_int(argv[2], "port"), parse_int(argv[3], "count"), pids);
  }
  if (command == "startup" && argc >= 5)
    return command_startup(parse_int(argv[2], "port"), parse_int(argv[3], "runs"), argv + 4);
  if (command == "wait" && argc == 3) return command_wait(parse_int(argv[2], "port"));
  if (command == "spawn" && argc >= 4) return command_spawn(parse_int(argv[2], "runs"), argv + 3);
  if (command == "flood" && argc == 5)
    return command_flood(parse_int(argv[2], "port"), parse_int(argv[3], "seconds"),
                         parse_int(argv[4], "seconds"));
  if (command == "upload" && argc == 4)
    return command_upload(parse_int(argv[2], "port"), parse_int(argv[3], "seconds"));
  if (command == "fresh" && argc == 4)
    return command_fresh(parse_int(argv[2], "port"), parse_int(argv[3], "count"));
  if (command == "keepalive" && (argc == 6 || argc == 7))
    return command_keepalive(parse_int(argv[2], "port"), parse_int(argv[3], "connections"),
                             parse_int(argv[4], "seconds"), parse_int(argv[5], "stall ms"),
                             argc == 7 ? parse_int(argv[6], "threads") : 2);
  if (command == "paced" && argc == 6)
    return command_paced(parse_int(argv[2], "port"), parse_int(argv[3], "rate"),
                         parse_int(argv[4], "seconds"), parse_int(argv[5], "threads"));
  if (command == "closes" && argc == 4)
    return command_closes(parse_int(argv[2], "port"), parse_int(argv[3], "tries"));
  usage();
}
