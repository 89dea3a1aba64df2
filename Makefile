# Front door for people: `make demo`, `make test`, `make run`. CMake does the real work.

BUILD ?= build
TEST_BUILD ?= build-test
BENCH_BUILD ?= build-bench
JOBS ?= $(shell nproc)

.DEFAULT_GOAL := build

.PHONY: deps build demo run test bench install format clean

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
	cmake --build $(BUILD) -j $(JOBS)

# The real binary against the bundled simulated provider: no account needed.
demo: build
	python3 tools/demo.py $(BUILD)/addrsync

# The updater for real, with the .env of the directory make runs in.
run: build
	$(BUILD)/addrsync

# Every test, on a build with sanitizers and warnings as errors.
test: deps
	cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=Debug -DADDRSYNC_SANITIZE=ON \
	  -DADDRSYNC_WARNINGS_AS_ERRORS=ON
	cmake --build $(TEST_BUILD) -j $(JOBS)
	ctest --test-dir $(TEST_BUILD) --output-on-failure -j $(JOBS)

# What a run costs against the simulated internet with injected latency, next to a curl script
# doing the same pass: a Release build without tests or sanitizers.
bench:
	@scripts/install-deps.sh bench
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	python3 bench/bench.py --addrsync $(BENCH_BUILD)/addrsync

install: build
	cmake --install $(BUILD)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(BENCH_BUILD)
