#include "confinement/system_call_filter.h"

#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace jotpane::confinement {
namespace {

// Allowed with any arguments: each one acts only on what the process already
// holds (its descriptors, its memory, its threads). The list is what serving
// was seen to call, traced over the whole test run on x86_64 and aarch64 with
// 1, 2, 16 and 64 workers, and what a crash and the fatal line need. It
// depends on the number of threads: the C library does some things only once
// a process has many (see sched_getaffinity below), so a trace with few
// workers does not show everything.
constexpr int kAllowed[] = {
    // Connections: taken from the listening socket, read, answered, half-closed
    // for the graceful close, closed.
    SCMP_SYS(accept4),
    SCMP_SYS(recvfrom),
    SCMP_SYS(sendmsg),
    SCMP_SYS(shutdown),
    SCMP_SYS(close),
    // The event loops (runtime/worker.cpp): a connection's socket registered
    // when it first parks, the listening socket removed and registered again
    // (a worker over its share, a pause in accepting); waits for events, bounded
    // by the soonest timer (epoll_pwait where the architecture has no epoll_wait).
    SCMP_SYS(epoll_ctl),
    SCMP_SYS(epoll_wait),
    SCMP_SYS(epoll_pwait),
    // A worker that has served a while without waiting steps aside for other
    // threads waiting for its CPU (runtime/worker.h).
    SCMP_SYS(sched_yield),
    // The log lines on standard error, and another thread's wake-up written to
    // a worker's eventfd (edge-triggered: nothing reads it).
    SCMP_SYS(write),
    // The end of a pause in accepting after a passing failure
    // (runtime/listener.cpp): set once a round, on the timer every worker watches.
    SCMP_SYS(timerfd_settime),
    // The clocks of the time-outs and of the log line, where the kernel gives
    // no vDSO to read them without a call (as under qemu-user).
    SCMP_SYS(clock_gettime),
    SCMP_SYS(time),
    // Locks, a thread's wake-up, waiting for a thread to end (as the main
    // thread does once the workers serve).
    SCMP_SYS(futex),
    // Memory grown and returned: the main thread's heap (which the workers
    // share too, where MALLOC_ARENA_MAX says so), large blocks, the workers'
    // arenas (whose heaps shrink with madvise).
    SCMP_SYS(brk),
    SCMP_SYS(munmap),
    SCMP_SYS(madvise),
    // A new thread registers with the kernel what the C library needs, with
    // signals held while it starts; and it ends (when starting the workers
    // fails part-way, those started are stopped).
    SCMP_SYS(set_robust_list),
    SCMP_SYS(rseq),
    SCMP_SYS(rt_sigprocmask),
    SCMP_SYS(exit),
    // The fatal line's exit. A crash's abort: the ids of its thread and of
    // the process, for the signal it sends itself (below).
    SCMP_SYS(exit_group),
    SCMP_SYS(gettid),
    SCMP_SYS(getpid),
};

// A thread shares everything with the process; a new process (fork, or a
// thread-like clone into new namespaces) is not a thread.
constexpr scmp_datum_t kThreadFlags =
    CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM;
constexpr scmp_datum_t kNamespaceFlags = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS |
                                         CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;

// The C library's own real-time signal that changes every thread's credentials
// (SIGRTMIN hides it from programs).
constexpr int kLibcCredentialsSignal = 33;

// Argument `arg` equal to `value`.
constexpr scmp_arg_cmp equal(unsigned arg, scmp_datum_t value) noexcept {
  return {arg, SCMP_CMP_EQ, value, 0};
}

// Adds the rules. One that cannot be added (a call this architecture lacks)
// leaves that call denied: a failure only ever denies more.
void add_rules(scmp_filter_ctx filter) noexcept {
  for (const int call : kAllowed) seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0);

