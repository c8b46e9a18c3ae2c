# Thin wrapper over CMake + Ninja. Every target installs what it is missing first
# (scripts/install-deps with the profile it needs), and no more.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 30
CMAKE_COMMON := -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
# The test builds (and so CI) fail on any compiler warning.
CMAKE_TEST := $(CMAKE_COMMON) -DIMGSERVE_WERROR=ON
# The ThreadSanitizer build needs only the concurrency test binaries.
CONCURRENCY_TESTS := $(basename $(notdir $(wildcard tests/*/*_concurrency_test.cc)))

.PHONY: deps build run install uninstall test test-release test-asan test-tsan fuzz bench clean

deps:
	@scripts/install-deps

# The service binary alone, at build/release/imgserve.
build:
	@scripts/install-deps run
	cmake -S . -B build/release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DIMGSERVE_TESTS=OFF
	cmake --build build/release -j $(JOBS) --target imgserve

# Options for the service: make run ARGS="-port 9090"
ARGS ?=
run: build
	@[ -d public/image/monthly ] || scripts/demo-tree public/image/monthly
	./build/release/imgserve $(ARGS)

# Install and uninstall (PREFIX and DESTDIR as usual). BIN names the binary to
# install; by default `make build` makes it.
PREFIX ?= /usr/local
DESTDIR ?=
BIN ?= build/release/imgserve
BINDIR := $(PREFIX)/bin
TEMPLATEDIR := $(PREFIX)/share/imgserve/templates
MANDIR := $(PREFIX)/share/man/man1
DOCDIR := $(PREFIX)/share/doc/imgserve
UNITDIR := $(PREFIX)/lib/systemd/system
SYSUSERSDIR := $(PREFIX)/lib/sysusers.d
INSTALLED := $(BINDIR)/imgserve $(TEMPLATEDIR)/index.html $(MANDIR)/imgserve.1 \
  $(UNITDIR)/imgserve.service $(SYSUSERSDIR)/imgserve.conf \
  $(DOCDIR)/examples/nginx-imgserve.conf $(DOCDIR)/examples/override.conf \
  $(DOCDIR)/operating.md $(DOCDIR)/templates.md

# The installed man page and unit name the installed paths.
SUBST = sed -e 's|@BINDIR@|$(BINDIR)|g' -e 's|@TEMPLATEDIR@|$(TEMPLATEDIR)|g' \
  -e 's|@UNITDIR@|$(UNITDIR)|g' -e 's|@DOCDIR@|$(DOCDIR)|g'

install: $(if $(filter build/release/imgserve,$(BIN)),build)
	install -D -m 0755 $(BIN) $(DESTDIR)$(BINDIR)/imgserve
	install -D -m 0644 templates/index.html $(DESTDIR)$(TEMPLATEDIR)/index.html
	install -d $(DESTDIR)$(MANDIR) $(DESTDIR)$(UNITDIR)
	$(SUBST) docs/imgserve.1 > $(DESTDIR)$(MANDIR)/imgserve.1
	$(SUBST) packaging/systemd/imgserve.service.in > $(DESTDIR)$(UNITDIR)/imgserve.service
	chmod 0644 $(DESTDIR)$(MANDIR)/imgserve.1 $(DESTDIR)$(UNITDIR)/imgserve.service
	install -D -m 0644 packaging/systemd/imgserve.sysusers $(DESTDIR)$(SYSUSERSDIR)/imgserve.conf
	install -D -m 0644 packaging/nginx/imgserve.conf $(DESTDIR)$(DOCDIR)/examples/nginx-imgserve.conf
	install -D -m 0644 packaging/systemd/override.conf.example $(DESTDIR)$(DOCDIR)/examples/override.conf
	install -D -m 0644 docs/operating.md $(DESTDIR)$(DOCDIR)/operating.md
	install -D -m 0644 docs/templates.md $(DESTDIR)$(DOCDIR)/templates.md

uninstall:
	rm -f $(addprefix $(DESTDIR),$(INSTALLED))
	rmdir $(DESTDIR)$(TEMPLATEDIR) $(DESTDIR)$(PREFIX)/share/imgserve $(DESTDIR)$(DOCDIR)/examples $(DESTDIR)$(DOCDIR) 2>/dev/null || true

# The whole suite, then the same suite under ASan + UBSan, then the
# concurrency tests under ThreadSanitizer.
test: test-release test-asan test-tsan

# Release build of the service and every test, in build/test.
test-release:
	@scripts/install-deps test
	@scripts/install-browser-tools
	cmake -S . -B build/test $(CMAKE_TEST) -DCMAKE_BUILD_TYPE=Release -DIMGSERVE_TESTS=ON
	cmake --build build/test -j $(JOBS)
	cd build/test && ctest --output-on-failure -j $(JOBS) --timeout 600

test-asan:
	@scripts/install-deps test
	@scripts/install-browser-tools
	cmake -S . -B build/asan $(CMAKE_TEST) -DCMAKE_BUILD_TYPE=Debug -DIMGSERVE_SANITIZE=address
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 900

test-tsan:
	@scripts/install-deps test
	cmake -S . -B build/tsan $(CMAKE_TEST) -DCMAKE_BUILD_TYPE=Debug -DIMGSERVE_SANITIZE=thread
	cmake --build build/tsan -j $(JOBS) --target $(CONCURRENCY_TESTS)
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) -L concurrency --timeout 900

fuzz:
	@scripts/install-deps fuzz
	CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz $(CMAKE_TEST) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DIMGSERVE_FUZZ=ON -DIMGSERVE_TESTS=OFF
	cmake --build build/fuzz -j $(JOBS)
	@set -e; for f in build/fuzz/fuzz/*_fuzz; do \
	  name=$$(basename $$f); mkdir -p build/fuzz/corpus/$$name; \
	  seeds=fuzz/corpus/$$name; [ -d $$seeds ] || seeds=; \
	  echo "== $$name ($(FUZZ_SECONDS) s)"; \
	  $$f -max_total_time=$(FUZZ_SECONDS) -timeout=60 -rss_limit_mb=2048 build/fuzz/corpus/$$name $$seeds; \
	done

bench:
	@scripts/install-deps bench
	cmake -S . -B build/bench $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DIMGSERVE_BENCH=ON -DIMGSERVE_TESTS=OFF
	cmake --build build/bench -j $(JOBS)
	@echo "benchmarks built in build/bench/bench; see bench/README.md"

clean:
	rm -rf build
