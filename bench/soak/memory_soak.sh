#!/usr/bin/env bash
# Memory soak: is the server's memory bounded under a long busy stretch, and does it come back once
# the stretch ends? A server process with a package that keeps a standing set of live props and
# spawns props that live a couple of seconds each (1,000 a second by default) while headless
# clients join and leave (20 slots by default), all over loopback. Its Config.toml raises the
# per-address caps, so every client is really connected; the clients' logs count joins and
# refusals, and the package counts the players the server held at once.
# The start is taken after a warm-up (every slot joins once and leaves: what the transport reserves
# on first use stays for the process's life); the cold start before it is printed too.
# Prints the server's resident memory (RSS) at the start, after one minute, at its peak, after the
# churn stopped (clients still connected), after every client left and after the package was
# unloaded, then "figure:" lines:
#   - clients really connected (no refusal, every slot joined, the server held them all at once);
#   - bounded: the peak from minute one on within 10% of the RSS after one minute;
#   - returned: RSS after the churn and the clients' leaving, and after the unload, within 10% of
#     the start.
# A memory figure counts only when the clients were really connected; otherwise it says so.
#
#   bench/soak/memory_soak.sh [--seconds S] [--clients N] [--props-per-second P] [--standing K]
#                             [--build folder]
# --seconds is the churn's length (default 120; a long soak is --seconds 900). SOAK_KEEP=1 keeps
# the work folder (server and client logs, the RSS samples in rss.txt).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../server_process.sh"
build="$here/../../build"
seconds=${SOAK_SECONDS:-120}
clients=20
per_second=1000
standing=2000
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) seconds=$2; shift 2 ;;
        --clients) clients=$2; shift 2 ;;
        --props-per-second) per_second=$2; shift 2 ;;
        --standing) standing=$2; shift 2 ;;
        --build) build=$2; shift 2 ;;
        *) echo "memory soak: unknown option $1" >&2; exit 2 ;;
    esac
done
for value in "$seconds" "$clients" "$per_second" "$standing"; do
    [[ "$value" =~ ^[0-9]+$ ]] || { echo "memory soak: '$value' is not a whole number" >&2; exit 2; }
done
[ "$seconds" -ge 10 ] && [ "$clients" -ge 1 ] || { echo "memory soak: at least 10 seconds and 1 client" >&2; exit 2; }
build=$(cd "$build" && pwd)
for program in KelvoWorldServer KelvoClient; do
    [ -x "$build/$program" ] || { echo "memory soak: $build/$program is not built" >&2; exit 1; }
done
command -v python3 > /dev/null || { echo "memory soak: python3 is missing" >&2; exit 1; }

work=$(mktemp -d /tmp/kelvo-memory-soak-XXXXXX)
server_pid=
slot_pids=()
cleanup() {
    touch "$work/leave" 2> /dev/null || true
    for pid in "${slot_pids[@]}"; do kill "$pid" 2> /dev/null || true; done
    stop_server
    wait 2> /dev/null || true
    [ -n "${SOAK_KEEP:-}" ] && echo "memory soak: kept $work" || rm -rf "$work"
}
trap cleanup EXIT

# SOAK_PROBE, when set, is a command run at each figure with the server's pid, the figure's name and
# the work folder (e.g. a script that records /proc/PID/smaps or the heap's statistics).
probe() { [ -z "${SOAK_PROBE:-}" ] || $SOAK_PROBE "$server_pid" "$1" "$work" || true; }

rss_kb() { awk '/^VmRSS:/{print $2}' "/proc/$server_pid/status" 2> /dev/null || echo 0; }

# Waits until the server's output holds pattern at least count times.
wait_for() {
    local pattern=$1 limit=$2 count=${3:-1}
    local end=$((SECONDS + limit))
    until [ "$(grep -c -- "$pattern" "$work/server.out" 2> /dev/null || true)" -ge "$count" ]; do
        if [ $SECONDS -ge $end ]; then
            echo "memory soak: timed out waiting for '$pattern'" >&2
            tail -20 "$work/server.out" >&2 || true
            exit 1
        fi
        sleep 0.1
    done
}

# Runs lua in the package, then waits for its counts (SOAK_ANSWER) and sets answer to them.
asked=0
answer=
ask() {
    local lua=$1
    asked=$((asked + 1))
    echo "package run soak-pkg $lua Package.Log('SOAK-ANSWER-' .. $asked .. ' ' .. SOAK_ANSWER())" >&3
    wait_for "SOAK-ANSWER-$asked " 60
    answer=$(grep -- "SOAK-ANSWER-$asked " "$work/server.out" | tail -1 | sed -E "s/.*SOAK-ANSWER-$asked //")
}

# Waits (bounded) until the server holds no player.
wait_for_no_players() {
    local players
    for _ in $(seq 100); do
        ask ""
        read -r _ _ _ _ players <<< "$answer"
        [ "$players" -eq 0 ] && return 0
        sleep 0.2
    done
    echo "memory soak: $players players still held after the clients quit" >&2
}

