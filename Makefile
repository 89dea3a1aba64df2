# Front door for people: `make demo`, `make check`, `make test`, `make run`. CMake does the real
# work. Only demo, check, test, cross, bench, deb and image install missing Debian packages
# (scripts/install-deps.sh); a plain `make` and `make install` never run apt-get.

BUILD ?= build
DEB_BUILD ?= build-deb$(if $(ARCH),-$(ARCH))
TEST_BUILD ?= build-test
LINT_BUILD ?= build-lint
BENCH_BUILD ?= build-bench
FUZZ_BUILD ?= build-fuzz
IMAGE_BUILD ?= build-image
NATIVE_ARCH := $(shell dpkg --print-architecture 2>/dev/null)
# The architecture of `make image`, and its package's, when it is not this machine's.
IMAGE_ARCH = $(or $(ARCH),$(NATIVE_ARCH))
IMAGE_CROSS = $(filter-out $(NATIVE_ARCH),$(IMAGE_ARCH))
CROSS_BUILD ?= build-cross-$(ARCH)
CROSS_TOOLCHAIN_arm64 := $(CURDIR)/cmake/toolchains/aarch64-linux-gnu.cmake
CROSS_TOOLCHAIN_armhf := $(CURDIR)/cmake/toolchains/arm-linux-gnueabihf.cmake
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)
# make check runs twice as many tests at once: its end-to-end cases mostly wait, on the simulated
# network and on the program's time limits, and none of their verdicts depends on speed.
CHECK_JOBS ?= $(shell echo $$((2 * $(JOBS))))

.DEFAULT_GOAL := build

.PHONY: deps image-deps test-deps build demo run check test test-build cross fuzz fuzz-build lint tidy \
        format-check layers bench install deb image format clean

deps:
	@scripts/install-deps.sh

# What building the container image and running it under podman need, on top of deps.
image-deps:
	@scripts/install-deps.sh image

# Every Debian package `make test` needs, installed before its first build: the cross targets'
# libraries may move the native headers and libraries to another point release (multiarch keeps
# one version of each), which would change the bytes of a native build made before them.
test-deps: deps image-deps
	@scripts/install-cross-deps.sh arm64
	@scripts/install-cross-deps.sh armhf

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
	cmake --build $(BUILD) -j $(JOBS)

# The real binary against the bundled simulated provider: no account needed.
demo: deps
	$(MAKE) --no-print-directory build
	python3 tools/demo.py $(BUILD)/addrsync

# The updater for real, with the .env of the directory make runs in.
run: build
	$(BUILD)/addrsync

# The loop before every commit: the unit, smoke and end-to-end tests (CTest labels unit, smoke,
# e2e) on the build of `make test`; no lint, package, image, build, configure, install, nspawn or
# fuzz tests, no cross builds. A group with a label of its own stays out until it is named here.
check: deps
	$(MAKE) --no-print-directory test-build
	ctest --test-dir $(TEST_BUILD) --output-on-failure -j $(CHECK_JOBS) -L '^(unit|smoke|e2e)$$'

# Every test, on a build with sanitizers and warnings as errors, after the static checks.
test: test-deps lint
	$(MAKE) --no-print-directory test-build
	ctest --test-dir $(TEST_BUILD) --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory fuzz-build
	ctest --test-dir $(FUZZ_BUILD) --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory cross ARCH=arm64
	$(MAKE) --no-print-directory cross ARCH=armhf

# The tree both of them test: sanitizers and warnings as errors.
test-build:
	cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=Debug -DADDRSYNC_SANITIZE=ON \
	  -DADDRSYNC_WARNINGS_AS_ERRORS=ON
	cmake --build $(TEST_BUILD) -j $(JOBS)

# ARCH=arm64 or ARCH=armhf: a cross build with warnings as errors, and the whole suite run under
# qemu-user, with the <arch> Debian package cross-built into $(CROSS_BUILD)/deb and checked
# (deb.package, deb.lintian, deb.hardening, deb.reproducible). Sanitizers, lint and fuzzing stay
# with the native build.
cross: deps
	@test -n "$(CROSS_TOOLCHAIN_$(ARCH))" || { echo "make cross: ARCH=arm64 or ARCH=armhf" >&2; exit 2; }
	scripts/install-cross-deps.sh $(ARCH)
	cmake -S . -B $(CROSS_BUILD) -DCMAKE_TOOLCHAIN_FILE=$(CROSS_TOOLCHAIN_$(ARCH)) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DADDRSYNC_WARNINGS_AS_ERRORS=ON
	cmake --build $(CROSS_BUILD) -j $(JOBS)
	ctest --test-dir $(CROSS_BUILD) --output-on-failure -j $(JOBS)

# The libFuzzer targets (clang), with their short CTest runs.
fuzz-build: deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DADDRSYNC_FUZZ=ON -DADDRSYNC_WARNINGS_AS_ERRORS=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

