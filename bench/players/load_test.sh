#!/usr/bin/env bash
# Players load test: the server alone on its cores (default 0-3: the goal is a full server on four
# cores) and the headless clients in separate processes on the other cores, so the pass figures are
# the server's own. For each N (default 200 400 999): N clients join, everyone plays for a while (30
# method calls a second each), the server reports the window's pass time (its whole main-loop pass:
# receive step, tick and end-of-pass flush), tick period (start to start), tick work and CPU use, the
# clients leave. Each N prints one "figure:" line: pass time p99 and max against the 33 ms period,
# met or NOT met; a machine with too few cores prints the figures as not measured, with why. The
# clients count, over the same window, the calls they sent against the calls asked and what each
# player received against the relays the others' calls make: a round whose clients did not hold
# that load is not a full-load figure, and its line says so (NOT met) instead of passing.
#
#   bench/players/load_test.sh [N ...] [--seconds S] [--possessed] [--net-threads "2 4"] [--bin path/to/bench_players]
#   SERVER_CORES=0-3 CLIENT_CORES=4-7 CLIENT_PROCESSES=2 bench/players/load_test.sh 200
# Each client process runs its bots on one thread (CLIENT_PROCESSES defaults to one per client
# core); JOINS_AT_ONCE (default 32) joins per process are in flight at a time.
#
# Where the datagrams' receive work runs (LOAD_NETNS, the figure line names the mode): on the
# machine's loopback (off, the default) the kernel hands a datagram to the receiving socket inside
# its sender's send call, so the server's sends also carry the bots' receive work, which in a real
# game runs on the players' machines: the server is charged more than it pays, never less. With
# LOAD_NETNS=on, as root, the test runs in a network namespace of its own whose loopback steers the
# receive work to the client cores (receive packet steering, set on that namespace's loopback only):
# the server then pays for its own sends and the interrupts that hand the rest to the client cores,
# and the client cores do all the receive work; without root it says it cannot and runs on the
# machine's loopback. Either way the server's own receive work (the bots' calls and
# acknowledgements) is done on the client cores.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin="$here/../../build/bench/bench_players"
seconds=10
possessed=()
sizes=()
net_threads=
passed=()
while [ $# -gt 0 ]; do
    case "$1" in
        --net-threads) net_threads=$2; shift 2; continue ;;
    esac
    passed+=("$1")
    case "$1" in
        --seconds) seconds=$2; passed+=("$2"); shift 2 ;;
        --possessed) possessed=(--possessed); shift ;;
        --bin) bin=$2; passed+=("$2"); shift 2 ;;
        *) sizes+=("$1"); shift ;;
    esac
