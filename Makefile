# Entry points for people and CI. Each target installs what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 600
SCALE ?= 1
RELEASE_BUILD ?= build-static
WINDOWS_BUILD ?= build-windows
ARM64_BUILD ?= build-arm64

TSAN_BUILD ?= build-tsan

.PHONY: deps configure build test demo sanitize tsan fuzz fuzz-replay fuzz-run bench bench-limit release release-check release-reproducible bench-release windows-curl windows-configure test-windows release-windows release-windows-check release-windows-reproducible arm64-configure release-arm64 test-arm64 release-arm64-check release-arm64-reproducible release-reproducible-all dist dist-check integrations-check network-check clean

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	@scripts/demo $(BUILD)/valmor-cli

# The tool against real squid (Basic, Digest, NTLM), nginx (TLS, HTTP/2,
# limits, redirects) and mitmproxy, each started on loopback by the tests:
# make network-check BINARY=build-static/valmor-cli. Without BINARY, the
# developer build. For the Windows build under Wine add
# VALMOR_CLI_PLATFORM=windows (skipped there: refusals by the certificate
# store, which Wine's Schannel never makes, and Digest and NTLM, which
# Wine's SSPI lacks), for arm64 under qemu
# VALMOR_CLI_EMULATOR=qemu-aarch64-static (longer time limits).
BINARY ?=
network-check: $(if $(BINARY),,build)
	@scripts/install-deps network
	@VALMOR_CLI=$(abspath $(or $(BINARY),$(BUILD)/valmor-cli)) python3 tests/network/test_network.py -v

# Every unit and end-to-end test under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize:
	@$(MAKE) --no-print-directory test BUILD=build-asan CMAKE_FLAGS="-DVALMOR_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug"

# The report tests, whose collection runs on several threads, under
# ThreadSanitizer. The table of places a split may fall checks where the
# halves join, not how the threads meet (the other split tests run both
# halves at once here); its dozen 5 MB files would take a quarter of an
# hour under ThreadSanitizer on two cores.
tsan: deps
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DVALMOR_TSAN=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target report_tests
	@$(TSAN_BUILD)/report_tests --gtest_filter=-PackBigJUnit.SplitJoinsWhereverTheMiddleFalls

# libFuzzer targets (clang).
fuzz: deps
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DVALMOR_FUZZ=ON -DVALMOR_TESTS=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)

# Runs every target once over its kept corpus: seconds, for CI.
fuzz-replay: fuzz
	@scripts/fuzz replay $(FUZZ_BUILD)

# The campaign: every target for FUZZ_SECONDS, new finds kept in fuzz/corpus.
fuzz-run: fuzz
	@scripts/fuzz run $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Both builds, side by side: the developer build and the static release
# binary (not packed).
bench: build
	@cmake -S . -B $(RELEASE_BUILD) -G Ninja -DVALMOR_STATIC=ON -DVALMOR_TESTS=OFF >/dev/null
	@cmake --build $(RELEASE_BUILD) -j $(JOBS) --target valmor-cli
	@bench/run.sh $(BUILD) $(SCALE) $(RELEASE_BUILD)/valmor-cli

# The memory proof: 2 GB of big report files sent in 1 GiB of address space,
# the body checked byte for byte, by both builds (LIMIT=0: no limit).
bench-limit: build
	@cmake -S . -B $(RELEASE_BUILD) -G Ninja -DVALMOR_STATIC=ON -DVALMOR_TESTS=OFF >/dev/null
	@cmake --build $(RELEASE_BUILD) -j $(JOBS) --target valmor-cli
	@bench/limit.sh $(BUILD) $(SCALE) $(RELEASE_BUILD)/valmor-cli

# The release: one static executable (libcurl built from Debian's source the
# first time, then kept in $(RELEASE_BUILD)/curl), packed into dist/.
release: deps
	@cmake -S . -B $(RELEASE_BUILD) -G Ninja -DVALMOR_STATIC=ON -DVALMOR_TESTS=OFF >/dev/null
	@cmake --build $(RELEASE_BUILD) -j $(JOBS) --target valmor-cli
	@scripts/package-release $(RELEASE_BUILD)

# That the release runs anywhere: no loader or libraries, the end-to-end
# tests against it, an HTTPS upload from an empty root.
release-check: release
	@scripts/check-release $(RELEASE_BUILD)/valmor-cli

