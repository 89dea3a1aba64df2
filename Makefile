# Front door for people: `make demo`, `make test`, `make run`. CMake does the real work.

BUILD ?= build
TEST_BUILD ?= build-test
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZERS := create_body_fuzz records_fuzz configuration_fuzz
JOBS ?= $(shell nproc)

.DEFAULT_GOAL := build

.PHONY: deps build demo run test fuzz fuzz-build install format clean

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
	$(MAKE) --no-print-directory fuzz-build
	ctest --test-dir $(FUZZ_BUILD) --output-on-failure -j $(JOBS)

# The libFuzzer targets (clang), with their short CTest runs.
fuzz-build: deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DADDRSYNC_FUZZ=ON -DADDRSYNC_WARNINGS_AS_ERRORS=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

# Each target for FUZZ_SECONDS, one after the other, on a corpus in the build tree that starts
# from the committed seeds and keeps what earlier runs found; findings go to $(FUZZ_BUILD)/findings.
fuzz: fuzz-build
	@set -e; for target in $(FUZZERS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$target $(FUZZ_BUILD)/findings; \
	  cp fuzz/corpus/$$target/* $(FUZZ_BUILD)/corpus/$$target/; \
	  echo "fuzz: $$target for $(FUZZ_SECONDS) s"; \
	  $(FUZZ_BUILD)/fuzz/$$target -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
	    -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/findings/$$target- \
	    $(FUZZ_BUILD)/corpus/$$target; \
	done

install: build
	cmake --install $(BUILD)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(FUZZ_BUILD)
