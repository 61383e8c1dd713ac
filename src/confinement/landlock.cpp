#include "confinement/landlock.h"

#include <linux/landlock.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace jotpane::confinement {
namespace {

// The rights of later Landlock versions, by their values in the kernel's
// interface (older system headers lack them).
constexpr std::uint64_t kFsTruncate = 1ULL << 14;              // version 3
constexpr std::uint64_t kFsIoctlDev = 1ULL << 15;              // version 5
constexpr std::uint64_t kNetBindTcp = 1ULL << 0;               // version 4
constexpr std::uint64_t kNetConnectTcp = 1ULL << 1;            // version 4
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;  // version 6
constexpr std::uint64_t kScopeSignal = 1ULL << 1;              // version 6

// The ruleset's attributes as the newest kernels read them; an older kernel
// accepts the longer struct as long as the fields it does not know are zero.
struct RulesetAttributes {
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;
  std::uint64_t scoped = 0;
};

// Every file system right version 1 knows: reading, writing, running and
// creating or removing any kind of file.
constexpr std::uint64_t kFsVersion1 =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
    LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
    LANDLOCK_ACCESS_FS_MAKE_SYM;

// All the version handles, best effort: each right a version adds is denied
// from that version on.
RulesetAttributes attributes_for(int abi) noexcept {
  RulesetAttributes a;
  a.handled_access_fs = kFsVersion1;
  if (abi >= 2) a.handled_access_fs |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) a.handled_access_fs |= kFsTruncate;
  if (abi >= 4) a.handled_access_net = kNetBindTcp | kNetConnectTcp;
  if (abi >= 5) a.handled_access_fs |= kFsIoctlDev;
  if (abi >= 6) a.scoped = kScopeAbstractUnixSocket | kScopeSignal;
  return a;
}

int kernel_abi() noexcept {
  const long abi =
      ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? static_cast<int>(abi) : 0;  // ENOSYS or EOPNOTSUPP: none
}

}  // namespace

int deny_files_network_and_others() noexcept {
  const int abi = kernel_abi();
  if (abi == 0) return 0;
  const RulesetAttributes attributes = attributes_for(abi);
  // A ruleset with no rules: everything it handles is denied everywhere.
  const long ruleset = ::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0U);
  if (ruleset < 0) return 0;
  const int fd = static_cast<int>(ruleset);
  const bool enforced = ::syscall(SYS_landlock_restrict_self, fd, 0U) == 0;
  ::close(fd);
  return enforced ? abi : 0;
}

}  // namespace jotpane::confinement
