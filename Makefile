# Thin wrapper around CMake's presets (CMakePresets.json); each builds in build/<preset>/.
#   make run      build the program (the release preset, without its tests), then serve on port 8080
#   make check    build the release preset, run the unit and black-box tests (the quick loop)
#   make test     install missing test tools, build, run every test layer and the static checks
#   make package  the Debian packages, build/dist/jotpane_<version>_<arch>.deb (amd64, arm64)
#   make dist     the binary archives, build/dist/jotpane-<version>-linux-<machine>.tar.gz
#                 (x86_64, aarch64); both write build/dist/SHA256SUMS. ARCH=arm64: one only
PREFIX ?= /usr/local
PORT   ?= 8080
JOBS   ?= $(shell nproc)
RELEASE := build/release
PACKAGE := build/package
# The architectures a release is built for, by Debian's names: this machine's (amd64) and,
# with Debian's cross compiler, 64-bit ARM. `make package ARCH=arm64` builds one.
ARCH      ?= amd64 arm64
HOST_ARCH := $(shell dpkg --print-architecture 2> /dev/null)

.PHONY: all build run check test test-deps test-main test-arm64 test-arm64-kernel test-package test-asan test-tsan tidy \
        format-check bench bench-quick bench-page fuzz fuzz-smoke package dist install uninstall \
        clean

all: build

build:
	cmake --preset release -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build --preset release -j $(JOBS)

# What `make run` and `make install` need: the program alone, not the test programs the
# release preset also builds when GoogleTest is there.
BUILD_PROGRAM = cmake --preset release -DCMAKE_INSTALL_PREFIX=$(PREFIX) && \
                cmake --build --preset release -j $(JOBS) --target jotpane

run:
	$(BUILD_PROGRAM)
	./$(RELEASE)/jotpane -port $(PORT)

test-deps:
	./scripts/install-test-deps

# The quick loop: the release build, its unit and black-box tests (no browsers).
check:
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	ctest --preset check -j $(JOBS)

# Every layer: unit, black-box and browser tests on the release build with warnings as
# errors; unit and black-box tests of the 64-bit ARM build under qemu-user, then again natively
# on Debian's arm64 kernel under qemu-system-aarch64, its confinement included; the packages and
# the archives (see test-package); unit and black-box tests again
# under AddressSanitizer and UndefinedBehaviorSanitizer; the black-box tests and the
# runtime's unit tests under ThreadSanitizer; clang-tidy over the program's sources; a short run of each fuzzer.
test: test-deps
	$(MAKE) test-main
	$(MAKE) test-arm64
	$(MAKE) test-arm64-kernel
	$(MAKE) test-package
	$(MAKE) tidy
	$(MAKE) format-check
	$(MAKE) test-asan
	$(MAKE) test-tsan
	$(MAKE) fuzz-smoke

test-main:
	cmake --preset ci
	cmake --build --preset ci -j $(JOBS)
	ctest --preset ci -j $(JOBS)

# The ci build for 64-bit ARM, with Debian's cross compiler; its unit tests and the black-box
# tests of its server run here under qemu-user.
test-arm64:
	cmake --preset arm64
	cmake --build --preset arm64 -j $(JOBS)
	ctest --preset arm64 -j $(JOBS)

# The same build's unit tests, allocation tests and black-box suite on an ARM kernel, where
# the program confines itself as it does on a Raspberry Pi (qemu-user cannot): Debian's arm64
# kernel booted under qemu-system-aarch64 with a busybox initramfs (scripts/test-arm64-kernel;
# make test-deps fetches both). Also checks that every thread of the serving program is confined.
test-arm64-kernel:
	cmake --preset arm64
	cmake --build --preset arm64 -j $(JOBS) --target unit_tests allocation_tests e2e_tests jotpane
	./scripts/test-arm64-kernel build/arm64

# The packages and the archives of every ARCH: lintian, their file lists and fields, a
# static binary of the right machine without build paths, serving the same answer on each
# (under emulation for another machine's); this machine's package installed, answering and
# removed without a trace (needs root or passwordless sudo; skipped otherwise, except under
# CI=true); then all built again in two fresh clones of HEAD, which must give the same bytes.
test-package:
	JOBS=$(JOBS) ./scripts/build-release "$(ARCH)" deb dist
	./scripts/test-package $(ARCH)
	$(if $(filter $(HOST_ARCH),$(ARCH)),./scripts/test-install $(PACKAGE))
	ARCH="$(ARCH)" JOBS=$(JOBS) ./scripts/check-reproducible

test-asan:
	cmake --preset asan-ubsan
	cmake --build --preset asan-ubsan -j $(JOBS)
	ctest --preset asan-ubsan -j $(JOBS)

test-tsan:
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

# clang-tidy (the checks in .clang-tidy) over every source file of the program, with the
# compile commands of the ci preset. Any finding fails.
TIDY_SOURCES := $(wildcard src/*.cpp src/*/*.cpp)
tidy:
	cmake --preset ci >/dev/null
	printf '%s\n' $(TIDY_SOURCES) | xargs -P $(JOBS) -n 1 clang-tidy-14 -p build/ci --quiet \
	  --extra-arg=-Wno-unknown-warning-option

# Lines clang-format would change (the style is in .clang-format) in every folder of C++
# sources (src/ and each folder in it, the tests, the fuzzers, the benchmarks): reports them
# and fails, changes nothing.
FORMAT_SOURCES := $(wildcard src/*.h src/*.cpp src/*/*.h src/*/*.cpp tests/*.h tests/*/*.h tests/*/*.cpp \
                  tests/unit/injected/*.cpp fuzz/*.h fuzz/*.cpp bench/*.cpp bench/*.h)
format-check:
	clang-format-14 --dry-run --Werror $(FORMAT_SOURCES)

# Benchmarks against nginx and h2o on this machine (QUICK=1 for a short run;
# refused while the load average is above 1, unless FORCE=1).
bench:
	./bench/run

bench-quick:
	QUICK=1 ./bench/run

bench-page: test-deps build
	QUICK=$(QUICK) node bench/page/typing.mjs ./$(RELEASE)/jotpane

# libFuzzer targets (clang, the fuzz preset), each for FUZZ_SECONDS.
FUZZ_SECONDS ?= 300
fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) ./fuzz/run

fuzz-smoke:
	FUZZ_SECONDS=20 ./fuzz/run

# The Debian packages and the binary archives of every ARCH, from the package presets
# (installed under /usr, no tests), time-stamped with the last commit's time: the same commit
# gives the same bytes. One build folder at a time, even under make -j.
package:
	JOBS=$(JOBS) ./scripts/build-release "$(ARCH)" deb

dist:
	JOBS=$(JOBS) ./scripts/build-release "$(ARCH)" dist

install:
	$(BUILD_PROGRAM)
	cmake --install $(RELEASE) --prefix $(PREFIX)

uninstall:
	@test -f $(RELEASE)/install_manifest.txt || { echo "nothing installed from $(RELEASE)"; exit 1; }
	xargs -r rm -fv < $(RELEASE)/install_manifest.txt

clean:
	rm -rf build