# Each target for FUZZ_SECONDS, one after the other, on a corpus in the build tree that starts
# from the committed seeds and keeps what earlier runs found, with the target's dictionary
# (fuzz/dictionaries/); findings go to $(FUZZ_BUILD)/findings.
# The targets are those fuzz/CMakeLists.txt defines, listed in $(FUZZ_BUILD)/fuzzers.txt.
fuzz: fuzz-build
	@set -e; for target in $$(cat $(FUZZ_BUILD)/fuzzers.txt); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$target $(FUZZ_BUILD)/findings; \
	  cp fuzz/corpus/$$target/* $(FUZZ_BUILD)/corpus/$$target/; \
	  echo "fuzz: $$target for $(FUZZ_SECONDS) s"; \
	  $(FUZZ_BUILD)/fuzz/$$target -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
	    -print_final_stats=1 -dict=fuzz/dictionaries/$$target.dict \
	    -artifact_prefix=$(FUZZ_BUILD)/findings/$$target- \
	    $(FUZZ_BUILD)/corpus/$$target; \
	done

# Static analysis, formatting and the one-way includes between the parts of src/; any finding
# fails.
lint: tidy format-check layers

layers:
	python3 scripts/check-layers.py src

# clang-tidy needs only the compile commands, not a build. The lint configuration has no
# sanitizers and no -Werror: its flags are read by clang, not GCC.
tidy: deps
	cmake -S . -B $(LINT_BUILD) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
	  -DBUILD_TESTING=ON -DADDRSYNC_SANITIZE=OFF -DADDRSYNC_WARNINGS_AS_ERRORS=OFF
	scripts/clang-tidy.sh $(LINT_BUILD) $(JOBS)

# Every tracked C++ file must be as clang-format (.clang-format) writes it; `make format` fixes.
format-check: deps
	clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.hpp')

# What a run costs against the simulated internet with injected latency, next to a curl script
# doing the same pass: a Release build without tests or sanitizers, its provider requests spaced
# by BENCH_SPACING_MS (the default's 1000), the fake provider's rate limit set to match.
BENCH_SPACING_MS ?= 1000
bench:
	@scripts/install-deps.sh bench
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
	  -DADDRSYNC_PROVIDER_SPACING_MS=$(BENCH_SPACING_MS)
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	python3 bench/bench.py --addrsync $(BENCH_BUILD)/addrsync --spacing-ms $(BENCH_SPACING_MS) \
	  $(BENCH_ARGS)

# What `make` built, as it was configured: run `make` first, then `sudo make install`.
install:
	@test -f $(BUILD)/addrsync || { echo "install: run make first" >&2; exit 1; }
	cmake --install $(BUILD)

# The Debian package: $(DEB_BUILD)/addrsync_<version>_<arch>.deb and its .buildinfo, of this
# machine's architecture; with ARCH=arm64 or ARCH=armhf cross-built (dpkg-buildpackage -a) into
# build-deb-<arch>/. Built in a clean Debian 12 root (mmdebstrap), kept in $(DEB_BUILD)/roots;
# this machine's compilers and libraries play no part.
deb: deps
ifneq ($(ARCH),)
	@test -n "$(CROSS_TOOLCHAIN_$(ARCH))" || { echo "make deb: ARCH=arm64 or ARCH=armhf" >&2; exit 2; }
endif
	scripts/build-deb.sh $(if $(ARCH),--arch $(ARCH)) $(DEB_BUILD)

# The container image: $(IMAGE_BUILD)/addrsync_<version>_<arch>.oci.tar (an OCI archive for
# `podman load`) of the Debian package that `make deb` builds, with the libraries, CA
# certificates and time zones of Debian 12's packages; beside it the same for `docker load`
# (.docker.tar), its SBOM (.cdx.json) and SHA256SUMS. ARCH=arm64 or ARCH=armhf for the boards,
# ARCH=all for all three and one image index of them, $(IMAGE_BUILD)/addrsync_<version>.oci.tar.
image: image-deps
ifeq ($(ARCH),all)
	$(MAKE) --no-print-directory image ARCH=amd64
	$(MAKE) --no-print-directory image ARCH=arm64
	$(MAKE) --no-print-directory image ARCH=armhf
	python3 image/build.py --index --out $(IMAGE_BUILD) amd64 arm64 armhf
else
	$(MAKE) --no-print-directory deb ARCH=$(IMAGE_CROSS)
	python3 image/build.py --deb-dir build-deb$(if $(IMAGE_CROSS),-$(IMAGE_CROSS)) \
	  --out $(IMAGE_BUILD)
endif

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(LINT_BUILD) $(DEB_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD) \
	  build-cross-arm64 build-cross-armhf build-deb-arm64 build-deb-armhf $(IMAGE_BUILD)
