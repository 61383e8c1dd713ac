# Thin wrapper around CMake's presets (CMakePresets.json); each builds in build/<preset>/.
#   make run      build the program (the release preset, without its tests), then serve on port 8080
#   make check    build the ci preset (the build CI proves: warnings as errors), run its unit and
#                 black-box tests (the quick loop; no browsers)
#   make test     install missing test tools, build, run every test layer and the static checks
#                 (each layer's output in build/logs/; see "make test" below)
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
        clean build-ci build-arm64 build-asan-ubsan build-tsan build-fuzz release-files \
        compile-stages run-stages

all: build

# Compiles take their share of a calling make -j's job slots (make test runs all its compiles
# at once that way); called alone, JOBS of them. The compiler's make needs the job server's
# descriptors, which make hands only to lines that start with + (SLOTS); under make -n no line
# does, so that a dry run compiles nothing.
JOB_SERVER = $(and $(findstring jobserver,$(MAKEFLAGS)),$(if $(findstring n,$(firstword -$(MAKEFLAGS))),,y))
SLOTS      = $(if $(JOB_SERVER),+)
BUILD_JOBS = $(if $(JOB_SERVER),,$(JOBS))
PARALLEL   = $(if $(BUILD_JOBS),-j $(BUILD_JOBS))
# The number of tests each ctest runs at once.
TEST_JOBS ?= $(JOBS)

# A compiler cache outside the clone (Debian's ccache, which make test-deps installs), so that
# a fresh clone compiles again only what no earlier clone compiled. Paths inside the clone are
# hashed relative to it (CCACHE_BASEDIR), and the build folder's own path is left out of the
# debug builds' hash (CCACHE_NOHASHDIR: the sanitizer builds' debug information may then name
# the folder of the clone that compiled first). CCACHE= builds without it. The release files
# never come from it (scripts/build-release).
CCACHE ?= $(shell command -v ccache 2> /dev/null)
export CCACHE_DIR ?= $(HOME)/.cache/jotpane-ccache
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
# Given at every configure, so that CCACHE= also takes the cache out of a folder built with it.
CONFIGURE = cmake -DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE) --preset

build:
	$(CONFIGURE) release -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	$(SLOTS)cmake --build --preset release $(PARALLEL)

# What `make run` and `make install` need: the program alone, not the test programs the
# release preset also builds when GoogleTest is there.
BUILD_PROGRAM = $(CONFIGURE) release -DCMAKE_INSTALL_PREFIX=$(PREFIX) && \
                cmake --build --preset release $(PARALLEL) --target jotpane

run:
	$(SLOTS)$(BUILD_PROGRAM)
	./$(RELEASE)/jotpane -port $(PORT)

test-deps:
	./scripts/install-test-deps

# The quick loop: the build CI proves (the ci preset: warnings are errors), its unit tests and
# black-box suite (again with each worker count the preset lists), no browsers.
check: build-ci
	ctest --preset ci -j $(TEST_JOBS) -E '^browser-' --no-tests=error

# The builds of the test layers, each a preset: build-ci, build-arm64, build-asan-ubsan,
# build-tsan, build-fuzz.
build-ci build-arm64 build-asan-ubsan build-tsan build-fuzz: build-%:
	$(CONFIGURE) $*
	$(SLOTS)cmake --build --preset $* $(PARALLEL)

