#pragma once
// The seccomp filter: the system calls the server makes while it serves, and no
// others.
#include "confinement/confinement.h"

namespace jotpane::confinement {

// Installs the filter on the calling thread (and every thread started later):
// a call not on the allow list meets `unlisted`, except clone3, which fails
// with ENOSYS so that the C library starts threads with clone, whose flags the
// filter can check. True when the filter is in place.
bool install_system_call_filter(Unlisted unlisted) noexcept;

}  // namespace jotpane::confinement
