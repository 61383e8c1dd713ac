#pragma once
// Landlock: unprivileged access control the kernel enforces on the calling
// thread and every thread or process it starts later.
namespace jotpane::confinement {

// Denies every file system access, and what the kernel's Landlock version can
// also deny: binding and connecting TCP sockets (version 4 on), signalling
// other processes and reaching their abstract Unix sockets (version 6 on).
// Needs no new privileges to have been set. Returns the version enforced, 0 when
// the kernel has no Landlock or it could not be applied.
int deny_files_network_and_others() noexcept;

}  // namespace jotpane::confinement
