# Thin wrapper over CMake. Every target builds what it needs first.
JOBS ?= 2
CMAKE ?= cmake
CTEST_ARGS ?= --output-on-failure -j$(JOBS)

.PHONY: all run build release test test-asan test-tsan bench fuzz soak soak-hostile soak-idle e2e unicode-table install clean
.PHONY: bench-ab deb deb-test e2e-scale format-check tidy tidy-windows windows test-windows windows-deps e2e-windows windows-zip windows-zip-test

all: release

release:
	$(CMAKE) -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DSCRIPT_SERVER_TESTS=OFF
	$(CMAKE) --build build/release -j$(JOBS)

# Starts the server in the directory make was called from.
run: release
	cd "$(CURDIR)" && exec "$(CURDIR)/build/release/script-server"

build:
	$(CMAKE) -S . -B build/debug -DCMAKE_BUILD_TYPE=Debug
	$(CMAKE) --build build/debug -j$(JOBS)

test: build
	ctest --test-dir build/debug $(CTEST_ARGS)

test-asan:
	$(CMAKE) -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DSCRIPT_SERVER_SANITIZE=asan
	$(CMAKE) --build build/asan -j$(JOBS)
	ctest --test-dir build/asan $(CTEST_ARGS)

test-tsan:
	$(CMAKE) -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DSCRIPT_SERVER_SANITIZE=tsan
	$(CMAKE) --build build/tsan -j$(JOBS)
	ctest --test-dir build/tsan $(CTEST_ARGS)

# The Windows build, cross-compiled with mingw-w64 and linked statically
# (build/windows/script-server.exe, which needs no DLL beside the host's own),
# and the test suite run under Wine.
MINGW_TOOLCHAIN = -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64.cmake
windows-deps:
	@command -v x86_64-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null && \
	  [ -f /usr/src/googletest/CMakeLists.txt ] || { \
	  echo "installing the mingw-w64 compilers, Wine and GoogleTest's sources"; \
	  export DEBIAN_FRONTEND=noninteractive; apt-get update -qq && \
	  apt-get install -y -qq --no-install-recommends g++-mingw-w64-x86-64-posix wine64 wine googletest >/dev/null; }

windows: windows-deps
	$(CMAKE) -S . -B build/windows $(MINGW_TOOLCHAIN) -DCMAKE_BUILD_TYPE=Release -DSCRIPT_SERVER_TESTS=OFF
	$(CMAKE) --build build/windows -j$(JOBS)

test-windows: windows-deps
	$(CMAKE) -S . -B build/windows-test $(MINGW_TOOLCHAIN) -DCMAKE_BUILD_TYPE=Debug
	$(CMAKE) --build build/windows-test -j$(JOBS)
	bash tests/wine/run.sh "$(CURDIR)/build/wine-prefix" \
	  ctest --test-dir build/windows-test --output-on-failure --timeout 300 -j$(JOBS)

# script-server.exe under Wine against the start-up tests, curl's and Python's
# client tests, and the Linux program's replies byte for byte; then as a
# service of Wine's service manager (sc create/start/query/stop/delete), in a
# prefix of its own, where no other program can take its start. In a network
# namespace of its own (root), since it listens on the fixed port.
e2e-windows: windows release build
	unshare -n sh -c 'ip link set lo up || exit 1; status=0; \
	  bash tests/wine/run.sh "$(CURDIR)/build/wine-prefix" \
	    bash tests/wine/e2e.sh "$(CURDIR)/build/windows/script-server.exe" \
	    "$(CURDIR)/build/release/script-server" "$(CURDIR)/build/debug/tests/startup_test" || status=1; \
	  bash tests/wine/run.sh "$(CURDIR)/build/wine-service-prefix" \
	    bash tests/wine/service_test.sh "$(CURDIR)/build/windows/script-server.exe" || status=1; \
	  exit $$status'

# build/script-server-VERSION-win64.zip: the .exe, run-script-server.cmd and
# README-windows.txt; then its check: contents, an .exe that needs no DLL
# beside it, and the .cmd under Wine (in a network namespace of its own, as
# it takes the fixed port).
windows-zip: windows
	bash packaging/windows/build.sh

windows-zip-test: windows
	zip=$$(bash packaging/windows/build.sh | tail -n 1) && \
	unshare -n sh -c 'ip link set lo up && exec bash tests/wine/run.sh "$$1" bash packaging/windows/test.sh "$$2"' \
	  sh "$(CURDIR)/build/wine-prefix" "$$zip"

