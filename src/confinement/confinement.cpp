#include "confinement/confinement.h"

#include <sys/prctl.h>

#include "confinement/landlock.h"
#include "confinement/system_call_filter.h"

namespace jotpane::confinement {

Applied confine() noexcept {
  Applied applied;
#if JOTPANE_CONFINE
  // First: Landlock needs it, and a filter installed without it would need privileges.
  applied.no_new_privileges = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
  if (!applied.no_new_privileges) return applied;
  applied.landlock_abi = deny_files_network_and_others();
  // Last: it denies the calls that set up the others.
  applied.system_call_filter = install_system_call_filter();
#endif
  return applied;
}

}  // namespace jotpane::confinement
