# Thin wrapper around CMake. `make run` serves on port 8080; `make test` runs every test layer.
BUILD      ?= build
BUILD_TYPE ?= Release
PREFIX     ?= /usr/local
PORT       ?= 8080
JOBS       ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all build run test test-deps unit e2e clean install uninstall

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/jotpane -port $(PORT)

test-deps:
	./scripts/install-test-deps

test: test-deps build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

uninstall:
	@test -f $(BUILD)/install_manifest.txt || { echo "nothing installed from $(BUILD)"; exit 1; }
	xargs -r rm -fv < $(BUILD)/install_manifest.txt

clean:
	rm -rf $(BUILD) build-*
