# Builds for 64-bit ARM (aarch64) on a Debian machine of another architecture, with Debian's
# cross compiler (g++-aarch64-linux-gnu, libc6-dev-arm64-cross, libstdc++-12-dev-arm64-cross)
# and the arm64 copies of the libraries from a multiarch install (libgtest-dev:arm64,
# libseccomp-dev:arm64, under /usr/lib/aarch64-linux-gnu). scripts/install-test-deps installs
# all of them. The programs it builds run here under qemu-user (qemu-user-static).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
find_program(JOTPANE_CROSS_CXX aarch64-linux-gnu-g++)
if(NOT JOTPANE_CROSS_CXX)
  message(FATAL_ERROR "The 64-bit ARM build needs Debian's cross compiler: "
                      "apt-get install g++-aarch64-linux-gnu (make test-deps installs it)")
endif()
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER ${JOTPANE_CROSS_CXX})

# Multiarch: find_library and find_package look in /usr/lib/aarch64-linux-gnu before /usr/lib,
# and never in the host's /usr/lib/x86_64-linux-gnu. Headers in /usr/include are shared by
# every architecture (a Multi-Arch: same package installs the same bytes there for each).
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)

# Test programs and their discovery run under qemu-user, called by name rather than through
# binfmt_misc, which a container may lack. (All are static: see tests/CMakeLists.txt.)
find_program(JOTPANE_QEMU_AARCH64 qemu-aarch64-static)
if(NOT JOTPANE_QEMU_AARCH64)
  set(JOTPANE_QEMU_AARCH64 qemu-aarch64-static)  # the tests then fail, naming it
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${JOTPANE_QEMU_AARCH64})
