#!/usr/bin/env bash
# Client method calls from the UDP socket to the entity method, per server CPU-second: the real path
# against a plain ENet baseline doing the same work in the same server (bench_players --calls, which
# forks its client so the server's CPU is its own). Prints its "figure:" lines.
#
#   bench/players/calls_test.sh [--rate R] [--seconds S] [--runs K] [--bin path/to/bench_players]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin="$here/../../build/bench/bench_players"
args=()
while [ $# -gt 0 ]; do
    case "$1" in
        --bin) bin=$2; shift 2 ;;
        *) args+=("$1"); shift ;;
    esac
done
if [ ! -x "$bin" ]; then
    echo "figure: client method calls, UDP socket to entity method, per server CPU-second | - | - | - | goal >= 1000000 | not measured ($bin is not built)"
    exit 0
fi
# At 30,000 calls a second both paths take in everything (the baseline reads its socket once per
# tick, and ENet's reliable window then holds its sender back above that): the same work, so the
# CPU figures compare. At 150,000 a second the real path shows it has no fixed intake cap.
# The figure at 30,000 is judged by its lowest run, and on a shared machine a run's CPU figure moves
# with what the other cores do: five runs of 4 s (each with its baseline just after it) so the lowest
# is one of several, not one of three. 150,000 a second is far above its goal: three runs.
# (--runs given here wins.)
#
# Server and client share two cores (CALLS_CORES, by default the machine's last two), as the load
# test pins its server: left to roam, each of the many small wake-ups of a run lands on a core of
# its own, and on a virtual machine waking an idle core costs more than the call it carries, to the
# baseline as much as to the real path. CALLS_CORES=all leaves the placement to the system.
pin=()
cores=${CALLS_CORES:-}
if [ -z "$cores" ]; then
    count=$(nproc)
    [ "$count" -ge 4 ] && cores="$((count - 2))-$((count - 1))"
fi
if [ -n "$cores" ] && [ "$cores" != all ]; then
    pin=(taskset -c "$cores")
    echo "calls benchmark: server and client on cores $cores (CALLS_CORES)"
fi
for rate in 30000 150000; do
    echo "client method calls at $rate/s: the real path, then the baseline, in each run"
    runs=3
    [ "$rate" = 30000 ] && runs=5
    "${pin[@]}" "$bin" --calls --rate "$rate" --runs "$runs" "${args[@]}" || true
done
