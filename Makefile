# wstally: `make run` builds and starts the server on 0.0.0.0:8080; `make test` builds and
# runs every test; `make install` installs the server, wstally-load and the systemd unit;
# `make package` builds them as Debian packages. Each installs the Debian packages it needs
# first: `run` and `install` only what building and running takes, `package` also the
# Debian tools, `test` everything.
BUILD ?= build
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
PREFIX ?= /usr/local
# Relative to PREFIX, or absolute. systemd reads /usr/local/lib/systemd/system and
# /usr/lib/systemd/system; for another PREFIX use SYSTEMD_UNIT_DIR=/etc/systemd/system.
SYSTEMD_UNIT_DIR ?= lib/systemd/system
DESTDIR ?=
PACKAGE_BUILD ?= build-package
export JOBS

.PHONY: all deps deps-run deps-package configure configure-run build build-run run install package test test-asan test-tsan fuzz fuzz-ci bench clean

all: build

deps:
	@scripts/install-deps test

deps-run:
	@scripts/install-deps run

deps-package:
	@scripts/install-deps package

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DWSTALLY_TESTS=ON >/dev/null

# The server and wstally-load without the tests, so GoogleTest and Node are not needed.
configure-run: deps-run
	@cmake -S . -B $(BUILD) -G Ninja -DWSTALLY_TESTS=OFF -DCMAKE_INSTALL_PREFIX=$(PREFIX) \
	  -DWSTALLY_SYSTEMD_UNIT_DIR=$(SYSTEMD_UNIT_DIR) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

build-run: configure-run
	@cmake --build $(BUILD) -j $(JOBS)

run: build-run
	./$(BUILD)/wstally

# $(DESTDIR)$(PREFIX)/bin/wstally and wstally-load, and wstally@.service in
# $(DESTDIR)$(PREFIX)/$(SYSTEMD_UNIT_DIR), its ExecStart naming $(PREFIX)/bin/wstally.
install: build-run
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX)

# wstally_VERSION_ARCH.deb (the server, wstally@.service and a server host's kernel settings)
# and wstally-load_VERSION_ARCH.deb (with a load host's settings) in $(PACKAGE_BUILD)/packages/,
# from a Release build of their own that installs into /usr.
# tests/deploy/package_test.sh runs this target and checks what it makes.
package: deps-package
	@cmake -S . -B $(PACKAGE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DWSTALLY_TESTS=OFF -DWSTALLY_PACKAGE=ON \
	  -DCMAKE_INSTALL_PREFIX=/usr -DWSTALLY_SYSTEMD_UNIT_DIR=/lib/systemd/system >/dev/null
	@cmake --build $(PACKAGE_BUILD) -j $(JOBS)
	@rm -f $(PACKAGE_BUILD)/packages/*.deb
	@cd $(PACKAGE_BUILD) && cpack >cpack.log 2>&1 || { cat cpack.log >&2; exit 1; }
	@ls -1 $(PACKAGE_BUILD)/packages/*.deb

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Tests left out of sanitizer runs. LongMessageIsNotHeldInMemory measures the server's
# resident memory, which shadow memory and quarantine make meaningless. Under UBSan,
# OutOfDescriptors leaves the server no descriptor for the pipe with which the runtime
# probes memory before its first vptr check of a type, and that check then reports a valid
# object as having an invalid vptr; it runs under TSan and in the plain suite.
SANITIZER_SKIP ?= \.LongMessageIsNotHeldInMemory$$
ASAN_SKIP ?= $(SANITIZER_SKIP)|^wire_server_test\.(four_loops\.)?OutOfDescriptors\.

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer (GCC), the server
# binary of that build included. Any report from any process fails the target. The
# packages and the simulated hosts, which run released builds, are tested once, by `test`.
test-asan: deps
	@cmake -S . -B build-asan -G Ninja -DWSTALLY_SANITIZE=address -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build-asan -j $(JOBS)
	tests/sanitizers/run-ctest build-asan address -E '$(ASAN_SKIP)' -LE '^(hosts|package)$$'

# The tests that exercise threads, under ThreadSanitizer: the wire tests, which drive the
# server's event loops, count and broadcaster over real sockets, the connection churn from
# several client threads, exceptions contained in one connection, and the connection's
# cross-thread send and close.
TSAN_TESTS ?= ^wire_(server|endpoints)_test\.|^faults_test\.(ConnectionChurn|Containment|IdleContainment)\.|^websocket_test\.WebSocketConnection|^websocket_test\.WriteLock\.
# This build's server runs four event loops, as on an 8-core machine, so every test that
# drives it crosses loops; the wire tests' second listing (four_loops) would repeat them.
test-tsan: deps
	@cmake -S . -B build-tsan -G Ninja -DWSTALLY_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DWSTALLY_EVENT_LOOPS=4 >/dev/null
	@targets=wstally; for t in wire_server_test wire_endpoints_test faults_test websocket_test; do \
	  if ninja -C build-tsan -t query $$t >/dev/null 2>&1; then targets="$$targets $$t"; fi; done; \
	  cmake --build build-tsan -j $(JOBS) --target $$targets
	tests/sanitizers/run-ctest build-tsan thread -R '$(TSAN_TESTS)' -E '$(SANITIZER_SKIP)|\.four_loops\.'

# libFuzzer targets (clang++-14): replay the kept corpus, then fuzz each target for
# FUZZ_SECONDS. Findings fail the target; their inputs stay in build-fuzz/artifacts/.
fuzz: deps
	tests/fuzz/run build-fuzz $(FUZZ_SECONDS)

fuzz-ci:
	@$(MAKE) fuzz FUZZ_SECONDS=20

# Benchmarks, run by hand only: memory per connection, set-up rate, idle CPU, fan-out.
bench: build
	bench/run --server $(BUILD)/wstally

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz $(PACKAGE_BUILD)
