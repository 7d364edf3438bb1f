# QELP: build, test, demo and benchmarks. Every target bootstraps first, so a
# fresh Debian 12 machine needs nothing installed by hand.

JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=
CTEST_FLAGS ?=

.PHONY: all bootstrap configure build test demo bench asan-configure asan tsan fuzz-build fuzz fuzz-smoke format clean

all: build

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	@cmake -S . -B $(BUILD) -G Ninja -DQELP_WERROR=ON $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# ctest, then a line for the tests that found no test material, if any.
test: build
	@scripts/run-tests $(BUILD) -j $(JOBS) --output-on-failure $(CTEST_FLAGS)

# The demo needs only the program, the fixture ROM it boots and its two guests.
DEMO_TARGETS ?= qelp_headless qelp_fixture_rom_iiplus_own qelp_demo_program qelp_testport_example
demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	@scripts/demo $(BUILD)

bench: bootstrap
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQELP_WERROR=ON -DQELP_BUILD_BENCH=ON \
	  -DBUILD_TESTING=OFF >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@for b in build-bench/bench/bench_*; do echo "== $$b"; $$b || exit 1; done
	@echo "== bench/vs_sim65/run"; bench/vs_sim65/run build-bench

# AddressSanitizer and UndefinedBehaviorSanitizer over the tests, in a clang
# build that also holds the fuzz targets (fuzz-build, fuzz and fuzz-smoke use
# it), so that the code is compiled once for both. Each test program runs as
# TEST_SHARDS shards or more, each a share of its tests in one process. The
# tests labelled "long" (the Z80 exercisers, billions of instructions each)
# are left out: the per-instruction vectors cover the same code there.
TEST_SHARDS ?= 4
asan-configure: bootstrap
	@CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DQELP_WERROR=ON -DQELP_SANITIZE=address,undefined \
	  -DQELP_FUZZ=ON -DQELP_TEST_SHARDS=$(TEST_SHARDS) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

asan: asan-configure
	@cmake --build build-asan -j $(JOBS)
	@QELP_RUN_NAME="make asan" scripts/run-tests build-asan -j $(JOBS) --output-on-failure -LE long $(CTEST_FLAGS)

# ThreadSanitizer over the tests labelled "threads", in a clang build (cold
# on two cores it built them in 379 s, GCC in 445 s); only the programs that
# hold them (TSAN_TARGETS) are built.
TSAN_TARGETS ?= qelp_audio_thread_tests qelp_control_thread_tests qelp_acquire_thread_tests qelp_cards_thread_tests qelp_media_thread_tests qelp_storage35_thread_tests
tsan: bootstrap
	@CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja -DQELP_WERROR=ON -DQELP_SANITIZE=thread \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target $(TSAN_TARGETS)
	@QELP_RUN_NAME="make tsan" scripts/run-tests build-tsan -j $(JOBS) --output-on-failure --no-tests=error -L threads

# The libFuzzer targets (fuzz/), built in the sanitizer build: `make fuzz`
# runs each for FUZZ_SECONDS on its lasting corpus in build-asan/corpus
# (FUZZ_FORK=N runs N workers per target), `make fuzz-smoke` each for about
# 10 s from its seeds; FUZZ_JOBS=N runs N targets at once (default: as many
# as the cores hold). Findings go to build-asan/findings and fail the run.
FUZZ_SECONDS ?= 600
FUZZ_FORK ?= 1
fuzz-build: asan-configure
	@cmake --build build-asan -j $(JOBS) --target qelp_fuzz_targets

fuzz: fuzz-build
	@FUZZ_FORK=$(FUZZ_FORK) scripts/fuzz build-asan run $(FUZZ_SECONDS)

fuzz-smoke: fuzz-build
	@scripts/fuzz build-asan smoke 10

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan build-bench