  // Threads only: the flags the C library's thread start passes, none of a new
  // namespace. clone3 passes its flags in memory the filter cannot read: it is
  // refused as if the kernel lacked it, and the C library falls back to clone.
  seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                   SCMP_A0(SCMP_CMP_MASKED_EQ, kThreadFlags | kNamespaceFlags, kThreadFlags));
  seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);

  // Memory, never executable: no code is loaded or written once serving
  // (thread stacks and arenas are mapped readable and writable).
  seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(mmap), 1,
                   SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
  seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(mprotect), 1,
                   SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));

  // A crash reports as it would unconfined. abort() unblocks SIGABRT, asks
  // for its thread's id (gettid, allowed above) and the process's, and sends
  // SIGABRT to that thread: to this process only, that signal only.
  seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 2,
                   equal(0, static_cast<scmp_datum_t>(::getpid())), equal(2, SIGABRT));
  // Should SIGABRT be ignored (a parent can start the program so), abort sets
  // its default action back and sends it again. And the C library sets up its
  // credentials signal's action when it starts the first thread.
  for (const int signal : {SIGABRT, kLibcCredentialsSignal})
    seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(rt_sigaction), 1,
                     equal(0, static_cast<scmp_datum_t>(signal)));
  // The allocator sizes its arena limit by the cores the process may run on,
  // which it asks the kernel for once more than eight threads allocate: of the
  // process itself (pid 0) only.
  seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(sched_getaffinity), 1, equal(0, 0));
  // The C library's fatal messages ("free(): double free detected") are
  // written with writev, to standard error only.
  seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(writev), 1, equal(0, STDERR_FILENO));
}

// "system call 41 is not on the allow list", with one write.
void write_line(int call) noexcept {
  char line[64] = "system call ";
  std::size_t length = 12;
  char digits[10];
  std::size_t count = 0;
  auto number = static_cast<unsigned>(call);
  do {
    digits[count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  while (count > 0) line[length++] = digits[--count];
  constexpr std::string_view kRest = " is not on the allow list\n";
  std::memcpy(line + length, kRest.data(), kRest.size());
  length += kRest.size();
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line, length);
}

// The unlisted calls already named, one bit each: a call made again and again
// (in a loop, on every thread) is named once, not in a line each time.
constexpr unsigned kNamedCalls = 1024;
std::atomic<std::uint64_t> named[kNamedCalls / 64];

// Whether call `number` is named for the first time; async-signal-safe.
bool first_time(unsigned number) noexcept {
  if (number >= kNamedCalls) return true;
  const std::uint64_t bit = std::uint64_t{1} << (number % 64);
  return (named[number / 64].fetch_or(bit, std::memory_order_relaxed) & bit) == 0;
}

// An unlisted call, trapped: its line on standard error the first time, with
// only async-signal-safe code, and the call fails with EPERM, as if the kernel
// had refused it. The kernel has not made it; the thread goes on after it.
void on_unlisted_call(int, siginfo_t* info, void* context) {
  const int saved = errno;
  if (first_time(static_cast<unsigned>(info->si_syscall))) write_line(info->si_syscall);
  errno = saved;
  auto* registers = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
  registers->uc_mcontext.gregs[REG_RAX] = -EPERM;
#elif defined(__aarch64__)
  registers->uc_mcontext.regs[0] = static_cast<unsigned long long>(-EPERM);
#else
  (void)registers;
  ::_exit(128 + SIGSYS);
#endif
}

bool report_unlisted_calls() noexcept {
  struct sigaction action {};
  action.sa_sigaction = on_unlisted_call;
  action.sa_flags = SA_SIGINFO;
  return ::sigaction(SIGSYS, &action, nullptr) == 0;
}

}  // namespace

bool install_system_call_filter() noexcept {
  if (!report_unlisted_calls()) return false;
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_TRAP);
  if (filter == nullptr) return false;
  add_rules(filter);
  // The handler of an unlisted call returns through the kernel.
  seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(rt_sigreturn), 0);
  // The one refusal serving meets, and does without: the first time a thread's
  // heap shrinks, the C library tries to read /proc/sys/vm/overcommit_memory,
  // and without it returns the memory with madvise. Refused quietly.
  seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(openat), 0);
  const bool loaded = seccomp_load(filter) == 0;
  seccomp_release(filter);
  return loaded;
}

}  // namespace jotpane::confinement
