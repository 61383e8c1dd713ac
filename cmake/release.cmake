# What a release is made of: the version (project() in CMakeLists.txt, declared nowhere
# else) in the files that show it, the install rules, bytes that do not depend on where the
# build ran, and the targets behind `make package` (deb) and `make dist` (dist).

# No build folder in the objects (file names of assertions and debug information), so that
# the same commit built in two folders gives the same bytes. The binary folder is tried
# first: it may lie inside the source folder.
foreach(target jotpane_core jotpane)
  target_compile_options(${target} PRIVATE
    -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
    -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
endforeach()

include(GNUInstallDirs)
# systemd looks for user units in /usr/lib/systemd/user and /usr/local/lib/systemd/user
# (never under lib/<multiarch>, hence not CMAKE_INSTALL_LIBDIR).
set(JOTPANE_USER_UNIT_DIR lib/systemd/user)
set(JOTPANE_USER_UNIT_PATH ${CMAKE_INSTALL_PREFIX}/${JOTPANE_USER_UNIT_DIR}/jotpane.service)
# The system unit, installed but not enabled, beside the system manager's other units.
set(JOTPANE_SYSTEM_UNIT_DIR lib/systemd/system)
set(JOTPANE_SYSTEM_UNIT_PATH ${CMAKE_INSTALL_PREFIX}/${JOTPANE_SYSTEM_UNIT_DIR}/jotpane.service)
set(JOTPANE_EXECUTABLE ${CMAKE_INSTALL_FULL_BINDIR}/jotpane)
configure_file(man/jotpane.1.in man/jotpane.1 @ONLY)
configure_file(packaging/jotpane.service.in packaging/jotpane.service @ONLY)
configure_file(packaging/jotpane-system.service.in packaging/system/jotpane.service @ONLY)

install(TARGETS jotpane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_BINARY_DIR}/man/jotpane.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_BINARY_DIR}/packaging/jotpane.service
        DESTINATION ${JOTPANE_USER_UNIT_DIR})
install(FILES ${PROJECT_BINARY_DIR}/packaging/system/jotpane.service
        DESTINATION ${JOTPANE_SYSTEM_UNIT_DIR})

# The archive is named after the machine as `uname -m` calls it (x86_64, aarch64), the
# package after Debian's name for it (amd64, arm64), which scripts/build-deb asks dpkg for.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
                OUTPUT_VARIABLE JOTPANE_TARGET_TRIPLET OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE "-.*" "" JOTPANE_MACHINE "${JOTPANE_TARGET_TRIPLET}")

# Both stage this folder's install (with stripping) and write their file here.
add_custom_target(deb
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/build-deb ${PROJECT_VERSION} ${PROJECT_BINARY_DIR}
          ${CMAKE_INSTALL_PREFIX}
  COMMENT "Building the Debian package"
  VERBATIM)
add_custom_target(dist
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/build-archive ${PROJECT_VERSION} ${PROJECT_BINARY_DIR}
          ${JOTPANE_MACHINE}
  COMMENT "Building the binary archive"
  VERBATIM)
add_dependencies(deb jotpane)
add_dependencies(dist jotpane)
