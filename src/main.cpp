// Jotpane: serves a plain-text editor page to the browser on this machine.
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "confinement/confinement.h"
#include "http/connection.h"
#include "http/router.h"
#include "log.h"
#include "options.h"
#include "page_handler.h"
#include "runtime/runtime.h"

namespace {

// Every connection holds a descriptor: allow as many as the hard limit permits.
// Returns the limit now in force.
rlim_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return RLIM_INFINITY;
  if (limit.rlim_cur < limit.rlim_max) {
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return before;
  }
  return limit.rlim_cur;
}

// One worker per core the process may run on, as many as its descriptors
// afford. The test builds take the count from JOTPANE_WORKERS when it is set,
// so that one machine can run the black-box suite with 1 worker and with 64.
unsigned worker_count(rlim_t descriptors) {
  unsigned wanted = jotpane::runtime::usable_cores();
#if JOTPANE_WORKERS_FROM_ENVIRONMENT
  if (const char* text = std::getenv("JOTPANE_WORKERS")) {
    const unsigned long value = std::strtoul(text, nullptr, 10);
    if (value > 0 && value <= 1024) wanted = static_cast<unsigned>(value);
  }
#endif
  return jotpane::runtime::affordable_workers(wanted, descriptors);
}

}  // namespace

int main(int argc, char** argv) {
  // A client that goes away mid-answer must cost only its own connection.
  ::signal(SIGPIPE, SIG_IGN);

  const std::string_view program = argc > 0 ? argv[0] : "jotpane";
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const jotpane::CommandLine command = jotpane::parse_command_line(args);
  switch (command.outcome) {
    case jotpane::CommandLine::Outcome::help:
      jotpane::write_stderr(jotpane::usage_text(program));
      return 0;
    case jotpane::CommandLine::Outcome::error:
      jotpane::write_stderr(command.error + "\n" + jotpane::usage_text(program));
      return 2;
    case jotpane::CommandLine::Outcome::run: break;
  }

  jotpane::http::Router router;
  router.handle("/", jotpane::page_handler);

  const std::string address = jotpane::listen_address(command.port);
  jotpane::log_line("Jotpane running at http://localhost" + address);

  const rlim_t descriptors = raise_open_file_limit();
  jotpane::http::Server server(router);
  jotpane::runtime::Listener listener(server, "http");
  if (auto error = listener.open(command.port, address)) jotpane::fail(*error);

  // Workers (one per core), each accepting and running the coroutines of its
  // connections. It lives as long as the process: every way out of here ends
  // the process. Its threads start once everything the server needs is in place.
  std::optional<jotpane::runtime::Runtime> runtime;
  try {
    runtime.emplace(worker_count(descriptors));
    runtime->accept(listener);
    // Everything is in place and this is the only thread: from here on, this
    // thread and every worker can reach nothing but what the server holds.
    jotpane::confinement::confine();
    runtime->start(jotpane::fail);
  } catch (const std::system_error& e) {
    jotpane::fail(std::string("start workers: ") + e.what());
  }
  // The workers serve; a failed one ends the process (jotpane::fail).
  runtime->wait();
  return 1;
}
