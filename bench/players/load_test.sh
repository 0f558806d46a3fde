#!/usr/bin/env bash
# Players load test: the server alone on its cores (default 0,1) and the headless clients in
# separate processes on the other cores, so the tick figures are the server's own. For each N
# (default 10 50 200): N clients join, everyone plays for a while (30 method calls a second each),
# the server reports the window's tick period (start to start), tick work and CPU use, the clients
# leave. The last N answers the issue's row with one "figure:" line.
#
#   bench/players/load_test.sh [N ...] [--seconds S] [--possessed] [--bin path/to/bench_players]
#   SERVER_CORES=0,1 CLIENT_CORES=2-7 CLIENT_PROCESSES=8 bench/players/load_test.sh 200
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin="$here/../../build/bench/bench_players"
seconds=10
possessed=()
sizes=()
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) seconds=$2; shift 2 ;;
        --possessed) possessed=(--possessed); shift ;;
        --bin) bin=$2; shift 2 ;;
        *) sizes+=("$1"); shift ;;
    esac
done
[ ${#sizes[@]} -gt 0 ] || sizes=(10 50 200)
[ -x "$bin" ] || { echo "load test: $bin is not built" >&2; exit 1; }
command -v taskset >/dev/null || { echo "load test: taskset is missing (util-linux)" >&2; exit 1; }

cores=$(nproc)
if [ "$cores" -lt 4 ]; then
    echo "load test: needs at least 4 cores to keep the clients off the server's (this machine has $cores)" >&2
    exit 1
fi
server_cores=${SERVER_CORES:-0,1}
client_cores=${CLIENT_CORES:-2-$((cores - 1))}
processes=${CLIENT_PROCESSES:-8}

work=$(mktemp -d /tmp/kelvo-load-test-XXXXXX)
server_pid=
client_pids=()
cleanup() {
    for pid in "${client_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    if [ -n "$server_pid" ]; then
        echo quit >&3 2>/dev/null || true
        exec 3>&- || true
        for _ in $(seq 100); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
        kill "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# Waits until the file has at least `count` lines matching the pattern; fails after `limit` seconds.
wait_for() {
    local file=$1 pattern=$2 count=$3 limit=$4
    local end=$((SECONDS + limit))
    while [ "$(grep -c -- "$pattern" "$file" 2>/dev/null || true)" -lt "$count" ]; do
        if [ $SECONDS -ge $end ]; then
            echo "load test: timed out waiting for '$pattern' in $(basename "$file")" >&2
            return 1
        fi
        sleep 0.2
    done
}

mkfifo "$work/control"
taskset -c "$server_cores" "$bin" --serve "${possessed[@]}" <"$work/control" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
exec 3>"$work/control"
wait_for "$work/server.out" '^listening ' 1 30
address=$(awk '/^listening /{print $2; exit}' "$work/server.out")
echo "players load test: server on $address pinned to cores $server_cores; clients on $client_cores;" \
     "$seconds s of play per round"

first=0
last_p99=
last_n=
for n in "${sizes[@]}"; do
    client_pids=()
    per=$(( (n + processes - 1) / processes ))
    started=0
    index=0
    while [ $started -lt "$n" ]; do
        count=$(( n - started < per ? n - started : per ))
        taskset -c "$client_cores" "$bin" --clients "$count" --address "$address" --first "$((first + started))" \
            "${possessed[@]}" >"$work/client$index.out" 2>"$work/client$index.err" &
        client_pids+=($!)
        started=$((started + count))
        index=$((index + 1))
    done
    first=$((first + n))
    for i in $(seq 0 $((index - 1))); do
        wait_for "$work/client$i.out" '^playing ' 1 300
    done
    joined=$(cat "$work"/client*.out | awk '/^playing /{split($2,a,"="); s+=a[2]} END{print s+0}')
    failed=$(cat "$work"/client*.out | awk '/^playing /{split($3,a,"="); s+=a[2]} END{print s+0}')
    joins=$(cat "$work"/client*.out | awk '/^joins/{for(i=2;i<=NF;i++) print $i}' | sort -g)
    # Everyone plays for a second before the window opens.
    sleep 1
    echo record >&3
    sleep "$seconds"
    echo "report N=$n" >&3
    wait_for "$work/server.out" "^end N=$n\$" 1 60
    for pid in "${client_pids[@]}"; do kill -USR1 "$pid" 2>/dev/null || true; done
    for pid in "${client_pids[@]}"; do wait "$pid" || true; done
    client_pids=()

    echo "N=$n joined=$joined failed=$failed"
    if [ -n "$joins" ]; then
        echo "$joins" | awk '{v[NR]=$1} END{m=v[int((NR+1)/2)]; p=v[int(NR*0.99)>0?int(NR*0.99):1];
            printf "  join time ms      median %8.2f  p99 %8.2f  max %8.2f\n", m, p, v[NR]}'
    fi
    sed -n "/^report N=$n\$/,/^end N=$n\$/p" "$work/server.out" | sed '1d;$d'
    cat "$work"/client*.out | awk '/^sent /{c+=$2; r+=$(NF-3)*1; k++} END{if(k) printf "  clients           %d calls sent; %.0f bytes/s received per player\n", c, r/k}'
    last_p99=$(sed -n "/^report N=$n\$/,/^end N=$n\$/p" "$work/server.out" | awk '/tick period ms/{print $7}')
    last_n=$n
    rm -f "$work"/client*.out "$work"/client*.err
    # Let the server see every leave before the next round.
    sleep 2
done

if [ -n "$last_p99" ]; then
    awk -v n="$last_n" -v p="$last_p99" 'BEGIN{
        printf "figure: %d players sending 30 calls/s each, tick period p99 (server on 2 cores) | %.2f ms | 33 ms tick | %.2f | <= 1.0 (p99 <= 33 ms)\n", n, p, p / 33}'
fi