# Two builds of ours in paired rounds: make bench-ab BASE=<rev> [CANDIDATE=<rev>]
# (CANDIDATE defaults to the work tree).
bench-ab:
	@test -n "$(BASE)" || { echo "make bench-ab BASE=<revision> [CANDIDATE=<revision>]" >&2; exit 2; }
	bash bench/ab.sh $(BASE) $(CANDIDATE)

# Micro-benchmarks, then the side-by-side comparison over loopback.
bench:
	$(CMAKE) -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DSCRIPT_SERVER_TESTS=OFF -DSCRIPT_SERVER_BENCH=ON
	$(CMAKE) --build build/bench -j$(JOBS)
	./build/bench/bench/micro_bench
	bash bench/compare.sh

# Bounded fuzzing of every untrusted input (FUZZ_SECONDS per target, default 60).
fuzz:
	bash fuzz/run.sh

# The real binary under 200 concurrent clients (SOAK_SECONDS, default 60).
soak: release
	SOAK_SECONDS=$${SOAK_SECONDS:-60} bash tests/soak/run.sh soak build/release/script-server

# The real binary under a 1 GiB address-space limit, attacked side by side
# (HOSTILE_SECONDS of attack, default 60); prints memory, CPU and latency figures.
soak-hostile: release
	HOSTILE_SECONDS=$${HOSTILE_SECONDS:-60} bash tests/soak/run.sh hostile build/release/script-server

# 19,000 kept-alive idle connections, then past the descriptor limit of 20,000.
soak-idle: release
	bash tests/soak/run.sh idle build/release/script-server

# Real clients against the real binary.
e2e: release
	bash tests/e2e/clients/run.sh build/release/script-server

# Regenerates the committed lower-case table from the Unicode Character
# Database (Debian package unicode-data); the build itself never needs it.
UNICODE_DATA ?= /usr/share/unicode/UnicodeData.txt
unicode-table:
	@test -f "$(UNICODE_DATA)" || { echo "$(UNICODE_DATA) missing: apt-get install unicode-data" >&2; exit 1; }
	python3 tools/gen_unicode_lower.py "$(UNICODE_DATA)" src/serving/unicode_lower_table.cpp

# Two servers in network namespaces behind HAProxy and an nginx cache; one
# crashes and one is restarted under load (root; installs what it needs).
e2e-scale: release
	bash tests/e2e/scale/scale_test.sh build/release/script-server

# Debian package in build/deb/ (binary built with Debian's hardening flags),
# then its check: contents, lintian, install/remove/purge in a scratch root.
deb:
	bash packaging/deb/build.sh

deb-test: deb
	bash packaging/deb/test.sh

# The sources as .clang-format writes them; nothing is changed.
FORMATTED = $(shell git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'fuzz/*.cpp' 'fuzz/*.h')
format-check:
	clang-format --dry-run -Werror $(FORMATTED)

# The checks of .clang-tidy over the server's sources; any finding fails.
# This host's build only: the Windows folders need the Windows headers.
tidy:
	$(CMAKE) -S . -B build/tidy -DCMAKE_BUILD_TYPE=Debug -DSCRIPT_SERVER_TESTS=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
	clang-tidy -p build/tidy --quiet $(shell git ls-files 'src/*.cpp' | grep -v '/windows/')

# The same checks over the Windows folders, against mingw-w64's headers.
MINGW_GCC = $(lastword $(sort $(wildcard /usr/lib/gcc/x86_64-w64-mingw32/*-posix)))
tidy-windows: windows-deps
	$(CMAKE) -S . -B build/windows-tidy $(MINGW_TOOLCHAIN) -DCMAKE_BUILD_TYPE=Debug -DSCRIPT_SERVER_TESTS=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
	clang-tidy -p build/windows-tidy --quiet --extra-arg=--target=x86_64-w64-mingw32 \
	  $(foreach d,include/c++ include/c++/x86_64-w64-mingw32 include/c++/backward,--extra-arg=-isystem$(MINGW_GCC)/$(d)) \
	  $(shell git ls-files 'src/*.cpp' | grep '/windows/')

PREFIX ?= /usr/local
install: release
	$(CMAKE) --install build/release --prefix "$(PREFIX)"

clean:
	rm -rf build