# That the release is reproducible from any folder: the whole chain, libcurl
# included (no cache), built a second time in $(RELEASE_BUILD)-again, whose
# path is longer, packs into the same bytes, and neither archive names a path
# of this machine.
release-reproducible: release
	@VALMOR_CACHE=off cmake -S . -B $(RELEASE_BUILD)-again -G Ninja -DVALMOR_STATIC=ON -DVALMOR_TESTS=OFF \
	  -DVALMOR_CURL_DIR=$(abspath $(RELEASE_BUILD)-again)/curl >/dev/null
	@cmake --build $(RELEASE_BUILD)-again -j $(JOBS) --target valmor-cli
	@scripts/check-reproducible "$$(scripts/package-release $(RELEASE_BUILD))" \
	  "$$(scripts/package-release $(RELEASE_BUILD)-again $(RELEASE_BUILD)-again/dist)"

# make bench on the static release binary.
bench-release: release build
	@bench/run.sh $(BUILD) $(SCALE) $(RELEASE_BUILD)/valmor-cli

# The Windows libcurl (MinGW-w64, Schannel, zlib) from Debian's curl and zlib
# sources, kept in $(WINDOWS_BUILD)/curl, checked under Wine.
windows-curl:
	@scripts/install-deps windows
	@scripts/build-curl $(WINDOWS_BUILD)/curl windows
	@scripts/check-windows-curl $(WINDOWS_BUILD)/curl

# The Windows build with its tests, in $(WINDOWS_BUILD)/tool: the tool, the
# unit tests and the end-to-end tests all run under Wine.
windows-configure: windows-curl
	@cmake -S . -B $(WINDOWS_BUILD)/tool -G Ninja -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake \
	  -DCMAKE_PREFIX_PATH=$(abspath $(WINDOWS_BUILD))/curl/prefix >/dev/null

# Wine's prefix and its services are made once, by one run, before the tests
# start: a dozen first starts at once on a machine with many cores take Wine
# minutes, past the end-to-end tests' time limits.
test-windows: windows-configure
	@cmake --build $(WINDOWS_BUILD)/tool -j $(JOBS)
	@$(WINDOWS_BUILD)/tool/valmor-cli-wine version >/dev/null
	@cd $(WINDOWS_BUILD)/tool && ctest --output-on-failure -j $(JOBS)

# dist/valmor-cli-<version>-windows-x86_64.zip: the stripped .exe, licences, SHA256SUMS.
release-windows: windows-configure
	@cmake --build $(WINDOWS_BUILD)/tool -j $(JOBS) --target valmor-cli
	@scripts/package-release-windows $(WINDOWS_BUILD)/tool $(WINDOWS_BUILD)/curl

# That the archive holds what it says, imports system DLLs only and runs under Wine.
release-windows-check: windows-configure
	@cmake --build $(WINDOWS_BUILD)/tool -j $(JOBS) --target valmor-cli
	@scripts/check-release-windows "$$(scripts/package-release-windows $(WINDOWS_BUILD)/tool $(WINDOWS_BUILD)/curl)" \
	  $(WINDOWS_BUILD)/tool/wine-run

# The same for the Windows archive: a second build of the tool, in
# $(WINDOWS_BUILD)/tool-again, with the same libcurl, or with
# REPRODUCE_DEPS=1 with its own, built there (no cache).
WINDOWS_AGAIN_CURL = $(if $(REPRODUCE_DEPS),$(WINDOWS_BUILD)/tool-again/curl,$(WINDOWS_BUILD)/curl)

release-windows-reproducible: release-windows
	@$(if $(REPRODUCE_DEPS),VALMOR_CACHE=off scripts/build-curl $(WINDOWS_AGAIN_CURL) windows)
	@cmake -S . -B $(WINDOWS_BUILD)/tool-again -G Ninja -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake \
	  -DCMAKE_PREFIX_PATH=$(abspath $(WINDOWS_AGAIN_CURL))/prefix >/dev/null
	@cmake --build $(WINDOWS_BUILD)/tool-again -j $(JOBS) --target valmor-cli
	@scripts/check-reproducible "$$(scripts/package-release-windows $(WINDOWS_BUILD)/tool $(WINDOWS_BUILD)/curl)" \
	  "$$(scripts/package-release-windows $(WINDOWS_BUILD)/tool-again $(WINDOWS_AGAIN_CURL) $(WINDOWS_BUILD)/tool-again/dist)"

