#pragma once
// The seccomp filter: the system calls the server makes while it serves, and no
// others.
#include "confinement/confinement.h"

namespace jotpane::confinement {

// Installs the filter on the calling thread (and every thread started later):
// a call not on the allow list writes "system call N is not on the allow list"
// on standard error and fails with EPERM; opening a file fails with EPERM
// alone, and clone3 with ENOSYS, so that the C library starts threads with
// clone, whose flags the filter can check. True when the filter is in place.
bool install_system_call_filter() noexcept;

}  // namespace jotpane::confinement