# The package: a standing set of live props, and every tick a batch of props that lives about two
# seconds (a ring of batches, the oldest destroyed as a new one comes). SOAK_ON, set from the
# console, turns the churn on and off; every tick counts the players the server holds.
server="$work/server"
mkdir -p "$server/Packages/soak-pkg/Server"
printf '[package]\nname = "soak-pkg"\ntype = "script"\n' > "$server/Packages/soak-pkg/Package.toml"
cat > "$server/Packages/soak-pkg/Server/Index.lua" << LUA
SOAK_ON = false
SPAWNED = 0
PEAK_PLAYERS = 0
PLAYER_TICKS = 0
TICKS = 0
local per_tick = math.max(1, math.floor($per_second * 33 / 1000 + 0.5))
local lifetime = 60 -- ticks
local standing = {}
local ring = {}
local tick = 0

local function spawn(i)
    return Prop(Vector((i % 200) * 100, math.floor(i / 200) * 100, 100), Rotator(), "kelvo-world::SM_Cube")
end

function SOAK_START(count)
    for i = 1, count do standing[i] = spawn(i) end
    SPAWNED = SPAWNED + count
    SOAK_ON = true
end

function SOAK_STOP()
    SOAK_ON = false
    for _, batch in pairs(ring) do
        for _, prop in ipairs(batch) do prop:Destroy() end
    end
    for _, prop in ipairs(standing) do prop:Destroy() end
    ring, standing = {}, {}
end

function SOAK_ANSWER()
    return string.format("%d %d %d %d %d", SPAWNED, PEAK_PLAYERS, PLAYER_TICKS, TICKS, Player.GetCount())
end

Timer.SetInterval(function()
    local players = Player.GetCount()
    if players > PEAK_PLAYERS then PEAK_PLAYERS = players end
    if not SOAK_ON then return end
    TICKS = TICKS + 1
    PLAYER_TICKS = PLAYER_TICKS + players
    tick = tick % lifetime + 1
    for _, prop in ipairs(ring[tick] or {}) do prop:Destroy() end
    local batch = {}
    for i = 1, per_tick do batch[i] = spawn(tick * per_tick + i) end
    ring[tick] = batch
    SPAWNED = SPAWNED + per_tick
end, 33)
LUA
port=$(free_port)
# Every client comes from 127.0.0.1: the per-address caps (game and HTTP) are raised above the slot
# count, and the player slots leave the joining ones room (a quarter of them may be pending).
printf '[server]\n    log_level = 1\n    max_players = %d\n    max_connections_per_address = %d\n    max_http_connections_per_address = %d\n[world]\n    packages = ["soak-pkg"]\n' \
    $((clients * 4 + 16)) $((clients + 8)) $((clients * 2 + 16)) > "$server/Config.toml"

start_server "$build" "$server" "$port" "$work"
wait_for "Server successfully connected to Steam" 60
sleep 3
cold_kb=$(rss_kb)

# Warm-up: every slot joins once, at the same moment, and leaves. What the transport reserves on
# first use and keeps for the process's life (a send queue per network thread, a backlog per peer
# slot) is then part of the start the churn is compared with; the cold figure is printed beside it.
mkdir -p "$work/clients"
warm_pids=()
for slot in $(seq 1 "$clients"); do
    (sleep 4 | "$build/KelvoClient" --connect "127.0.0.1:$port" --name "warm$slot" --folder "$work/clients/$slot" \
        > "$work/clients/warm$slot.txt" 2>&1 || true) &
    warm_pids+=($!)
done
for pid in "${warm_pids[@]}"; do wait "$pid" 2> /dev/null || true; done
wait_for_no_players
sleep 8
start_kb=$(rss_kb)
probe start
warm_joins=$(cat "$work"/clients/warm*.txt 2> /dev/null | grep -c "Told the server this player is ready" || true)
echo "memory soak: server on 127.0.0.1:$port; $clients clients joining and leaving, $standing standing props," \
    "$per_second props/s living ~2 s, for $seconds s"

# Each client slot joins, stays 3 to 6 seconds (its standard input closes then, which makes it
# quit) and joins again, until it is told to leave.
for slot in $(seq 1 "$clients"); do
    (
        while [ ! -e "$work/leave" ]; do
            sleep $((3 + RANDOM % 4)) | "$build/KelvoClient" --connect "127.0.0.1:$port" --name "soak$slot" \
                --folder "$work/clients/$slot" >> "$work/clients/$slot.out" 2>&1 || true
        done
    ) &
    slot_pids+=($!)
done

echo "package run soak-pkg SOAK_START($standing)" >&3
began=$SECONDS
minute_kb=
peak_kb=$start_kb
late_peak_kb=0
: > "$work/rss.txt"
while [ $((SECONDS - began)) -lt "$seconds" ]; do
    now=$(rss_kb)
    echo "$((SECONDS - began)) $now" >> "$work/rss.txt"
    [ "$now" -gt "$peak_kb" ] && peak_kb=$now
    if [ $((SECONDS - began)) -ge 60 ]; then
        [ -z "$minute_kb" ] && { minute_kb=$now; probe minute; }
        [ "$now" -gt "$late_peak_kb" ] && late_peak_kb=$now
    fi
    sleep 0.5
