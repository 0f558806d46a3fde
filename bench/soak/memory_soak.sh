#!/usr/bin/env bash
# Memory soak: does the server's memory come back after a busy stretch? A server process with a
# package that spawns and destroys props (1,000 a second by default) while headless clients keep
# joining and leaving (20 at a time by default), all over loopback. Prints the server's resident
# memory (RSS) before the churn, its peak, and after the churn stopped and every client left,
# then one "figure:" line with the goal "RSS after churn within 10% of RSS before".
#
#   bench/soak/memory_soak.sh [--seconds S] [--clients N] [--props-per-second P] [--build folder]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../server_process.sh"
build="$here/../../build"
seconds=${SOAK_SECONDS:-60}
clients=20
per_second=1000
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) seconds=$2; shift 2 ;;
        --clients) clients=$2; shift 2 ;;
        --props-per-second) per_second=$2; shift 2 ;;
        --build) build=$2; shift 2 ;;
        *) echo "memory soak: unknown option $1" >&2; exit 2 ;;
    esac
done
build=$(cd "$build" && pwd)
for program in KelvoWorldServer KelvoClient; do
    [ -x "$build/$program" ] || { echo "memory soak: $build/$program is not built" >&2; exit 1; }
done
command -v python3 > /dev/null || { echo "memory soak: python3 is missing" >&2; exit 1; }

work=$(mktemp -d /tmp/kelvo-memory-soak-XXXXXX)
server_pid=
slot_pids=()
cleanup() {
    for pid in "${slot_pids[@]}"; do kill "$pid" 2> /dev/null || true; done
    if [ -n "$server_pid" ]; then
        echo stop >&3 2> /dev/null || true
        exec 3>&- || true
        for _ in $(seq 100); do kill -0 "$server_pid" 2> /dev/null || break; sleep 0.1; done
        kill "$server_pid" 2> /dev/null || true
    fi
    wait 2> /dev/null || true
    [ -n "${SOAK_KEEP:-}" ] && echo "memory soak: kept $work" || rm -rf "$work"
}
trap cleanup EXIT

rss_kb() { awk '/^VmRSS:/{print $2}' "/proc/$server_pid/status" 2> /dev/null || echo 0; }

wait_for() {
    local file=$1 pattern=$2 limit=$3
    local end=$((SECONDS + limit))
    until grep -q -- "$pattern" "$file" 2> /dev/null; do
        if [ $SECONDS -ge $end ]; then
            echo "memory soak: timed out waiting for '$pattern'" >&2
            tail -20 "$file" >&2 || true
            return 1
        fi
        sleep 0.1
    done
}

# The churn: every tick the props of the last tick are destroyed and new ones spawned, while
# SOAK_ON is true; the console turns it on and off.
server="$work/server"
mkdir -p "$server/Packages/soak-pkg/Server"
printf '[package]\nname = "soak-pkg"\ntype = "script"\n' > "$server/Packages/soak-pkg/Package.toml"
cat > "$server/Packages/soak-pkg/Server/Index.lua" << LUA
SOAK_ON = false
SPAWNED = 0
local per_tick = math.max(1, math.floor($per_second * 33 / 1000 + 0.5))
local live = {}
Timer.SetInterval(function()
    for _, prop in ipairs(live) do prop:Destroy() end
    live = {}
    if not SOAK_ON then return end
    for i = 1, per_tick do
        live[i] = Prop(Vector(i * 100, 0, 100), Rotator(), "kelvo-world::SM_Cube")
    end
    SPAWNED = SPAWNED + per_tick
end, 33)
LUA
port=$(free_port)
printf '[server]\n    log_level = 1\n    max_players = %d\n[world]\n    packages = ["soak-pkg"]\n' $((clients + 8)) \
    > "$server/Config.toml"

start_server "$build" "$server" "$port" "$work"
wait_for "$work/server.out" "Server successfully connected to Steam" 60
sleep 3
before=$(rss_kb)
echo "memory soak: server on 127.0.0.1:$port; $clients clients joining and leaving, $per_second props/s for $seconds s"

# Each client slot joins, stays 2 to 4 seconds (its standard input closes then, which makes it
# quit) and joins again, until the churn ends.
mkdir -p "$work/clients"
for slot in $(seq 1 "$clients"); do
    (
        end=$((SECONDS + seconds))
        while [ $SECONDS -lt $end ]; do
            sleep $((2 + RANDOM % 3)) | "$build/KelvoClient" --connect "127.0.0.1:$port" --name "soak$slot" \
                --folder "$work/clients/$slot" >> "$work/clients/$slot.out" 2>&1 || true
        done
    ) &
    slot_pids+=($!)
done

echo "package run soak-pkg SOAK_ON = true" >&3
peak=$before
end=$((SECONDS + seconds))
while [ $SECONDS -lt $end ]; do
    now=$(rss_kb)
    [ "$now" -gt "$peak" ] && peak=$now
    sleep 0.5
done
echo "package run soak-pkg SOAK_ON = false Package.Log('SOAK-SPAWNED ' .. SPAWNED)" >&3
for pid in "${slot_pids[@]}"; do wait "$pid" 2> /dev/null || true; done
slot_pids=()
wait_for "$work/server.out" "SOAK-SPAWNED" 30
joins=$(cat "$work"/clients/*.out 2> /dev/null | grep -c "the server was told" || true)
spawned=$(awk '/SOAK-SPAWNED/{print $NF}' "$work/server.out" | tail -1)
# The clients' leaving and the last collections settle.
sleep 5
after=$(rss_kb)
now=$(rss_kb)
[ "$now" -gt "$peak" ] && peak=$now

python3 - "$before" "$peak" "$after" "$seconds" "$spawned" "$joins" "$clients" << 'PY'
import sys
before, peak, after = (int(v) / 1024 for v in sys.argv[1:4])
seconds, spawned, joins, clients = sys.argv[4], sys.argv[5], sys.argv[6], sys.argv[7]
print(f"server RSS before churn {before:.1f} MB, peak {peak:.1f} MB, after churn {after:.1f} MB "
      f"({spawned} props spawned and destroyed, {joins} joins in {seconds} s)")
ratio = after / before if before else float("inf")
met = "met" if ratio <= 1.10 else "NOT met"
print(f"figure: server RSS after a {seconds} s churn ({clients} clients joining and leaving, props spawned and "
      f"destroyed) | {after:.1f} MB | before {before:.1f} MB | {ratio:.2f} | <= 1.10 | {met}")
PY
