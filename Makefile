# The two set-up commands: `make run` and `make test`.
.PHONY: run test build-run build-test bench fuzz deps clean

JOBS ?= $(shell nproc)
RUN_DIR := build/release
TEST_DIR := build/test
BENCH_DIR := build/bench
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 60
CMAKE_COMMON := -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

deps:
	@bash scripts/install-deps.sh

build-run: deps
	@cmake -S . -B $(RUN_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALLVANE_TESTS=OFF >/dev/null
	@cmake --build $(RUN_DIR) -j $(JOBS) --target tallvane

run: build-run
	./$(RUN_DIR)/src/web/tallvane

# The sanitized test build spends most of its time generating code: -O0 halves
# it, and line tables (-g1) are all a sanitizer report needs for file:line.
# A whole build from scratch (CI) parses the heavy headers once per unity
# batch: batches of 32 took a quarter less compiler time than batches of 8.
# clang 16 compiles the sanitized test build in less than half the time g++
# 12 takes (a batch of 32 API test files: 34 s against 84 s). The server
# and the benchmarks are still built with g++.
TEST_UNITY_BATCH ?= 32
TEST_COMPILERS ?= -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
build-test: deps
	@cmake -S . -B $(TEST_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug $(TEST_COMPILERS) \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DTALLVANE_SANITIZE=ON \
	  -DTALLVANE_UNITY_BATCH=$(TEST_UNITY_BATCH) >/dev/null
	@cmake --build $(TEST_DIR) -j $(JOBS)

test: build-test
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

bench: deps
	@bash scripts/install-deps.sh bench
	@cmake -S . -B $(BENCH_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DTALLVANE_TESTS=OFF -DTALLVANE_BENCH=ON >/dev/null
	@cmake --build $(BENCH_DIR) -j $(JOBS)
	@bash bench/run.sh $(BENCH_DIR)

# Every parser under libFuzzer for FUZZ_SECONDS each (not part of make test,
# which replays the kept corpus instead). clang 16: g++'s AFL++ plugin does not
# load into Debian's g++ 12.
fuzz: deps
	@bash scripts/install-deps.sh fuzz
	@cmake -S . -B $(FUZZ_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_COMPILER=clang-16 \
	  -DCMAKE_CXX_COMPILER=clang++-16 -DTALLVANE_TESTS=OFF -DTALLVANE_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets
	@bash fuzz/run.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

clean:
	rm -rf build
