# The two commands of the README: `make run` and `make test`. Both do all set-up.
#
# Two build trees: $(BUILD) is optimised and holds the application and the
# fakes of outside parties for `make run`; $(ASAN_BUILD) holds the same
# programs and every C++ suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, and `make test` needs only this one: its
# end-to-end run drives the sanitized application, so a memory fault in a
# flow fails the run. Neither carries full debug information: line tables
# keep stack traces readable at a fraction of the compile and link time.
#
# Each user-facing target does its set-up first; the *-tree and check-*
# targets are its single steps, which scripts/test.sh times one by one.
JOBS ?= $(shell nproc)
BUILD ?= build
BENCH_BUILD ?= build-bench
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
CMAKE_FLAGS ?= -G Ninja
SUBMAKE = $(MAKE) --no-print-directory

.PHONY: setup build build-tree build-asan build-asan-tree build-bench bench test test-unit test-asan \
        test-pages test-e2e check-asan check-pages check-e2e check-tsan run clean

setup:
	@bash scripts/setup.sh

build: setup
	@$(SUBMAKE) build-tree
build-tree:
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRO_DEBUG_INFO=lines \
	  -DKESTRO_BUILD_SUITES=OFF -DKESTRO_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

build-asan: setup
	@$(SUBMAKE) build-asan-tree
build-asan-tree:
	@cmake -S . -B $(ASAN_BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DKESTRO_SANITIZE=ON -DKESTRO_DEBUG_INFO=lines >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

# Every C++ suite, once, under the sanitizers.
test-asan: build-asan
	@$(SUBMAKE) check-asan
test-unit: test-asan
check-asan:
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	  UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# The suites whose code runs on several threads (the server, the office, the
# bridge, the shell) under ThreadSanitizer, in a tree of their own. Not part
# of `make test`: its time on a small machine does not allow a third build.
TSAN_SUITES = net office bridge shell
check-tsan: setup
	@cmake -S . -B $(TSAN_BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DKESTRO_TSAN=ON -DKESTRO_DEBUG_INFO=lines >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(foreach s,$(TSAN_SUITES),kestro_$(s)_tests)
	@cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  ctest --output-on-failure -j $(JOBS) -R '^($(subst $(eval) ,|,$(TSAN_SUITES)))/'

# The pages' own unit tests, when web/package.json has a test script.
test-pages: setup
	@$(SUBMAKE) check-pages
check-pages:
	@if node -e 'process.exit(require("./web/package.json").scripts?.test ? 0 : 1)'; then \
	  cd web && npm test --silent; else echo "no page unit tests"; fi

# The real (sanitized) application under Xvfb, driven through WebKitWebDriver:
# the shell checks on test pages, then the pages built from web/ against the
# stand-ins.
test-e2e: build-asan
	@$(SUBMAKE) check-e2e
check-e2e:
	@bash tests/e2e/run.sh $(ASAN_BUILD)

# Every stage in turn, timed, ending with one line per stage and runner.
test:
	@MAKE="$(MAKE)" bash scripts/test.sh

# Benchmarks, optimised and without the tests; they print ratios, never fail on a figure.
build-bench:
	@bash scripts/setup.sh --bench
	@cmake -S . -B $(BENCH_BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DKESTRO_BUILD_BENCH=ON >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS)

bench: build-bench
	@bash bench/run.sh $(BENCH_BUILD)

run: build
	@bash scripts/run.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(BENCH_BUILD) $(TSAN_BUILD)
