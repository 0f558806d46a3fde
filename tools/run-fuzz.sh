#!/usr/bin/env bash
# Runs every built libFuzzer target for a bounded time from its checked-in seed corpus and fails
# on any finding: a crash, a leak, a time-out or running out of memory. Findings go to
# <build>/artifacts/, the growing corpus to <build>/corpus/<target>/; nothing lands in the checkout.
# Usage: tools/run-fuzz.sh <fuzz build dir> <seconds per target>
set -uo pipefail
build="${1:?fuzz build folder}"
seconds="${2:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
mkdir -p "$build/artifacts" "$build/corpus" "$build/logs"
failed=0
ran=0
for f in "$build"/fuzz/*; do
  [ -x "$f" ] && [ -f "$f" ] || continue
  name="$(basename "$f")"
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  # Seeds live beside the target's source as fuzz/<unit>/corpus/<target>/.
  seeds=()
  for d in "$root"/fuzz/*/corpus/"$name"; do [ -d "$d" ] && seeds+=("$d"); done
  dict=()
  for d in "$root"/fuzz/*/"$name".dict; do [ -f "$d" ] && dict=(-dict="$d"); done
  log="$build/logs/$name.log"
  echo "== $name ($seconds s)"
  "$f" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$name-" "${dict[@]}" "$corpus" "${seeds[@]}" >"$log" 2>&1
  status=$?
  ran=$((ran + 1))
  grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE|cov:' "$log" | tail -2
  if [ $status -ne 0 ]; then
    echo "FUZZ FAILURE: $name exited with status $status; its log follows"
    tail -60 "$log"
    failed=$((failed + 1))
  fi
done
if [ $ran -eq 0 ]; then
  echo "no fuzz target was built in $build/fuzz"
  exit 1
fi
echo "fuzz: $ran targets, $failed failed"
[ $failed -eq 0 ]
