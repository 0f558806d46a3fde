# Thin wrapper: the README's two commands, plus sanitizer and fuzz builds.
BUILD      ?= build
BUILD_TYPE ?= Release
JOBS       ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: deps deps-run configure configure-run build programs test run bench asan tsan fuzz clean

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
CTEST_ARGS ?=

test: build
	@cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 600 $(CTEST_ARGS)

run: programs
	@mkdir -p run
	@cd run && ../$(BUILD)/KelvoWorldServer $(ARGS)

# Every benchmark program, then the benchmark scripts (load tools that need several processes), then
# a summary: each line a benchmark printed starting with "figure:" (what | measured | baseline |
# ratio | goal), all measured in this run. Programs that only serve a script are left to it.
BENCH_SCRIPTS ?= bench/players/load_test.sh 200 --seconds 5; bench/soak/memory_soak.sh --build $(BUILD)
BENCH_SKIP    ?= bench_players kelvo_http_bench_server
BENCH_OUT     := $(BUILD)/bench-output.txt
bench: build
	@: > $(BENCH_OUT)
	@for b in $(BUILD)/bench/*; do [ -x "$$b" ] && [ -f "$$b" ] || continue; \
	  case " $(BENCH_SKIP) " in *" $$(basename $$b) "*) continue;; esac; \
	  echo "== $$b"; "$$b" 2>&1 | tee -a $(BENCH_OUT); done; true
	@echo '$(BENCH_SCRIPTS)' | tr ';' '\n' | while read -r s; do [ -n "$$s" ] || continue; \
	  echo "== $$s"; bash $$s 2>&1 | tee -a $(BENCH_OUT); done; true
	@echo "== summary (figure | measured | baseline | ratio | goal)"
	@grep -h '^figure:' $(BENCH_OUT) || echo "no figure lines were printed"

# Address and undefined-behaviour sanitizers over the whole test suite.
# Undefined behaviour fails the test it happens in, instead of printing a line and going on.
asan: export UBSAN_OPTIONS := halt_on_error=1:print_stacktrace=1 $(UBSAN_OPTIONS)
asan:
	@$(MAKE) test BUILD=build-asan BUILD_TYPE=Sanitize CMAKE_ARGS="-DKELVO_SANITIZE=address"

# Thread sanitizer over the whole test suite; tools/tsan.supp names the one uninstrumented
# system library it must not judge.
tsan: export TSAN_OPTIONS := suppressions=$(CURDIR)/tools/tsan.supp $(TSAN_OPTIONS)
tsan:
	@$(MAKE) test BUILD=build-tsan BUILD_TYPE=Sanitize CMAKE_ARGS="-DKELVO_SANITIZE=thread"

# libFuzzer targets (clang); FUZZ_SECONDS bounds each target's run.
FUZZ_SECONDS ?= 60
fuzz: deps
	@cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target kelvo_fuzz_all
	@bash tools/run-fuzz.sh build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build build-asan build-tsan build-fuzz
