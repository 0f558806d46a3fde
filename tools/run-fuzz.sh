#!/usr/bin/env bash
# Runs every built libFuzzer target for a bounded time from its checked-in seed corpus and fails
# on any finding: a crash, a leak, a time-out or running out of memory. Findings go to
# <build>/artifacts/, the growing corpus to <build>/corpus/<target>/; nothing lands in the checkout.
# Targets run <jobs> at a time (each fuzzes on one core), and each one's lines are printed when it
# ends, so a finding's log is never interleaved with another target's.
# Usage: tools/run-fuzz.sh <fuzz build dir> <seconds per target> [jobs]
set -uo pipefail
build="${1:?fuzz build folder}"
seconds="${2:-60}"
jobs="${3:-1}"
[ "$jobs" -ge 1 ] 2>/dev/null || jobs=1
root="$(cd "$(dirname "$0")/.." && pwd)"
mkdir -p "$build/artifacts" "$build/corpus" "$build/logs"

# One target's run: its log in logs/<name>.log, its exit status in logs/<name>.status.
fuzz_one() {
  local f="$1" name corpus log
  name="$(basename "$f")"
  corpus="$build/corpus/$name"
  log="$build/logs/$name.log"
  mkdir -p "$corpus"
  # Seeds live beside the target's source as fuzz/<unit>/corpus/<target>/.
  local seeds=() dict=() d
  for d in "$root"/fuzz/*/corpus/"$name"; do [ -d "$d" ] && seeds+=("$d"); done
  for d in "$root"/fuzz/*/"$name".dict; do [ -f "$d" ] && dict=(-dict="$d"); done
  "$f" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$name-" "${dict[@]}" "$corpus" "${seeds[@]}" >"$log" 2>&1
  echo $? >"$build/logs/$name.status"
}

# Prints a finished target's summary lines (and its log's tail on a finding); counts failures.
failed=0
report() {
  local name="$1" log status
  log="$build/logs/$name.log"
  status="$(cat "$build/logs/$name.status" 2>/dev/null || echo 255)"
  echo "== $name ($seconds s)"
  grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE|cov:' "$log" | tail -2
  if [ "$status" -ne 0 ]; then
    echo "FUZZ FAILURE: $name exited with status $status; its log follows"
    tail -60 "$log"
    failed=$((failed + 1))
  fi
}

targets=()
for f in "$build"/fuzz/*; do
  [ -x "$f" ] && [ -f "$f" ] || continue
  targets+=("$f")
  rm -f "$build/logs/$(basename "$f").status"
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz target was built in $build/fuzz"
  exit 1
fi

# A pool of <jobs> runs: start one per free slot, report each as it ends.
declare -A running=() # pid -> target name
next=0
while [ $next -lt ${#targets[@]} ] || [ ${#running[@]} -gt 0 ]; do
  while [ $next -lt ${#targets[@]} ] && [ ${#running[@]} -lt "$jobs" ]; do
    fuzz_one "${targets[$next]}" &
    running[$!]="$(basename "${targets[$next]}")"
    next=$((next + 1))
  done
  wait -n
  for pid in "${!running[@]}"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid" 2>/dev/null
      report "${running[$pid]}"
      unset "running[$pid]"
    fi
  done
done
echo "fuzz: ${#targets[@]} targets, $failed failed"
[ $failed -eq 0 ]
