#!/usr/bin/env bash
# Join time of one headless client against a server with a 50 MiB asset pack and 200 small package
# files: cold (empty client folder) and warm (everything current), next to curl fetching the same
# files over the server's "/file" route. What a cold join takes beyond curl is the small files'
# batches (at most 8 in flight, the next batch once all arrived, each a round trip through the
# server's tick: TICK_RATE=<ms> sets it) and the one-at-a-time order of the transfer.
# Run on demand: bench/client/join_bench.sh <build folder>
set -euo pipefail

build=$(cd "${1:?usage: join_bench.sh <build folder>}" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
source "$source_dir/bench/server_process.sh"
for tool in curl python3; do
  command -v "$tool" > /dev/null || { echo "$tool is not installed"; exit 1; }
done
[ -x "$build/KelvoWorldServer" ] && [ -x "$build/KelvoClient" ] || { echo "build KelvoWorldServer and KelvoClient first"; exit 1; }

work=$(mktemp -d)
server_pid=""
client_pid=""
cleanup() {
  [ -n "$client_pid" ] && kill "$client_pid" 2> /dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2> /dev/null || true
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

server="$work/server"
mkdir -p "$server/Assets/bench-pack" "$server/Packages/bench-pkg/Client" "$server/Packages/bench-pkg/Shared"
cp "$source_dir/tests/fixtures/assets/desert-pack/Assets.toml" "$server/Assets/bench-pack/"
head -c $((50 * 1024 * 1024)) /dev/urandom > "$server/Assets/bench-pack/big.bin"
printf '[package]\nname = "bench-pkg"\ntype = "script"\n' > "$server/Packages/bench-pkg/Package.toml"
echo "Package.Log('bench client loaded')" > "$server/Packages/bench-pkg/Client/Index.lua"
for i in $(seq -f '%03g' 0 199); do head -c 2048 /dev/urandom > "$server/Packages/bench-pkg/Shared/f$i.bin"; done
port=$(free_port)
printf '[server]\n    log_level = 1\n    tick_rate = %s\n[world]\n    map = "kelvo-world::BlankMap"\n    packages = ["bench-pkg"]\n    assets = ["bench-pack"]\n' "${TICK_RATE:-33}" \
  > "$server/Config.toml"

start_server "$build" "$server" "$port" "$work"
for _ in $(seq 1 300); do grep -q "Server has connected to Steam" "$work/server.out" && break; sleep 0.1; done

now() { date +%s.%N; }
# One join: seconds from start until the client reports that it has loaded.
join() {
  local out="$work/client-$1.out"
  mkfifo "$work/client-$1.in"
  "$build/KelvoClient" --connect "127.0.0.1:$port" --folder "$work/client" < "$work/client-$1.in" > "$out" 2>&1 &
  client_pid=$!
  exec 4> "$work/client-$1.in"
  local start; start=$(now)
  for _ in $(seq 1 6000); do grep -q "the server was told" "$out" && break; sleep 0.01; done
  local end; end=$(now)
  grep -q "the server was told" "$out" || { echo "the $1 join did not finish:"; tail -20 "$out"; exit 1; }
  echo quit >&4
  exec 4>&-
  wait "$client_pid" || true
  client_pid=""
  python3 -c "print(f'{$end - $start:.3f}')"
}

cold=$(join cold)
warm=$(join warm)

urls=("http://127.0.0.1:$port/file?path=bench-pack%5Cbig.bin&type=1")
for i in $(seq -f '%03g' 0 199); do urls+=("http://127.0.0.1:$port/file?path=bench-pkg%5CShared%5Cf$i.bin&type=2"); done
mkdir -p "$work/curl"
start=$(now)
(cd "$work/curl" && curl -s -f --remote-name-all "${urls[@]}")
end=$(now)
curl_time=$(python3 -c "print(f'{$end - $start:.3f}')")

echo "cold join (50 MiB pack + 200 small files): ${cold} s"
echo "warm join (nothing to fetch):               ${warm} s"
echo "curl, the same files over /file:           ${curl_time} s"
