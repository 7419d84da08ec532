# Two commands matter: `make run` (the demo) and `make test` (everything CI runs).
SHELL := /bin/bash
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: deps test test-asan test-tsan build-asan build-tsan run-asan-tests run-tsan-tests \
        build-release run bench soak clean

deps:
	@bash scripts/install-deps.sh

# Debug + ASan/UBSan: every test. Then TSan: the tests labelled concurrency. The TSan tree is
# built and its tests run at the lowest priority while the ASan tests run: most of those wait on
# the gateway or the simulated broker, and the compiler and the TSan tests take the CPU they
# leave idle. The TSan part's output follows the ASan tests' (its build log is kept aside); the
# reasons of any failed test come last, where a clipped log still shows them.
test: deps
	@$(MAKE) --no-print-directory build-asan
	@mkdir -p build
	@( nice -n 19 $(MAKE) --no-print-directory build-tsan >build/tsan-build.log 2>&1 \
	     || { echo "TSan build failed (build/tsan-build.log):"; tail -n 60 build/tsan-build.log; exit 1; }; \
	   nice -n 19 $(MAKE) --no-print-directory run-tsan-tests ) >build/tsan-tests.log 2>&1 & tsan=$$!; \
	 $(MAKE) --no-print-directory run-asan-tests; asan=$$?; \
	 wait $$tsan; tsanrc=$$?; cat build/tsan-tests.log; \
	 [ $$asan = 0 ] || { echo "== why the ASan tests failed:"; bash scripts/test-failure-digest.sh build/asan; }; \
	 [ $$tsanrc = 0 ] || { echo "== why the TSan tests failed:"; bash scripts/test-failure-digest.sh build/tsan; }; \
	 [ $$asan = 0 ] && [ $$tsanrc = 0 ]

test-asan: deps build-asan run-asan-tests
test-tsan: deps build-tsan run-tsan-tests

# Tests that wait (most of them) run several to a core; a concurrency test takes a core's worth
# of slots (its PROCESSORS), so those never run more than one to a core.
TEST_SLOTS_PER_CORE := 4
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * $(TEST_SLOTS_PER_CORE) )))
SANITIZER_TEST_OPTIONS := -DORVEX_TEST_SLOTS_PER_CORE=$(TEST_SLOTS_PER_CORE)

# The sanitizer trees build only what their tests run; the benchmarks are `make bench`'s (Release).
build-asan:
	cmake -S . -B build/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DORVEX_SANITIZE=address \
	  -DORVEX_BUILD_BENCH=OFF $(SANITIZER_TEST_OPTIONS) >/dev/null
	cmake --build build/asan -j $(JOBS)

run-asan-tests:
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(TEST_JOBS)

build-tsan:
	cmake -S . -B build/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DORVEX_SANITIZE=thread \
	  -DORVEX_ONLY_CONCURRENCY_TESTS=ON -DORVEX_BUILD_BENCH=OFF $(SANITIZER_TEST_OPTIONS) >/dev/null
	cmake --build build/tsan -j $(JOBS)

run-tsan-tests:
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -L concurrency -j $(TEST_JOBS) --no-tests=ignore

# Random trading days through orvex against the simulated broker, checked after every step:
# SOAK_MINUTES (default 1) of random seeds, or one SOAK_SEED (replayed for SOAK_STEPS steps);
# SOAK_ENABLE_ALL=1 adds the step kinds known to break until open mends land. The report goes to
# build/asan/soak-report.txt: the steps by kind, then per invariant the comparisons it made and
# those it skipped, by reason, with the invariants that compared nothing named.
# SOAK_FAVOUR=<prefix>[,<prefix>...] weighs the step kinds whose names start so 20 times.
export SOAK_MINUTES SOAK_SEED SOAK_STEPS SOAK_ENABLE_ALL
export SOAK_FAVOUR
soak: deps
	cmake -S . -B build/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DORVEX_SANITIZE=address \
	  -DORVEX_BUILD_BENCH=OFF $(SANITIZER_TEST_OPTIONS) >/dev/null
	cmake --build build/asan -j $(JOBS) --target orvex orvex_soak_e2e_test
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  SOAK_REPORT=soak-report.txt tests/app/main/orvex_soak_e2e_test \
	  --gtest_also_run_disabled_tests --gtest_filter='OrvexSoakRandom.*'

build-release: deps
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/release -j $(JOBS)

# Only the two programs the demo runs; the compiler's output goes to a log, not the screen.
run: deps
	@cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@echo "run: building orvex and ctp-sim-front (log: build/release/run-build.log)"
	@cmake --build build/release -j $(JOBS) --target orvex ctp-sim-front \
	  >build/release/run-build.log 2>&1 || { tail -n 40 build/release/run-build.log; exit 1; }
	@bash scripts/run-demo.sh build/release

bench: build-release
	@for b in build/release/bench/*_bench; do [ -x "$$b" ] && "$$b"; done; true

clean:
	rm -rf build
