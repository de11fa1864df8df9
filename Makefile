# Common steps. `make demo` and `make test` install missing Debian packages first.
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTELVANE_WERROR=ON
PACKAGE_BUILD ?= build-package
PREFIX ?= /usr/local

.PHONY: all deps build test test-quick test-asan test-tsan tidy format-check test-assistants demo fuzz format clean release package install macos macos-ci


all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	@ninja -C $(BUILD) -j$(JOBS)

# Every check CI makes, each stage announced by a one-line header: the format
# check, clang-tidy, the suite (with the fuzz corpora replayed), the suite again
# under AddressSanitizer + UndefinedBehaviorSanitizer, and under ThreadSanitizer.
test: build
	@echo "== clang-format: tracked C++ files as .clang-format writes them (make format)"
	@scripts/format-check
	@echo "== clang-tidy: .clang-tidy over src/"
	@scripts/tidy $(BUILD)
	@echo "== suite: $(BUILD)"
	@ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)
	@$(MAKE) --no-print-directory test-asan
	@$(MAKE) --no-print-directory test-tsan

# The suite without the long end-to-end runs (CTest label `slow`).
test-quick: build
	@ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS) -LE slow

test-asan: deps
	@echo "== AddressSanitizer + UndefinedBehaviorSanitizer + libstdc++ assertions, fuzz corpora replayed: $(ASAN_BUILD)"
	@cmake -S . -B $(ASAN_BUILD) $(CMAKE_FLAGS) -DSTELVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@ninja -C $(ASAN_BUILD) -j$(JOBS)
	@ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir $(ASAN_BUILD) --output-on-failure -j$(JOBS)

# The whole suite (every test CTest knows, so no suite can be left out) under
# ThreadSanitizer; a race report fails the process that made it.
test-tsan: deps
	@echo "== ThreadSanitizer: $(TSAN_BUILD)"
	@cmake -S . -B $(TSAN_BUILD) $(CMAKE_FLAGS) -DSTELVANE_TSAN=ON >/dev/null
	@ninja -C $(TSAN_BUILD) -j$(JOBS)
	@TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" ctest --test-dir $(TSAN_BUILD) --output-on-failure -j$(JOBS)

# clang-tidy (.clang-tidy) over src/, with the compile commands of
# $(BUILD); part of `make test`.
tidy: build
	@scripts/tidy $(BUILD)

# Fails naming the tracked C++ files clang-format would change; part of `make test`.
format-check:
	@scripts/format-check

demo: deps
	@scripts/demo

# libFuzzer targets of fuzz/, each for a short fixed time (FUZZ_SECONDS, default 20).
# Not part of `make test`, which replays their seed corpora instead (fuzz/CMakeLists.txt).
fuzz:
	@scripts/fuzz
# The real assistants from the npm registry, driven by a fake model server, with
# the hooks that `stelvane install` writes (not part of `make test`).
test-assistants: deps
	@scripts/test-assistants

# The executable alone in $(PACKAGE_BUILD), with the flags of $(BUILD) (optimised,
# so the compiler cache serves it), no tests; it is stripped when installed or packed.
release: deps
	@cmake -S . -B $(PACKAGE_BUILD) $(CMAKE_FLAGS) -DSTELVANE_TESTS=OFF >/dev/null
	@ninja -C $(PACKAGE_BUILD) -j$(JOBS) stelvane

# The Debian package, the tarball named like the upgrade asset, the bare asset,
# and a SHA-256 file beside each.
package: release
	@scripts/package $(PACKAGE_BUILD)

# The executable alone, to $(DESTDIR)$(PREFIX)/bin/stelvane.
install: release
	@DESTDIR="$(DESTDIR)" cmake --install $(PACKAGE_BUILD) --prefix "$(PREFIX)" --strip

# macOS executables, cross-built with zig c++: build-macos-x86_64/stelvane and
# build-macos-arm64/stelvane (toolchain and OpenSSL cached in ~/.cache/stelvane-macos).
macos: deps
	@scripts/macos x86_64 arm64

# The shipped architecture alone, as CI builds it.
macos-ci: deps
	@scripts/macos x86_64

format:
	@scripts/format-check --fix

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(PACKAGE_BUILD) build-local build-fuzz build-macos-x86_64 build-macos-arm64