# Linux arm64: one cross build in $(ARM64_BUILD) (Debian's aarch64 compiler;
# libcurl and Debian's arm64 static OpenSSL, c-ares and zlib kept in
# $(ARM64_BUILD)/curl) makes the static release binary and the unit tests,
# which run here under qemu's user-mode emulator.
arm64-configure:
	@scripts/install-deps arm64
	@cmake -S . -B $(ARM64_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/aarch64-linux-gnu.cmake \
	  -DVALMOR_STATIC=ON >/dev/null

# dist/valmor-cli-<version>-linux-arm64.tar.gz, laid out as the x86-64 one.
release-arm64: arm64-configure
	@cmake --build $(ARM64_BUILD) -j $(JOBS) --target valmor-cli
	@scripts/package-release $(ARM64_BUILD)

# The unit tests and the end-to-end tests (against the release binary of the
# same build) under qemu; then what was skipped there, and why.
test-arm64: arm64-configure
	@cmake --build $(ARM64_BUILD) -j $(JOBS)
	@cd $(ARM64_BUILD) && ctest --output-on-failure -j $(JOBS)
	@sed -n "s/^\(test_[^ ]*\) .* \.\.\. skipped /skipped: \1: /p" $(ARM64_BUILD)/Testing/Temporary/LastTest.log

# The archive's sums, then its binary: no loader or libraries, the end-to-end
# tests, an HTTPS upload from an empty root (the emulator copied in).
release-arm64-check: release-arm64
	@scripts/check-release "$$(scripts/package-release $(ARM64_BUILD))"

# The arm64 archive built again to the same bytes, in $(ARM64_BUILD)-again:
# the tool with the same libcurl and sysroot, or with REPRODUCE_DEPS=1 with
# its own, built there (no cache).
release-arm64-reproducible: release-arm64
	@$(if $(REPRODUCE_DEPS),VALMOR_CACHE=off) cmake -S . -B $(ARM64_BUILD)-again -G Ninja \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/aarch64-linux-gnu.cmake -DVALMOR_STATIC=ON -DVALMOR_TESTS=OFF \
	  -DVALMOR_CURL_DIR=$(abspath $(if $(REPRODUCE_DEPS),$(ARM64_BUILD)-again,$(ARM64_BUILD)))/curl >/dev/null
	@cmake --build $(ARM64_BUILD)-again -j $(JOBS) --target valmor-cli
	@scripts/check-reproducible "$$(scripts/package-release $(ARM64_BUILD))" \
	  "$$(scripts/package-release $(ARM64_BUILD)-again $(ARM64_BUILD)-again/dist)"

# Every release archive built a second time, libcurl and its sysroot
# included, in folders whose paths differ from the first build's: what to run
# before a release (CI runs the x86-64 one).
release-reproducible-all: release-reproducible
	@$(MAKE) --no-print-directory release-windows-reproducible release-arm64-reproducible REPRODUCE_DEPS=1

# The release set: every archive, the .deb and .rpm packages, the container
# images, the SBOMs, install.sh and one SHA256SUMS over them (signed with
# VALMOR_SIGNING_KEY_FILE or VALMOR_SIGNING_KEY when given), built from the
# release binaries of the targets in DIST_TARGETS (each built once, reused).
DIST_TARGETS ?= release release-windows release-arm64

dist: $(DIST_TARGETS)
	@scripts/install-deps dist
	@ARM64_CURL_DIR=$(ARM64_BUILD)/curl scripts/dist $(RELEASE_BUILD) $(WINDOWS_BUILD)

# That the set holds: its sums, a second build giving the same bytes, a
# signature round trip with a throw-away key, the install script against a
# loopback server, the packages' contents and linters, the SBOMs against
# their schema, each image run under chroot (root) and loaded by podman, the
# npm packages through a loopback registry and the wheels through pip into a
# venv.
dist-check: dist
	@scripts/check-dist dist $(RELEASE_BUILD) $(WINDOWS_BUILD)

# The GitHub Action and the GitLab CI templates: their linters, and their
# steps run on a made-up runner against the release set in INTEGRATIONS_DIST
# (built first when it has none) on a loopback server; the README's GitLab
# pipelines under gitlab-ci-local.
INTEGRATIONS_DIST ?= dist

integrations-check: $(if $(wildcard $(INTEGRATIONS_DIST)/SHA256SUMS),,dist)
	@scripts/install-deps integrations
	@scripts/check-integrations $(INTEGRATIONS_DIST)

clean:
	rm -rf build build-* dist
