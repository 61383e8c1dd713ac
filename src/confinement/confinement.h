#pragma once
// Once it serves, the program needs only its own sockets, epoll instances,
// threads and memory, and standard error. confine() takes everything else away
// from the calling process, for good: call it while the process has one thread,
// so that every thread started later inherits it.
namespace jotpane::confinement {

// What confine() could apply on this kernel. A kernel without one of them
// leaves it out and the program serves all the same.
struct Applied {
  bool no_new_privileges = false;   // no set-user-ID or file capabilities ever again
  int landlock_abi = 0;             // the Landlock version enforced; 0 when none
  bool system_call_filter = false;  // the seccomp filter of allowed system calls
};

// Whether this build confines itself at all (sanitizer builds do not: their
// runtimes open files and start programs of their own).
constexpr bool kBuiltIn = JOTPANE_CONFINE != 0;

// What a system call that is not on the filter's allow list meets.
enum class Unlisted {
  // It fails with EPERM ("operation not permitted") and the program goes on.
  fails,
  // The process writes "system call N is not on the allow list" on standard
  // error and dies of SIGSYS: for test builds, so that a call serving needs and
  // the list lacks ends the program under test with a line naming it. Opening
  // a file still fails with EPERM: the C library tries it once while serving,
  // and does without.
  kills,
};

// Applies all it can, silently; in a build without confinement, nothing.
Applied confine(Unlisted unlisted = Unlisted::fails) noexcept;

}  // namespace jotpane::confinement
