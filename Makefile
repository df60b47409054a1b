# Two commands cover everything: `make run` and `make test`. Both install what is missing first.
# `make install` (PREFIX, DESTDIR) and `make deb` install and package the release build.
BUILD_DIR ?= build
TEST_DIR ?= build-test
TSAN_DIR ?= build-tsan
FUZZ_DIR ?= build-fuzz
LINT_DIR ?= build-lint
FUZZ_SECONDS ?= 300
JOBS ?= $(shell nproc)

.PHONY: deps test-deps build run test test-tsan bench clean install uninstall deb

# What the release build needs; `make test` and its relatives add the test group.
deps:
	@scripts/install-deps build
test-deps:
	@scripts/install-deps test

# Release build of the engine: build/veltrane.
build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRANE_TESTS=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Options go in ARGS: make run ARGS=--route
run: build
	@scripts/install-deps run
	$(BUILD_DIR)/veltrane $(ARGS)

# Test build with AddressSanitizer and UndefinedBehaviorSanitizer; every unit, integration and
# browser test. Then the release build installed, run, packaged and checked (test-package).
test: test-deps browser-deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELTRANE_SANITIZE=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) test-package
	$(MAKE) fuzz FUZZ_SECONDS=20

# The browser tests' npm packages, as pinned in their lock file; installed again when it changes.
BROWSER_DIR := tests/browser
.PHONY: browser-deps
browser-deps: $(BROWSER_DIR)/node_modules/.package-lock.json
$(BROWSER_DIR)/node_modules/.package-lock.json: $(BROWSER_DIR)/package-lock.json $(BROWSER_DIR)/package.json
	cd $(BROWSER_DIR) && npm ci --no-audit --no-fund --ignore-scripts
	@touch $@

# ThreadSanitizer build; every unit and integration test. A test binary stops at its first report
# with status 66; the engine writes its reports to a file that the integration harness turns into
# a test failure. scripts/tsan.supp lists the known false positives in third-party code. Without
# address randomisation, because TSan's fixed memory layout clashes with the wide mmap
# randomisation of newer kernels ("unexpected memory mapping").
test-tsan: test-deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELTRANE_TSAN=ON
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && \
	  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/tsan.supp" \
	  setarch -R ctest --output-on-failure -j $(JOBS)

# The reliability tests in their long form (100,000 churn tunnels) on the `make test` build.
.PHONY: soak
soak: test-deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELTRANE_SANITIZE=ON
	cmake --build $(TEST_DIR) -j $(JOBS) --target reliability_test
	VELTRANE_CHURN_TUNNELS=100000 scripts/netns-run $(TEST_DIR)/tests/integration/reliability_test

# libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer): the SOCKS decoders, the
# first-byte dispatch, the control API, the node file, the JSON writer and the upstream handshakes,
# each FUZZ_SECONDS against a copy of its seeds, inside a network namespace. Any crash, leak or
# time-out fails.
.PHONY: fuzz
fuzz: test-deps
	CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELTRANE_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers
	scripts/netns-run fuzz/run $(FUZZ_DIR) $(FUZZ_SECONDS)

# The tree's own checks (scripts/lint): every C++ file formatted as .clang-format says, and clang's
# lock check (-Werror=thread-safety, see internal/common/mutex.h) over every translation unit of a
# clang build's compile_commands.json. Configures that build; compiles nothing but the checks.
.PHONY: lint
lint:
	@scripts/install-deps lint
	CXX=clang++ cmake -S . -B $(LINT_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
	scripts/lint $(LINT_DIR) $(JOBS)

# Throughput and tunnel set-up rate through the engine, as ratios to direct loopback.
bench: build
	bench/run $(BUILD_DIR)

# Name lookups: the engine's own against getaddrinfo_a and c-ares, in a namespace with a loopback
# name server (bench/resolve; about a minute).
.PHONY: bench-resolve
bench-resolve: build
	bench/resolve $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(TEST_DIR) $(TSAN_DIR) $(FUZZ_DIR) $(LINT_DIR)

# `make install` puts the release binary in sbin: the engine is a system daemon that refuses to
# start without root, and its manual page is in section 8. DESTDIR stages the tree (packages, CI).
# `make uninstall` removes exactly these three files.
PREFIX ?= /usr/local
SBINDIR ?= $(PREFIX)/sbin
MANDIR ?= $(PREFIX)/share/man
UNITDIR ?= $(PREFIX)/lib/systemd/system
install: build
	install -d $(DESTDIR)$(SBINDIR) $(DESTDIR)$(MANDIR)/man8 $(DESTDIR)$(UNITDIR)
	install -m 0755 $(BUILD_DIR)/veltrane $(DESTDIR)$(SBINDIR)/veltrane
	install -m 0644 doc/veltrane.8 $(DESTDIR)$(MANDIR)/man8/veltrane.8
	sed 's|@SBINDIR@|$(SBINDIR)|g' systemd/veltrane.service.in >$(BUILD_DIR)/veltrane.service
	install -m 0644 $(BUILD_DIR)/veltrane.service $(DESTDIR)$(UNITDIR)/veltrane.service

uninstall:
	rm -f $(DESTDIR)$(SBINDIR)/veltrane $(DESTDIR)$(MANDIR)/man8/veltrane.8 \
	  $(DESTDIR)$(UNITDIR)/veltrane.service

# The Debian package veltrane_<version>_<arch>.deb, here, from debian/ (its rules install the
# release build above under /usr). dpkg-buildpackage leaves its output beside the source tree; the
# package is moved here and the rest of that output removed.
deb: build
	@scripts/install-deps package
	dpkg-buildpackage -b -us -uc -nc
	set -e; name=veltrane_$$(dpkg-parsechangelog -S Version)_$$(dpkg-architecture -qDEB_HOST_ARCH); \
	  mv ../$$name.deb .; rm -f ../$$name.buildinfo ../$$name.changes
	debian/rules clean

# The installed files, the unit and the package, from the release build (built once; install,
# package and lintian all use it).
.PHONY: test-package
test-package: test-deps build
	tests/package/run $(BUILD_DIR)
