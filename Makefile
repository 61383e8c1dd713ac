# Thin wrapper around CMake.
#   make run      build, then serve on port 8080
#   make test     install missing test tools, build, run every test layer
BUILD      ?= build
BUILD_TYPE ?= Release
PREFIX     ?= /usr/local
PORT       ?= 8080
JOBS       ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all build run test test-deps test-main test-asan test-tsan bench bench-quick \
        bench-page fuzz fuzz-smoke install uninstall clean

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/jotpane -port $(PORT)

test-deps:
	./scripts/install-test-deps

# Every layer: unit, black-box and browser tests on the release build; unit and
# black-box tests again under AddressSanitizer and UndefinedBehaviorSanitizer;
# the black-box tests under ThreadSanitizer; a short run of each fuzzer.
test: test-deps
	$(MAKE) test-main
	$(MAKE) test-asan
	$(MAKE) test-tsan
	$(MAKE) fuzz-smoke

test-main: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan:
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DJOTPANE_SANITIZE=address,undefined \
	      -DJOTPANE_BROWSER_TESTS=OFF
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS) -E 'TenThousand|Fault'

test-tsan:
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJOTPANE_SANITIZE=thread \
	      -DJOTPANE_BROWSER_TESTS=OFF
	cmake --build build-tsan -j $(JOBS) --target e2e_tests jotpane
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir build-tsan --output-on-failure -j $(JOBS) -R '^(Http|Load)' -E 'TenThousand|Fault'

# Benchmarks against nginx and h2o on this machine (QUICK=1 for a short run;
# refused while the load average is above 1, unless FORCE=1).
bench:
	./bench/run

bench-quick:
	QUICK=1 ./bench/run

bench-page: test-deps build
	QUICK=$(QUICK) node bench/page/typing.mjs ./$(BUILD)/jotpane

# libFuzzer targets (clang), each for FUZZ_SECONDS.
FUZZ_SECONDS ?= 300
fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) ./fuzz/run

fuzz-smoke:
	FUZZ_SECONDS=20 ./fuzz/run

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

uninstall:
	@test -f $(BUILD)/install_manifest.txt || { echo "nothing installed from $(BUILD)"; exit 1; }
	xargs -r rm -fv < $(BUILD)/install_manifest.txt

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