# What each test layer runs once built (make test runs these as stages of their own).
#   test-main: unit, black-box and browser tests on the ci build.
#   test-arm64: the ci build for 64-bit ARM, with Debian's cross compiler; its unit tests and
#     the black-box tests of its server run here under qemu-user.
#   test-arm64-kernel: the same build's unit tests, allocation tests and black-box suite on an
#     ARM kernel, where the program confines itself as it does on a Raspberry Pi (qemu-user
#     cannot): Debian's arm64 kernel booted under qemu-system-aarch64 with a busybox initramfs
#     (scripts/test-arm64-kernel; make test-deps fetches both). Also checks that every thread
#     of the serving program is confined.
#   test-package: the packages and the archives of every ARCH (release-files builds them):
#     lintian, their file lists and fields, a static binary of the right machine without build
#     paths, serving the same answer on each (under emulation for another machine's); then
#     this machine's package installed, answering and removed without a trace (needs root or
#     passwordless sudo; skipped otherwise, except under CI=true).
#   test-asan: unit and black-box tests under AddressSanitizer and UndefinedBehaviorSanitizer.
#   test-tsan: the black-box tests and the runtime's unit tests under ThreadSanitizer.
#   fuzz-smoke: a short run of each fuzzer.
run.test-main         = ctest --preset ci -j $(TEST_JOBS)
run.test-arm64        = ctest --preset arm64 -j $(TEST_JOBS)
run.test-arm64-kernel = ./scripts/test-arm64-kernel build/arm64
run.test-package      = ./scripts/test-package $(ARCH) \
                        $(if $(filter $(HOST_ARCH),$(ARCH)),&& ./scripts/test-install $(PACKAGE))
run.test-asan         = ctest --preset asan-ubsan -j $(TEST_JOBS)
run.test-tsan         = ctest --preset tsan -j $(TEST_JOBS)
run.fuzz-smoke        = FUZZ_SECONDS=20 ./fuzz/run

test-main: build-ci
	$(run.test-main)

test-arm64: build-arm64
	$(run.test-arm64)

test-arm64-kernel:
	$(CONFIGURE) arm64
	$(SLOTS)cmake --build --preset arm64 $(PARALLEL) --target unit_tests allocation_tests e2e_tests jotpane
	$(run.test-arm64-kernel)

test-package: release-files
	$(run.test-package)

test-asan: build-asan-ubsan
	$(run.test-asan)

test-tsan: build-tsan
	$(run.test-tsan)

fuzz-smoke: build-fuzz
	$(run.fuzz-smoke)

# The packages and the archives of every ARCH, then the same commit built once more in a
# fresh clone elsewhere, which must give the same bytes (scripts/check-reproducible).
release-files:
	$(SLOTS)JOBS=$(BUILD_JOBS) ./scripts/build-release "$(ARCH)" deb dist
	$(SLOTS)ARCH="$(ARCH)" JOBS=$(JOBS) ./scripts/check-reproducible

# make test: every layer above and the static checks, in two steps, each stage's output in
# build/logs/<stage>.log (a line when it starts and one when it ends; a failure prints the
# end of its log, or all of it under CI=true). Every stage runs even when another fails;
# make test fails if any does, and runs no test when a compile failed.
#   1. Every compile at once, sharing JOBS job slots through make's job server: on 2 cores two
#      compilers run, on 15 cores fifteen, whatever the number of stages.
#   2. Then the test runs, so that no timing test runs beside a compile: all at once when JOBS
#      is at least RUN_ALL_AT, each ctest running a quarter of JOBS tests at once (four
#      ctests, the ARM kernel's two processors, a fuzzer and the browsers then keep about
#      JOBS processors busy); else one after the other in the order below, each with JOBS.
COMPILE_STAGES := build-ci build-arm64 build-asan-ubsan build-tsan build-fuzz release-files tidy \
                  format-check
RUN_STAGES     := test-main test-arm64 test-arm64-kernel test-package test-asan test-tsan fuzz-smoke
RUN_ALL_AT     ?= 8
ifeq ($(shell test $(JOBS) -ge $(RUN_ALL_AT) && echo all),all)
RUN_AT_ONCE    := $(words $(RUN_STAGES))
RUN_TEST_JOBS  := $(shell echo $$(( ($(JOBS) + 2) / 4 )))
else
RUN_AT_ONCE    := 1
RUN_TEST_JOBS  := $(JOBS)
endif

