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
# The manual page is dated with the month of the last commit (or of SOURCE_DATE_EPOCH), as
# scripts/release-env dates the package's files.
execute_process(
  COMMAND bash -c ". scripts/release-env && release_month"
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  OUTPUT_VARIABLE JOTPANE_RELEASE_MONTH OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
configure_file(man/jotpane.1.in man/jotpane.1 @ONLY)
configure_file(packaging/jotpane.service.in packaging/jotpane.service @ONLY)
configure_file(packaging/jotpane-system.service.in packaging/system/jotpane.service @ONLY)

install(TARGETS jotpane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_BINARY_DIR}/man/jotpane.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_BINARY_DIR}/packaging/jotpane.service
        DESTINATION ${JOTPANE_USER_UNIT_DIR})
install(FILES ${PROJECT_BINARY_DIR}/packaging/system/jotpane.service
        DESTINATION ${JOTPANE_SYSTEM_UNIT_DIR})

# The machine the compiler builds for, as its GNU triplet (aarch64-linux-gnu): the archive is
# named after the machine as `uname -m` calls it (aarch64), the package after Debian's name
# for it (arm64). Kept in the cache, where the release scripts read it.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
                OUTPUT_VARIABLE triplet OUTPUT_STRIP_TRAILING_WHITESPACE)
set(JOTPANE_TARGET_TRIPLET ${triplet} CACHE INTERNAL "GNU triplet of the compiler's target")
# (A toolchain file's compiler is not in the cache by itself; build-deb asks it for the
# libraries it links in.)
set(JOTPANE_CXX_COMPILER ${CMAKE_CXX_COMPILER} CACHE INTERNAL "The compiler of the program")
# Where the package and the archive are written: the package presets gather every
# architecture's in one folder, beside their SHA256SUMS.
set(JOTPANE_DIST_DIR ${PROJECT_BINARY_DIR} CACHE PATH "Folder the package and the archive go to")

# Both stage this folder's install (with stripping) and write their file to JOTPANE_DIST_DIR.
add_custom_target(deb
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/build-deb ${PROJECT_BINARY_DIR} ${JOTPANE_DIST_DIR}
  COMMENT "Building the Debian package"
  VERBATIM)
add_custom_target(dist
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/build-archive ${PROJECT_BINARY_DIR} ${JOTPANE_DIST_DIR}
  COMMENT "Building the binary archive"
  VERBATIM)
add_dependencies(deb jotpane)
add_dependencies(dist jotpane)