done
ask "SOAK_STOP()"
read -r spawned peak_players player_ticks ticks _ <<< "$answer"
# The destroys, the collections after them and the heap's give-back settle.
sleep 15
churn_kb=$(rss_kb)
probe churn

touch "$work/leave"
for pid in "${slot_pids[@]}"; do wait "$pid" 2> /dev/null || true; done
slot_pids=()
wait_for_no_players
sleep 15
left_kb=$(rss_kb)
probe left

echo "package unload soak-pkg" >&3
wait_for "Package 'soak-pkg' unloaded" 60
sleep 15
unload_kb=$(rss_kb)
probe unload
for value in $churn_kb $left_kb $unload_kb; do [ "$value" -gt "$peak_kb" ] && peak_kb=$value; done

joins=$(cat "$work"/clients/*.out 2> /dev/null | grep -c "Told the server this player is ready" || true)
refusals=$(cat "$work"/clients/*.out "$work"/clients/warm*.txt 2> /dev/null | grep -E "Disconnected\..*reason [0-9]+" | grep -vc "reason 0:" || true)
slots_joined=0
for slot in $(seq 1 "$clients"); do
    grep -q "Told the server this player is ready" "$work/clients/$slot.out" 2> /dev/null && slots_joined=$((slots_joined + 1))
done
server_errors=$(grep -c "^\[[^]]*\] \[error\]" "$work/server.out" || true)

python3 - "$seconds" "$clients" "$standing" "$per_second" "$cold_kb" "$warm_joins" "$start_kb" "${minute_kb:-0}" "$peak_kb" "$late_peak_kb" \
    "$churn_kb" "$left_kb" "$unload_kb" "$spawned" "$peak_players" "$player_ticks" "$ticks" "$joins" "$refusals" \
    "$slots_joined" "$server_errors" "$work/rss.txt" << 'PY'
import sys
(seconds, clients, standing, per_second, cold, warm_joins, start, minute, peak, late_peak, churn, left, unload, spawned,
 peak_players, player_ticks, ticks, joins, refusals, slots_joined, server_errors) = (int(v) for v in sys.argv[1:22])
mb = lambda kb: kb / 1024
mean_players = player_ticks / ticks if ticks else 0.0
print(f"clients: {joins} joins, {refusals} refused or dropped, {slots_joined} of {clients} slots joined; "
      f"the server held {peak_players} players at once at most, {mean_players:.1f} on average "
      f"({spawned} props spawned, {standing} standing; {server_errors} server error lines)")
by_minute = {}
for line in open(sys.argv[22]):
    t, kb = (int(v) for v in line.split())
    by_minute[t // 60] = kb
if len(by_minute) > 1:
    print("server RSS at the end of each minute: " + ", ".join(f"{mb(kb):.1f}" for _, kb in sorted(by_minute.items())) + " MB")
print(f"server RSS: cold start {mb(cold):.1f} MB; start (after a warm-up of {warm_joins} joins at once) {mb(start):.1f} MB, after one minute "
      + (f"{mb(minute):.1f} MB" if minute else "(the churn ran under a minute)")
      + f", peak {mb(peak):.1f} MB, after the churn ({clients} clients still connected) {mb(churn):.1f} MB, "
      f"after the clients left {mb(left):.1f} MB, "
      f"after the unload {mb(unload):.1f} MB")

connected = refusals == 0 and slots_joined == clients and peak_players >= clients and warm_joins == clients
print(f"figure: soak clients connected at once ({clients} slots joining and leaving) | {peak_players} | {clients} clients | "
      f"{peak_players / clients:.2f} | = {clients}, none refused | {'met' if connected else 'NOT met'}")
why = None
if not connected:
    why = f"not measured (clients not really connected: {refusals} refused, {slots_joined} of {clients} slots joined, {peak_players} at once)"

def figure(what, measured, base, base_name, goal=1.10, missing=None):
    ratio = measured / base if base else float("inf")
    verdict = missing or why or ("met" if ratio <= goal else "NOT met")
    print(f"figure: server RSS {what} ({seconds} s soak, {clients} clients, {standing} standing props, {per_second} props/s) | "
          f"{mb(measured):.1f} MB | {base_name} {mb(base):.1f} MB | {ratio:.2f} | <= {goal:.2f} | {verdict}")

figure("peak after the first minute", late_peak or peak, minute or start, "after one minute",
       missing=None if minute and seconds >= 90 else "not measured (the churn ran under 90 s)")
figure("after the churn and every client left", left, start, "warm start")
figure("after the package unloaded", unload, start, "warm start")
print(f"(against the cold start {mb(cold):.1f} MB, before any client: after the clients left {left / cold:.2f}, "
      f"after the unload {unload / cold:.2f})")
PY