test: test-deps
	@echo "make test: compiles at once ($(JOBS) job slots), then the test runs" \
	      "($(RUN_AT_ONCE) at once, ctest -j $(RUN_TEST_JOBS)); logs in build/logs/"
	@rm -rf build/logs
	+@started=$$(date +%s); \
	$(MAKE) --no-print-directory -k -j $(JOBS) compile-stages && \
	  $(MAKE) --no-print-directory -k -j $(RUN_AT_ONCE) run-stages TEST_JOBS=$(RUN_TEST_JOBS); \
	status=$$?; took="$$(( $$(date +%s) - started )) s"; \
	if [ $$status -eq 0 ]; then echo "make test: every stage passed, $$took"; else \
	  echo "make test: FAILED, $$took:" $$(cd build/logs && ls *.failed 2> /dev/null | sed 's/\.failed$$//'); fi; \
	exit $$status

compile-stages: $(COMPILE_STAGES:%=stage/%)
run-stages: $(RUN_STAGES:%=stage/%)
# clang-tidy reads the ci build's compile commands: it configures that folder again, which
# must not happen while the ci build compiles in it.
stage/tidy: stage/build-ci

# stage NAME, COMMAND: runs the command with its output in build/logs/NAME.log and says how
# long it took; on failure, with the end of the log (all of it under CI=true) in one write, so
# that stages running beside it do not cut into it, and build/logs/NAME.failed.
define stage
@mkdir -p build/logs; log=build/logs/$(1).log; started=$$(date +%s); \
echo "  start  $(1)"; \
if ( $(2) ) > $$log 2>&1 < /dev/null; then \
  echo "  passed $(1) in $$(( $$(date +%s) - started )) s"; \
else \
  status=$$?; touch build/logs/$(1).failed; \
  if [ "$$CI" = true ]; then shown="all of $$log"; lines=+1; else shown="the end of $$log"; lines=80; fi; \
  printf '%s\n' "  FAILED $(1) (exit $$status) after $$(( $$(date +%s) - started )) s; $$shown:" \
    "$$(tail -n $$lines $$log | sed 's/^/  | /')" "  FAILED $(1): $$log"; \
  exit 1; \
fi
endef
$(COMPILE_STAGES:%=stage/%): stage/%:
	$(call stage,$*,$(MAKE) --no-print-directory $*)
$(RUN_STAGES:%=stage/%): stage/%:
	$(call stage,$*,$(run.$*))

# clang-tidy (the checks in .clang-tidy) over every source file of the program, with the
# compile commands of the ci preset. Any finding fails.
TIDY_SOURCES := $(wildcard src/*.cpp src/*/*.cpp)
tidy:
	$(CONFIGURE) ci >/dev/null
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

# libFuzzer targets (clang, the fuzz preset), each for FUZZ_SECONDS. (fuzz/run configures the
# fuzz folder itself: a new one takes the compiler cache from the environment.)
FUZZ_SECONDS ?= 300
fuzz: export CMAKE_CXX_COMPILER_LAUNCHER = $(CCACHE)
fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) ./fuzz/run

# The Debian packages and the binary archives of every ARCH, from the package presets
# (installed under /usr, no tests), time-stamped with the last commit's time: the same commit
# gives the same bytes. One build folder at a time, even under make -j.
package:
	$(SLOTS)JOBS=$(BUILD_JOBS) ./scripts/build-release "$(ARCH)" deb

dist:
	$(SLOTS)JOBS=$(BUILD_JOBS) ./scripts/build-release "$(ARCH)" dist

install:
	$(SLOTS)$(BUILD_PROGRAM)
	cmake --install $(RELEASE) --prefix $(PREFIX)

uninstall:
	@test -f $(RELEASE)/install_manifest.txt || { echo "nothing installed from $(RELEASE)"; exit 1; }
	xargs -r rm -fv < $(RELEASE)/install_manifest.txt

clean:
	rm -rf build
