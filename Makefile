# The two commands of the README: `make run` and `make test`. Both do all set-up.
JOBS ?= $(shell nproc)
BUILD ?= build
BENCH_BUILD ?= build-bench
ASAN_BUILD ?= build-asan
CMAKE_FLAGS ?= -G Ninja

.PHONY: setup build build-asan build-bench bench test test-unit test-asan test-web test-e2e run clean

setup:
	@bash scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRO_BUILD_BENCH=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

build-asan: setup
	@cmake -S . -B $(ASAN_BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DKESTRO_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

test-unit: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# The pages' pure logic (vitest).
test-web: setup
	@cd web && npx vitest run --reporter=dot

# The real application under Xvfb, driven through WebKitWebDriver: the shell
# checks on test pages, then the pages built from web/ against the stand-ins.
test-e2e: build
	@bash tests/e2e/run.sh $(BUILD)

test: test-unit test-asan test-web test-e2e

# Benchmarks, optimised and without the tests; they print ratios, never fail on a figure.
build-bench: setup
	@cmake -S . -B $(BENCH_BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DKESTRO_BUILD_BENCH=ON >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS)

bench: build-bench
	@bash bench/run.sh $(BENCH_BUILD)

run: build
	@bash scripts/run.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(BENCH_BUILD)
