#!/usr/bin/env bash
# Memory of concurrent downloads of one package file: a server process whose package holds a
# 100 MB Shared/ file (kept in memory once, as the package listed it) serves it over "/file" to
# eight readers at once, each held to a slow pace so that all eight are in flight together. The
# server's resident memory (RSS) is sampled while they read; every reader must get the whole file.
# Prints one "figure:" line: the RSS the eight readers add on top of the idle server (which
# already holds the one copy), in copies of the file (a body copied per reader adds about eight);
# a reader that did not get the whole file makes it "NOT met" whatever the memory.
#
#   bench/content/package_readers.sh [--build folder] [--readers N] [--megabytes M]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../server_process.sh"
build="$here/../../build"
readers=8
megabytes=100
while [ $# -gt 0 ]; do
    case "$1" in
        --build) build=$2; shift 2 ;;
        --readers) readers=$2; shift 2 ;;
        --megabytes) megabytes=$2; shift 2 ;;
        *) echo "package readers: unknown option $1" >&2; exit 2 ;;
    esac
done
for value in "$readers" "$megabytes"; do
    [[ "$value" =~ ^[0-9]+$ ]] && [ "$value" -ge 1 ] || { echo "package readers: '$value' is not a count" >&2; exit 2; }
done
build=$(cd "$build" && pwd)
what="server RSS added by $readers readers of a $megabytes MB package file"
goal="<= 0.5 copy"
for tool in curl python3; do
    command -v "$tool" > /dev/null || { echo "figure: $what | - | - | - | $goal | not measured ($tool is missing)"; exit 0; }
done
[ -x "$build/KelvoWorldServer" ] || { echo "package readers: $build/KelvoWorldServer is not built" >&2; exit 1; }

work=$(mktemp -d /tmp/kelvo-package-readers-XXXXXX)
server_pid=
reader_pids=()
cleanup() {
    for pid in "${reader_pids[@]}"; do kill "$pid" 2> /dev/null || true; done
    stop_server
    wait 2> /dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

size=$((megabytes * 1000000))
folder="$work/server"
mkdir -p "$folder/Packages/big-pkg/Shared"
printf '[package]\nname = "big-pkg"\ntype = "script"\n' > "$folder/Packages/big-pkg/Package.toml"
head -c "$size" /dev/urandom > "$folder/Packages/big-pkg/Shared/big.bin"
# The readers share one address: the per-address cap must let all of them in.
printf '[server]\n    max_http_connections_per_address = %d\n[world]\n    packages = ["big-pkg"]\n' \
    $((readers + 8)) > "$folder/Config.toml"

port=$(free_port)
start_server "$build" "$folder" "$port" "$work"
for _ in $(seq 300); do
    grep -q "Server successfully connected to Steam" "$work/server.out" 2> /dev/null && break
    kill -0 "$server_pid" 2> /dev/null || break
    sleep 0.1
done
grep -q "Server successfully connected to Steam" "$work/server.out" || { echo "package readers: the server did not start" >&2; tail -20 "$work/server.out" >&2; exit 1; }

rss_kb() { awk '/^VmRSS:/{print $2}' "/proc/$server_pid/status" 2> /dev/null || echo 0; }
url="http://127.0.0.1:$port/file?path=big-pkg%5CShared%5Cbig.bin&type=2"
# The requirements are built before the idle figure is taken, as a joining client has them built.
curl -s -o /dev/null "http://127.0.0.1:$port/requirements"
sleep 1
idle_kb=$(rss_kb)

# Each reader takes about four seconds, so all of them are in flight at once.
rate=$((size / 4))
for i in $(seq "$readers"); do
    curl -s -o /dev/null --limit-rate "$rate" -w '%{http_code} %{size_download}\n' "$url" > "$work/reader-$i.txt" &
    reader_pids+=($!)
done
peak_kb=$idle_kb
while :; do
    running=0
    for pid in "${reader_pids[@]}"; do kill -0 "$pid" 2> /dev/null && running=1; done
    now=$(rss_kb)
    [ "$now" -gt "$peak_kb" ] && peak_kb=$now
    [ "$running" -eq 1 ] || break
    sleep 0.1
done
wait "${reader_pids[@]}" || true
reader_pids=()

# A reader that did not get the whole file fails the figure whatever the memory: a cut body is no
# download.
cut=0
for i in $(seq "$readers"); do
    got=$(cat "$work/reader-$i.txt")
    if [ "$got" != "200 $size" ]; then
        echo "reader $i got '$got', not the whole file ($size bytes)"
        cut=$((cut + 1))
    fi
done
python3 - "$what" "$idle_kb" "$peak_kb" "$size" "$goal" "$cut" << 'PY'
import sys
what, idle_kb, peak_kb, size, goal, cut = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], int(sys.argv[6])
added = (peak_kb - idle_kb) * 1024
copies = added / size
print(f"idle RSS {idle_kb / 1024:.1f} MiB, peak with readers {peak_kb / 1024:.1f} MiB, readers cut short: {cut}")
verdict = "met" if copies <= 0.5 and cut == 0 else "NOT met"
print(f"figure: {what} | {added / 1e6:.1f} MB | one copy: {size / 1e6:.0f} MB | {copies:.2f} copies | {goal}, no reader cut | {verdict}")
PY
