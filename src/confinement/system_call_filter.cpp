#include "confinement/system_call_filter.h"

#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <initializer_list>

namespace jotpane::confinement {
namespace {

// Allowed with any arguments: each one acts only on what the process already
// holds (its descriptors, its memory, its threads).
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
    // The log lines on standard error, and another thread's wake-up written to
    // a worker's eventfd (edge-triggered: nothing reads it).
    SCMP_SYS(read),
    SCMP_SYS(write),
    // The end of a pause in accepting after a passing failure
    // (runtime/listener.cpp): set once a round, on the timer every worker watches.
    SCMP_SYS(timerfd_settime),
    // The clocks, where the kernel gives no vDSO to read them without a call.
    SCMP_SYS(clock_gettime),
    SCMP_SYS(gettimeofday),
    SCMP_SYS(time),
    // Locks, a thread's wake-up, waiting for a thread to end (as the main
    // thread does once the workers serve).
    SCMP_SYS(futex),
    // Memory grown and returned: the heap, large blocks and thread arenas.
    SCMP_SYS(brk),
    SCMP_SYS(munmap),
    SCMP_SYS(mremap),
    SCMP_SYS(madvise),
    // A new thread registers with the kernel what the C library needs, with
    // signals held while it starts; and it ends.
    SCMP_SYS(set_robust_list),
    SCMP_SYS(rseq),
    SCMP_SYS(rt_sigprocmask),
    SCMP_SYS(exit),
    // The fatal line's exit, and a failed assertion's abort (to itself only,
    // below).
    SCMP_SYS(exit_group),
    SCMP_SYS(getpid),
    // A call a signal interrupted (the process stopped and continued) goes on;
    // a handled signal returns.
    SCMP_SYS(restart_syscall),
    SCMP_SYS(rt_sigreturn),
};

// A thread shares everything with the process; a new process (fork, or a
// thread-like clone into new namespaces) is not a thread.
constexpr scmp_datum_t kThreadFlags =
    CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM;
constexpr scmp_datum_t kNamespaceFlags = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS |
                                         CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;

// The C library's own real-time signals (SIGRTMIN hides them from programs).
constexpr int kLibcCancelSignal = 32;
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

  // Signals to the process's own threads only: abort raises SIGABRT, after
  // setting its default action back.
  seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1,
                   equal(0, static_cast<scmp_datum_t>(::getpid())));
  // Signal actions: SIGABRT's, and the two the C library sets up when it starts
  // its first thread (to cancel threads and to change their credentials).
  for (const int signal : {SIGABRT, kLibcCancelSignal, kLibcCredentialsSignal})
    seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(rt_sigaction), 1,
                     equal(0, static_cast<scmp_datum_t>(signal)));
}

}  // namespace

bool install_system_call_filter() noexcept {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (filter == nullptr) return false;
  add_rules(filter);
  const bool loaded = seccomp_load(filter) == 0;
  seccomp_release(filter);
  return loaded;
}

}  // namespace jotpane::confinement