done
[ ${#sizes[@]} -gt 0 ] || sizes=(200 400 999)
# --net-threads "2 4": the whole test once per transport thread count (KELVO_NET_THREADS), each
# with a server of its own.
if [ -n "$net_threads" ]; then
    status=0
    for t in ${net_threads//,/ }; do
        KELVO_NET_THREADS=$t "$0" "${passed[@]}" || status=1
    done
    exit $status
fi
threads_text="${KELVO_NET_THREADS:-the default number of} transport threads"


# Cores in a taskset list ("0-3", "0,2,4-5").
count_cores() {
    local total=0 part
    IFS=, read -ra parts <<<"$1"
    for part in "${parts[@]}"; do
        if [[ $part == *-* ]]; then total=$((total + ${part#*-} - ${part%-*} + 1)); else total=$((total + 1)); fi
    done
    echo "$total"
}

# A taskset core list ("5-7", "4,6") as a hexadecimal CPU mask.
core_mask() {
    local mask=0 part c
    IFS=, read -ra parts <<<"$1"
    for part in "${parts[@]}"; do
        if [[ $part == *-* ]]; then
            for ((c = ${part%-*}; c <= ${part#*-}; c++)); do mask=$((mask | (1 << c))); done
        else
            mask=$((mask | (1 << part)))
        fi
    done
    printf '%x' "$mask"
}

# The network namespace (see the top). The script runs itself again inside a fresh one; there it
# mounts a sysfs of its own (only that namespace's devices, in a mount namespace of its own), checks
# that it sees its own loopback alone, and only then sets that loopback up and its steering.
netns_mode=${LOAD_NETNS:-off}
if [ -n "${KELVO_LOAD_HOST_NETNS:-}" ]; then
    mine=$(readlink /proc/self/ns/net)
    [ "$mine" != "$KELVO_LOAD_HOST_NETNS" ] || { echo "load test: not in a namespace of its own" >&2; exit 1; }
    mount -t sysfs sysfs /sys
    [ "$(ls /sys/class/net)" = "lo" ] || { echo "load test: the namespace's sysfs shows other devices" >&2; exit 1; }
    ip link set lo up
    echo "$(core_mask "${CLIENT_CORES:?}")" >/sys/class/net/lo/queues/rx-0/rps_cpus
    mode_text="own network namespace, receive work on the client cores $CLIENT_CORES"
elif [ "$netns_mode" = on ] && [ "$(id -u)" = 0 ] && command -v unshare >/dev/null && command -v ip >/dev/null &&
    unshare --net --mount true 2>/dev/null; then
    # The client cores are fixed before the namespace is made: its steering sends work to them.
    cores=$(nproc)
    server_cores=${SERVER_CORES:-0-3}
    if [ -n "${CLIENT_CORES:-}" ] || [ "$cores" -gt "$(count_cores "$server_cores")" ]; then
        export CLIENT_CORES=${CLIENT_CORES:-$(count_cores "$server_cores")-$((cores - 1))}
        KELVO_LOAD_HOST_NETNS=$(readlink /proc/self/ns/net) exec unshare --net --mount "$0" "${passed[@]}"
    fi
    mode_text="machine's loopback: too few cores for a namespace's steering"
else
    why="LOAD_NETNS=$netns_mode"
    if [ "$netns_mode" = on ]; then
        why="no network namespace: not root"
        [ "$(id -u)" != 0 ] || why="no network namespace could be made"
        echo "load test: LOAD_NETNS=on but $why; running on the machine's loopback" >&2
    fi
    mode_text="machine's loopback ($why): the server's sends also carry the bots' receive work"
fi

figure() {   # N, measured text, ratio text, verdict
    echo "figure: $1 players sending 30 calls/s each, main-loop pass time p99 (server on $server_core_count cores, $threads_text; $mode_text) | $2 | 33 ms tick period | $3 | goal p99 < 33 ms | $4"
}

not_measured() {   # why
    for n in "${sizes[@]}"; do figure "$n" "-" "-" "not measured ($1)"; done
    exit 0
}

cores=$(nproc)
server_cores=${SERVER_CORES:-0-3}
server_core_count=$(count_cores "$server_cores")
if [ -z "${CLIENT_CORES:-}" ] && [ "$cores" -le "$server_core_count" ]; then
    not_measured "this machine has $cores cores: the server takes $server_core_count and its clients need others"
fi
client_cores=${CLIENT_CORES:-$server_core_count-$((cores - 1))}
processes=${CLIENT_PROCESSES:-$(count_cores "$client_cores")}
[ -x "$bin" ] || not_measured "$bin is not built"
command -v taskset >/dev/null || not_measured "taskset (util-linux) is missing"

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

# Datagrams the kernel dropped for want of room in a receive buffer (in the test's network
# namespace, or machine-wide without one).
udp_drops() {
    awk '/^Udp:/{ if (!h) { for (i = 1; i <= NF; i++) if ($i == "RcvbufErrors") c = i; h = 1 } else print $c }' /proc/net/snmp
}
# Packets dropped because a core's queue of received packets was full (machine-wide, every core):
# with receive steering, the client cores' queues take the server's datagrams.
queue_drops() {
    local total=0 processed dropped rest
    while read -r processed dropped rest; do total=$((total + 16#$dropped)); done </proc/net/softnet_stat
    echo "$total"
}

mkfifo "$work/control"
taskset -c "$server_cores" "$bin" --serve "${possessed[@]}" <"$work/control" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
exec 3>"$work/control"
wait_for "$work/server.out" '^listening ' 1 30
address=$(awk '/^listening /{print $2; exit}' "$work/server.out")
echo "players load test: server on $address pinned to cores $server_cores with $threads_text;" \
     "clients on $client_cores ($processes processes); $seconds s of play per round"

first=0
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
    # One deadline for the whole round's joins (JOIN_SECONDS, default 300).
    late=0
    deadline=$((SECONDS + ${JOIN_SECONDS:-300}))
    for i in $(seq 0 $((index - 1))); do
        left=$((deadline - SECONDS))
        [ $left -gt 0 ] || left=1
        wait_for "$work/client$i.out" '^playing ' 1 "$left" || { late=1; break; }
    done
    if [ $late -ne 0 ]; then
        figure "$n" "not measured (its clients did not all join within ${JOIN_SECONDS:-300} s on cores $client_cores)" "-" "NOT met"
        for pid in "${client_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
        for pid in "${client_pids[@]}"; do wait "$pid" || true; done
        client_pids=()
        rm -f "$work"/client*.out "$work"/client*.err
        continue
    fi
    joined=$(cat "$work"/client*.out | awk '/^playing /{split($2,a,"="); s+=a[2]} END{print s+0}')
    failed=$(cat "$work"/client*.out | awk '/^playing /{split($3,a,"="); s+=a[2]} END{print s+0}')
    retried=$(cat "$work"/client*.out | awk '/^playing /{split($4,a,"="); s+=a[2]} END{print s+0}')
    joins=$(cat "$work"/client*.out | awk '/^joins/{for(i=2;i<=NF;i++) print $i}' | sort -g)
    # Everyone plays for a second before the window opens; the server and the clients count over
    # the same window.
    sleep 1
    echo record >&3
    for pid in "${client_pids[@]}"; do kill -USR2 "$pid" 2>/dev/null || true; done
    drops_before=$(udp_drops)
    queue_drops_before=$(queue_drops)
    sleep "$seconds"
    for pid in "${client_pids[@]}"; do kill -USR1 "$pid" 2>/dev/null || true; done
    drops=$(( $(udp_drops) - drops_before ))
    dropped_queued=$(( $(queue_drops) - queue_drops_before ))
    echo "report N=$n" >&3
    wait_for "$work/server.out" "^end N=$n\$" 1 60
    for pid in "${client_pids[@]}"; do wait "$pid" || true; done
    client_pids=()

    echo "N=$n joined=$joined failed=$failed retried=$retried"
    grep -h '^join of ' "$work"/client*.out | head -20 | sed 's/^/  /' || true
    if [ -n "$joins" ]; then
        echo "$joins" | awk '{v[NR]=$1} END{m=v[int((NR+1)/2)]; p=v[int(NR*0.99)>0?int(NR*0.99):1];
            printf "  join time ms      median %8.2f  p99 %8.2f  max %8.2f\n", m, p, v[NR]}'
    fi
    sed -n "/^report N=$n\$/,/^end N=$n\$/p" "$work/server.out" | sed '1d;$d'
    # The server's passes a second in the window: at most one relay per other player per pass.
    passes_per_second=$(sed -n "/^report N=$n\$/,/^end N=$n\$/p" "$work/server.out" |
        awk '/^  ticks started /{ if ($5 > 0) printf "%.3f", $3 / $5 }')
    rate=$(cat "$work"/client*.out | "$bin" --judge "$joined" --passes-per-second "${passes_per_second:-0}")
    echo "$rate" | grep -v '^rate ' || true
    echo "  bots CPU          $(cat "$work"/client*.out | awk '/^bots CPU/{printf "%s%s", sep, $3; sep=" + "}') of a core (client processes, $processes on cores $client_cores)"
    echo "  UDP drops         $drops datagrams found no room in a socket's buffer in the window," \
         "$dropped_queued packets none in a core's receive queue (the whole machine)"
    # What the server relayed against what the players received: the transport's delivery. (Calls
    # of one player that reach the same pass are relayed once, its latest: the relays are fewer than
    # the calls when calls bunch up between passes.)
    relayed=$(sed -n "/^report N=$n\$/,/^end N=$n\$/p" "$work/server.out" | awk '/^  relayed /{print $2}')
    received=$(echo "$rate" | awk '/per player received/{for (i = 1; i <= NF; i++) if ($i == "received") print $(i + 1)}')
    if [ -n "$relayed" ] && [ -n "$received" ] && [ "$joined" -gt 0 ]; then
        awk -v r="$relayed" -v g="$received" -v j="$joined" 'BEGIN{ p = r / j; share = p > 0 ? 100 * g / p : 0;
            printf "  delivered         each player received %.0f of the %.0f messages/s relayed to it (%.1f%%)\n", g, p, share }'
    fi
    held=$(echo "$rate" | sed -n 's/^rate //p')
    pass=$(sed -n "/^report N=$n\$/,/^end N=$n\$/p" "$work/server.out" | awk '/pass time ms/ && /p99/{print $7, $9}')
    if [ -z "$pass" ]; then
        figure "$n" "not measured (the server finished no pass in the window: stalled)" "-" "NOT met"
    else
        read -r p99 max <<<"$pass"
        # Why a figure that is not a full-load one fails goes with the measurement; the last
        # column is only the verdict.
        why=$(awk -v j="$joined" -v n="$n" -v held="$held" 'BEGIN{
            if (j < n) print "; only " j " of " n " joined";
            else if (held != "held") print "; not a full-load figure, the load was not held: " substr(held, 11) }')
        verdict=$(awk -v p="$p99" -v why="$why" 'BEGIN{ print (why == "" && p < 33) ? "met" : "NOT met" }')
        figure "$n" "p99 $p99 ms, max $max ms ($joined joined$why)" "$(awk -v p="$p99" 'BEGIN{printf "%.2f", p / 33}')" "$verdict"
    fi
    rm -f "$work"/client*.out "$work"/client*.err
    # Let the server see every leave before the next round.
    sleep 2
done
