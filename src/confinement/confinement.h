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

// Applies all it can, silently; in a build without confinement, nothing.
// A system call the filter does not list fails with EPERM, after a line on
// standard error that names it ("system call 41 is not on the allow list"):
// the program goes on without it, and the tests fail on any such line.
Applied confine() noexcept;

}  // namespace jotpane::confinement
