#pragma once
// Black-box test toolkit: runs the real jotpane binary and talks to it over loopback with raw
// bytes. Every wait takes a timeout, so no test can hang; the default ones are generous, for a
// sanitized server on a busy machine, and cost nothing when the server is quick. A failure that
// a test cannot go on from (the binary cannot be started, a connect fails, a response does not
// arrive in time) throws std::runtime_error with a message that shows what was seen, and
// GoogleTest reports it as a failure of the running test.
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace jotpane::test {

using Millis = std::chrono::milliseconds;
using namespace std::chrono_literals;

// Path of the binary under test: the environment variable JOTPANE_TEST_BINARY when set and not
// empty (handy to run the tests against another build), else the path CMake compiled in.
const char* jotpane_binary();

// The emulator that runs the server (and these tests), a cross build's qemu-user: the build's,
// or JOTPANE_TEST_EMULATOR when set (set empty: none). Empty when the server runs directly.
std::string server_emulator();

// ---------------------------------------------------------------------------------------------
// Child processes

struct ProcessOptions {
  std::vector<std::string> args;       // the arguments after argv[0]
  std::string argv0;                   // argv[0] as the child sees it; empty: the binary's path
  std::string binary;                  // the file to execute; empty: jotpane_binary()
  std::optional<rlim_t> nofile_limit;  // RLIMIT_NOFILE (soft and hard) for the child
  // Environment variables set in the child on top of the test's own environment, e.g. TZ.
  std::vector<std::pair<std::string, std::string>> env;
};

// One running child process with its standard output and standard error captured through pipes
// (standard input is /dev/null). The pipes are read incrementally whenever the object waits, so
// a chatty child never blocks on a full pipe while a test waits on it.
//
// The child is killed with SIGKILL if the test process dies (so a crashed or timed-out test leaves
// no server behind); Linux ties that to the thread that spawned it, so spawn from a thread that
// lives as long as the Process (the test's own thread, normally).
//
// The destructor kills a child that still runs (SIGKILL, by its PID) and reaps it; a line of
// the system call filter's on its standard error ("system call N is not on the allow list")
// fails the running test.
class Process {
 public:
  explicit Process(const ProcessOptions& options);
  // Shorthand: the binary under test with these arguments.
  explicit Process(std::vector<std::string> args);
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until the captured standard error contains `needle`. False when the timeout passes or
  // the child closes its standard error first.
  bool wait_for_stderr(std::string_view needle, Millis timeout);

  // Waits until the captured standard error holds at least `lines` line feeds; false as above.
  bool wait_for_stderr_lines(std::size_t lines, Millis timeout);

  // Everything read from the child's standard error / output so far (reading what is ready first).
  const std::string& stderr_text();
  const std::string& stdout_text();

  // Waits for the child to end, then reads its pipes to their end. Returns the exit status for a
  // normal exit, 128 + the signal number when a signal ended it, and nothing when the timeout
  // passes first. Once the child has ended, returns the same status again on every call.
  std::optional<int> wait_exit(Millis timeout);

  // True while the child has not ended (reaps it if it just did).
  bool running();

  // Sends a signal to the child, by its PID, if it has not been reaped.
  void send_signal(int signal);

  // SIGKILL and reap. Safe to call more than once.
  void kill();

 private:
  void pump(Millis timeout);  // reads what the pipes offer, waiting at most `timeout`
  bool try_reap();
  void drain_after_exit();
  void close_fds();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
};

// ---------------------------------------------------------------------------------------------
// Ports and servers

// A TCP port that is free right now on every local address: binds port 0 on the wildcard address
// (IPv6 dual-stack where the host has it, else IPv4), reads the port the system chose, and
// closes. Another process may take it before the test does; start_server() retries for that.
int free_port();

// A socket listening on a port that was free, on every local address as free_port() binds;
// `port` gets the port. The caller closes the descriptor. Throws when no socket can be had.
int listen_on_free_port(int& port);

// True when a socket can be bound to ::1 on this host (IPv6 loopback tests skip otherwise).
bool ipv6_loopback_available();

enum class Family { ipv4, ipv6 };

// Waits until a TCP connect to the loopback address of `family` at `port` succeeds, polling every
// 20 ms. False when the timeout passes or `process` ends first.
bool wait_until_listening(Process& process, int port, Millis timeout, Family family = Family::ipv4);

// Waits as wait_until_listening() does, then until the server has answered a request on
// 127.0.0.1 and closed that connection. The program binds its port before it sets up its
// workers: a connect that succeeds says nothing of them, an answer says they are in place.
// False when the timeout passes, `process` ends first, or the answer is not this program's.
bool wait_until_serving(Process& process, int port, Millis timeout);

struct ServerOptions {
  std::vector<std::string> extra_args;  // appended after "-port N"
  std::optional<rlim_t> nofile_limit;
  std::vector<std::pair<std::string, std::string>> env;
  // For the server to answer its first request: generous, for a sanitized build on a busy
  // machine; a server that is up ends the wait at once.
  Millis timeout = 30s;
};

struct Server {
  Process process;
  int port;
};

// How many descriptors process `pid` has open.
int open_files(pid_t pid);

// The time the threads of process `pid` have run, in seconds, to the nanosecond as the kernel
// counts it (/proc/PID/task/*/schedstat); nothing where the kernel keeps no such count.
std::optional<double> cpu_seconds(pid_t pid);

// Lets this test process hold `wanted` descriptors, as far as its hard limit allows; false when
// that is lower.
bool raise_own_file_limit(rlim_t wanted);

// Polls `done` every `every` until it holds (true) or `timeout` has passed (false).
template <typename Condition>
bool eventually(Condition done, Millis timeout, Millis every = 20ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

// The server's open descriptors once it is at rest: the start-up probe's connection and a
// first exchange have ended. What stands for a connection is its socket, so this is the count
// that has to come back after clients leave. Sanitizer runtimes may hold descriptors of their
// own, so it is measured rather than assumed.
int resting_open_files(const Server& server);

// Picks a free port, starts the binary with "-port N" (and the extra arguments), and waits until
// it serves (wait_until_serving()): once this returns, the server has answered a request, so
// what the tests read of its state (its workers, its descriptors) is in place. Retries with
// another port, at most three times, when the port was taken in between. Throws, with the
// child's standard error, when the server does not come up.
Server start_server(const ServerOptions& options = {});

// The base of a test suite whose tests share one server, started before the suite's first test
// and stopped after its last. `Suite` is the suite itself, so that each has a server of its own;
// `Base` is testing::Test or testing::TestWithParam<T>.
template <typename Suite, typename Base>
class SharedServer : public Base {
 protected:
  static void SetUpTestSuite() { server_ = new Server(start_server()); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static inline Server* server_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// HTTP responses

struct Response {
  std::string raw;      // the bytes of this response exactly as received: head, then framed body
  std::string version;  // "HTTP/1.1"
  int status = 0;       // 200
  std::string reason;   // "OK" (may be empty)
  // Header fields in the order received, names as sent, values without surrounding spaces/tabs.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                      // the payload: for a chunked body, the chunks' data joined
  bool chunked = false;                  // the body came in chunked framing
  std::vector<std::size_t> chunk_sizes;  // sizes of the chunks before the zero-length last chunk
  std::string trailers;         // trailer section of a chunked body (without the final empty line)
  bool ended_by_close = false;  // no length and no chunking: the body ran to the close

  // The first field of that name (letter case ignored), or nothing.
  std::optional<std::string> header(std::string_view name) const;
  // How many fields of that name (letter case ignored).
  std::size_t header_count(std::string_view name) const;
  // Field names in order, as sent.
  std::vector<std::string> header_names() const;
  // The head: status line and fields, up to and including the empty line.
  std::string head() const;
};

// `raw` with the value of every "Date" field replaced by "<date>", so that whole responses can be
// compared byte for byte.
std::string mask_date(std::string_view raw);

// True for an HTTP date in the IMF-fixdate form, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
bool is_imf_fixdate(std::string_view value);

// Bytes made readable in failure messages: printable ASCII as is, \r \n \t and \xNN otherwise,
// cut to `limit` bytes with a note of the full length.
std::string printable(std::string_view bytes, std::size_t limit = 2000);

// ---------------------------------------------------------------------------------------------
// Raw TCP client

// One TCP connection to the server on the loopback address. The socket is non-blocking and every
// operation waits with poll() for at most its timeout. Bytes that a method read but did not
// consume (after one response, during is_closed_by_peer) stay buffered for the next read.
class Client {
 public:
  // Connects to 127.0.0.1 or ::1 at `port`; throws when that fails within the timeout.
  static Client connect(int port, Family family = Family::ipv4, Millis timeout = 15s);
  // As connect(), but returns nothing on failure.
  static std::optional<Client> try_connect(int port, Family family = Family::ipv4,
                                           Millis timeout = 5s);
  // A connection the server holds at once, waiting for a request: it has sent an empty line,
  // which a server skips before a request line. (A connection that has sent nothing is handed to
  // the server once its first bytes come, or after a second.)
  static Client connect_idle(int port);

  ~Client();
  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int fd() const { return fd_; }

  // Writes all bytes; throws when the peer resets the connection or the timeout passes.
  void send_all(std::string_view bytes, Millis timeout = 30s);
  // As send_all(), but reports failure (reset, broken pipe, timeout) by returning false.
  bool try_send_all(std::string_view bytes, Millis timeout = 30s);

  // Returns buffered bytes if there are any; otherwise waits for bytes to arrive and returns what
  // one read gives. Empty when the timeout passes or the peer has closed (see closed_by_peer()).
  std::string read_some(Millis timeout);

  // Reads until the peer closes (FIN or reset) and returns everything, buffered bytes first.
  // Throws when the timeout passes before the close.
  std::string read_until_closed(Millis timeout);

  // Reads exactly one HTTP response by its framing: no body for `head_request`, 1xx, 204 and 304;
  // else chunked framing when Transfer-Encoding ends in "chunked"; else Content-Length; else up to
  // the close of the connection. Bytes after it stay buffered, so pipelined answers are read one
  // by one. An interim 1xx response is returned like any other. Throws on timeout, on a close
  // before the response is complete, and on bytes that are not a response.
  Response read_response(Millis timeout = 30s, bool head_request = false);

  // Waits until the peer closes its sending side (FIN) or resets the connection. Any data that
  // arrives meanwhile is kept for the next read. False when the timeout passes first.
  bool is_closed_by_peer(Millis timeout);

  // True once a read has seen the peer's FIN or a reset.
  bool closed_by_peer() const { return eof_ || reset_; }
  // True once a read or write has seen a reset (ECONNRESET, EPIPE).
  bool reset_by_peer() const { return reset_; }

  // What the server did after its FIN: observe_close() waits for the FIN (up to `timeout`), then
  // writes one byte every 10 ms until a write or read fails with a reset, which shows the peer's
  // socket is fully closed (up to `timeout` again). A server that half-closes and waits before
  // closing shows a long fin_to_reset; one that closes at once shows a short one.
  struct CloseObservation {
    bool fin = false;            // the FIN (or a reset) arrived in time
    bool reset = false;          // the peer's socket was seen fully closed
    bool fin_was_reset = false;  // the first sign of the close already was a reset
    Millis fin_to_reset{0};      // from the FIN to the reset
  };
  CloseObservation observe_close(Millis timeout);

  // Bytes read but not yet returned.
  const std::string& buffered() const { return buffer_; }

  void shutdown_write();  // sends our FIN, keeps reading
  void close();           // orderly close now
  void abort();           // close with SO_LINGER 0: the peer gets a reset

 private:
  explicit Client(int fd) : fd_(fd) {}
  // Reads once into buffer_, waiting until `deadline`. False on timeout or close.
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
  bool reset_ = false;
};

// Connects to 127.0.0.1:port, sends `request`, and reads one response.
Response exchange(int port, std::string_view request, bool head_request = false,
                  Millis timeout = 30s);

// Bytes the server's end of `client`'s connection has received and the server has not read yet,
// as the kernel's socket diagnostics tell; nothing once the kernel holds that end no longer (the
// server closed it with bytes unread, or it ended). A client that keeps this small knows that
// what it has sent beyond it and its own send buffer, the server has read.
std::optional<std::size_t> unread_by_server(const Client& client);

// ---------------------------------------------------------------------------------------------
// Which worker holds a connection
//
// Each worker of the server has an epoll instance of its own that watches the sockets of the
// connections it holds. Seen from outside, through /proc: the epoll instance's fdinfo lists the
// descriptors it watches, each descriptor links to its socket's inode, and /proc/PID/net/tcp and
// tcp6 give the inode of the server's end of the connection whose remote port is the client's
// local port. A worker is named by its epoll instance's descriptor number in the server.

// The server's epoll instances, one per worker, in descriptor order.
std::vector<int> worker_epolls(pid_t pid);

// The worker (epoll descriptor) of process `pid` that holds the server's end of `client`'s
// connection, once it has accepted it; nothing when none does before the timeout.
std::optional<int> worker_of(pid_t pid, const Client& client, Millis timeout = 30s);

// As worker_of() for each of `clients`, in their order, all found in one pass over /proc.
std::vector<std::optional<int>> workers_of(pid_t pid, const std::vector<const Client*>& clients,
                                           Millis timeout = 30s);
std::vector<std::optional<int>> workers_of(pid_t pid, const std::vector<Client>& clients,
                                           Millis timeout = 30s);

// A new idle connection that `worker` holds: opens connections until one lands there, and keeps
// every other one open in `others` (closing them would change where the next ones go). Throws
// when none lands there within a thousand.
Client connect_on_worker(const Server& server, int worker, std::vector<Client>& others);

}  // namespace jotpane::test
