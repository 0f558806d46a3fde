# Thin wrapper: the README's two commands, plus sanitizer and fuzz builds.
BUILD      ?= build
BUILD_TYPE ?= Release
JOBS       ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
# The test programs' precompiled headers: ccache caches the files that use one only when told to
# ignore what a precompiled header cannot show it (its macros' values and build time).
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: deps deps-run configure configure-run build programs test run bench asan asan-build tsan fuzz \
  fuzz-build clean

# Everything: the programs, the tests, the benchmarks and the fuzzing and load tools.
deps:
	@bash tools/install-deps.sh

# Only what building and running the programs needs.
deps-run:
	@bash tools/install-deps.sh run

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DKELVO_TESTS=ON $(CMAKE_ARGS) >/dev/null

configure-run: deps-run
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The server, the test client and the game client: no test or benchmark.
programs: configure-run
	@cmake --build $(BUILD) -j $(JOBS) --target kelvo_programs

# CTEST_ARGS narrows the run (e.g. -R regex) where a slow configuration runs a named subset.
# CTEST_JOBS is how many tests run at a time: most of the suite's time is spent waiting for servers
# and clients it started, so CI runs more tests than it has cores.
CTEST_ARGS ?=
CTEST_JOBS ?= $(JOBS)
# How long one test may run before ctest ends it (a slower build sets more).
CTEST_TIMEOUT ?= 600

test: build
	@cd $(BUILD) && ctest -j $(CTEST_JOBS) --output-on-failure --timeout $(CTEST_TIMEOUT) $(CTEST_ARGS)

run: programs
	@mkdir -p run
	@cd run && ../$(BUILD)/KelvoWorldServer $(ARGS)

# Every benchmark program, then the benchmark scripts (load tools that need several processes), then
# a summary: each line a benchmark printed starting with "figure:" (what | measured | baseline |
# ratio | goal | verdict), all measured in this run, and how many error lines the run printed
# (a benchmark that logs errors measures its failure path). Programs that only serve a script are left to it.
BENCH_SCRIPTS ?= bench/players/calls_test.sh;bench/players/load_test.sh 200 400 999 --seconds 5;bench/soak/memory_soak.sh --build $(BUILD);bench/content/package_readers.sh --build $(BUILD);bench/content/cache_bench.sh --build $(BUILD)
BENCH_SKIP    ?= bench_players kelvo_http_bench_server
BENCH_OUT     := $(BUILD)/bench-output.txt
bench: build
	@: > $(BENCH_OUT)
	@for b in $(BUILD)/bench/*; do [ -x "$$b" ] && [ -f "$$b" ] || continue; \
	  case " $(BENCH_SKIP) " in *" $$(basename $$b) "*) continue;; esac; \
	  echo "== $$b"; "$$b" 2>&1 | tee -a $(BENCH_OUT); done; true
	@echo '$(BENCH_SCRIPTS)' | tr ';' '\n' | while read -r s; do [ -n "$$s" ] || continue; \
	  echo "== $$s"; bash $$s 2>&1 | tee -a $(BENCH_OUT); done; true
	@echo "== summary (figure | measured | baseline | ratio | goal | verdict)"
	@grep -h '^figure:' $(BENCH_OUT) | sed -E '/[|] (met|NOT met|not measured.*)$$/!s/$$/ | NO VERDICT (the benchmark printed none)/' \
	  | grep . || echo "no figure lines were printed"
	@echo "== error lines printed during the run: $$(grep -c '\[error\]' $(BENCH_OUT))"

# Address and undefined-behaviour sanitizers over the whole test suite. Built with clang in the same
# folder and configuration as the fuzz targets (their coverage instrumentation rides along), so CI
# compiles each source once for both. Undefined behaviour fails the test it happens in, instead of
# printing a line and going on.
SAN_BUILD := build-asan
SAN_ARGS  := -DKELVO_SANITIZE=address -DKELVO_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 $(SAN_LUA_ARGS)
asan: export UBSAN_OPTIONS := halt_on_error=1:print_stacktrace=1 $(UBSAN_OPTIONS)
asan:
	@$(MAKE) test BUILD=$(SAN_BUILD) BUILD_TYPE=Sanitize CMAKE_ARGS="$(SAN_ARGS)"
asan-build:
	@$(MAKE) build BUILD=$(SAN_BUILD) BUILD_TYPE=Sanitize CMAKE_ARGS="$(SAN_ARGS)"

# Thread sanitizer over the whole test suite; tools/tsan.supp names the one uninstrumented
# system library it must not judge.
tsan: export TSAN_OPTIONS := suppressions=$(CURDIR)/tools/tsan.supp $(TSAN_OPTIONS)
# The slowest test (a sweep of every registered call with texts too big to send) takes about
# 300 s under it on a quiet machine and more than 500 s on a busy one, close to the 600 s
# limit of the other builds: the per-test limit is doubled for it.
tsan:
	@$(MAKE) test BUILD=build-tsan BUILD_TYPE=Sanitize CMAKE_ARGS="-DKELVO_SANITIZE=thread" CTEST_TIMEOUT=1200

# libFuzzer targets (clang), from the sanitizer build's objects; FUZZ_SECONDS bounds each target's
# run, FUZZ_JOBS runs that many targets at a time.
FUZZ_SECONDS ?= 60
FUZZ_JOBS    ?= $(JOBS)
fuzz: fuzz-build
	@bash tools/run-fuzz.sh $(SAN_BUILD) $(FUZZ_SECONDS) $(FUZZ_JOBS)
fuzz-build: deps
	@cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DKELVO_TESTS=ON $(SAN_ARGS) >/dev/null
	@cmake --build $(SAN_BUILD) -j $(JOBS) --target kelvo_fuzz_all

clean:
	rm -rf build build-asan build-tsan build-fuzz
