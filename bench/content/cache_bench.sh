#!/usr/bin/env bash
# What the `.cache` files beside a pack's large files cost the real server: a start that finds every
# cache stale (each is written again), and a map change after every large file changed (each is
# hashed and its cache written again, on the main thread). A cache is a value the server computes
# again, so neither may cost a sync to disk per file.
#
# Baseline: the same work done by the build before caches were written without following links
# (commit b409fe2), whose writes were not synced: KELVO_EARLIER_BUILD names a build folder holding
# its KelvoWorldServer, else the server is built from that commit into <build>/bench-earlier (once;
# later runs reuse it). The two servers take turns, run by run, so a busy machine slows both alike.
# Goal: at most 1.25 times the baseline.
#
#   bench/content/cache_bench.sh [--build <folder>] [--runs N] [--files N]
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build="$source_dir/build"
runs=5
files=2000
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    *) echo "usage: cache_bench.sh [--build <folder>] [--runs N] [--files N]"; exit 2 ;;
  esac
done
build=$(cd "$build" && pwd)
earlier_commit=b409fe2

start_figure="server start, $files changed .cache files"
start_goal="start with $files changed caches, ratio <= 1.25"
relist_figure="map change, $files changed large files"
relist_goal="map change relisting $files changed files, ratio <= 1.25"
unmeasured() {
  echo "figure: $start_figure | - | - | - | $start_goal | not measured ($1)"
  echo "figure: $relist_figure | - | - | - | $relist_goal | not measured ($1)"
  exit 0
}
[ -x "$build/KelvoWorldServer" ] || unmeasured "build KelvoWorldServer first"
command -v python3 > /dev/null || unmeasured "python3 is not installed"

if [ -n "${KELVO_EARLIER_BUILD:-}" ]; then
  earlier=$(cd "$KELVO_EARLIER_BUILD" && pwd)
else
  earlier="$build/bench-earlier/build"
  if [ ! -x "$earlier/KelvoWorldServer" ]; then
    echo "building the server of $earlier_commit into $build/bench-earlier (once)"
    rm -rf "$build/bench-earlier/source"
    mkdir -p "$build/bench-earlier/source"
    git -C "$source_dir" archive "$earlier_commit" 2> /dev/null | tar -x -C "$build/bench-earlier/source" ||
      unmeasured "commit $earlier_commit is not in this checkout"
    (export CCACHE_BASEDIR="$build/bench-earlier/source" CCACHE_NOHASHDIR=1 &&
      cmake -S "$build/bench-earlier/source" -B "$earlier" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DKELVO_TESTS=OFF > /dev/null &&
      cmake --build "$earlier" --target KelvoWorldServer > "$build/bench-earlier/build.log" 2>&1) ||
      unmeasured "the server of $earlier_commit did not build: see $build/bench-earlier/build.log"
  fi
fi
[ -x "$earlier/KelvoWorldServer" ] || unmeasured "no KelvoWorldServer in $earlier"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$build" "$earlier" "$work" "$runs" "$files" "$start_figure" "$start_goal" "$relist_figure" \
  "$relist_goal" <<'PYTHON'
import os, socket, statistics, subprocess, sys, threading, time

build, earlier, work = sys.argv[1], sys.argv[2], sys.argv[3]
runs, files = int(sys.argv[4]), int(sys.argv[5])
start_figure, start_goal, relist_figure, relist_goal = sys.argv[6:10]
FILE_SIZE = 20 * 1024  # above the 16 KiB from which a file gets a .cache
WAIT = 120.0           # no start or map change of this size comes near it


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_server(folder):
    pack = os.path.join(folder, "Assets", "cache-pack")
    for i in range(files):
        sub = os.path.join(pack, "dir%02d" % (i % 20))
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, "file%05d.bin" % i), "wb") as out:
            out.write(os.urandom(FILE_SIZE))
    with open(os.path.join(pack, "Assets.toml"), "w") as out:
        out.write('[asset_pack]\nname = "cache-pack"\nauthor = "bench"\nunreal_folder = "CachePack"\n'
                  'version = "1.0.0"\nimage = ""\n[assets]\nmaps = {}\nstatic_meshes = {}\n'
                  'skeletal_meshes = {}\nsounds = {}\nanimations = {}\nparticles = {}\nmaterials = {}\n'
                  'others = {}\n')
    marks = os.path.join(folder, "Packages", "bench-marks")
    os.makedirs(os.path.join(marks, "Server"))
    with open(os.path.join(marks, "Package.toml"), "w") as out:
        out.write('[package]\nname = "bench-marks"\ntype = "script"\n')
    # The marks the timings end at: the start's "Start" event, and a console line read once the map
    # change that came before it has ended (the main loop takes it after the change).
    with open(os.path.join(marks, "Server", "Index.lua"), "w") as out:
        out.write('Server.Subscribe("Start", function() Package.Log("bench-mark started") end)\n'
                  'Server.Subscribe("Console", function(line) Package.Log("bench-mark " .. line) end)\n')
    with open(os.path.join(folder, "Config.toml"), "w") as out:
        out.write('[server]\n    log_level = 1\n[world]\n    map = "kelvo-world::BlankMap"\n'
                  '    packages = ["bench-marks"]\n    assets = ["cache-pack"]\n')


def large_files(folder):
    pack = os.path.join(folder, "Assets", "cache-pack")
    for i in range(files):
        yield os.path.join(pack, "dir%02d" % (i % 20), "file%05d.bin" % i)


def make_caches_stale(folder):
    for path in large_files(folder):
        with open(path + ".cache", "wb") as out:
            out.write(b"\0\0\0\0")


def change_large_files(folder):
    for path in large_files(folder):
        with open(path, "r+b") as out:
            out.write(os.urandom(16))


class Server:
    """The built server in folder, its console on a pipe, each line of its output timed."""

    def __init__(self, binary, folder):
        port = free_port()
        self.lines = []
        self.seen = threading.Condition()
        self.process = subprocess.Popen(
            [binary, "--port", str(port), "--query_port", str(port + 1), "--offline", "1"], cwd=folder,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.started = time.monotonic()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for raw in self.process.stdout:
            with self.seen:
                self.lines.append((time.monotonic(), raw.decode("utf-8", "replace")))
                self.seen.notify_all()
        with self.seen:
            self.lines.append((time.monotonic(), None))
            self.seen.notify_all()

    def wait_for(self, text, since=0):
        """The time of the first line from position since that holds text."""
        deadline = time.monotonic() + WAIT
        at = since
        with self.seen:
            while True:
                while at < len(self.lines):
                    when, line = self.lines[at]
                    if line is None:
                        raise RuntimeError("the server ended before '%s':\n%s" % (text, self.tail()))
                    if text in line:
                        return when, at
                    at += 1
                if not self.seen.wait(timeout=max(0.0, deadline - time.monotonic())):
                    raise RuntimeError("no '%s' within %d s:\n%s" % (text, WAIT, self.tail()))

    def tail(self):
        return "".join(line or "" for _, line in self.lines[-20:])

    def send(self, line):
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()

    def stop(self):
        try:
            self.send("stop")
            self.process.wait(timeout=WAIT)
        except Exception:
            self.process.kill()
            self.process.wait()


def check_listed(server):
    _, at = server.wait_for("Asset Pack 'cache-pack' loaded (")
    if "(%d files" % (files + 1) not in server.lines[at][1]:
        raise RuntimeError("the pack was not listed whole: " + server.lines[at][1])


def time_start(binary, folder):
    make_caches_stale(folder)
    server = Server(binary, folder)
    try:
        when, _ = server.wait_for("bench-mark started")
        check_listed(server)
        return when - server.started
    finally:
        server.stop()


def warm_up(binary, folder):
    """One start: Config.toml is completed, every cache made and the files read into memory."""
    server = Server(binary, folder)
    try:
        server.wait_for("bench-mark started")
        check_listed(server)
    finally:
        server.stop()


def time_map_change(server, folder, run):
    change_large_files(folder)
    since = len(server.lines)
    sent = time.monotonic()
    server.send("map kelvo-world::BlankMap")
    server.wait_for("Travelling to map", since)
    server.send("bench-end-%d" % run)
    when, _ = server.wait_for("bench-mark bench-end-%d" % run, since)
    server.wait_for("Asset Pack 'cache-pack' changed on disk: %d listed files" % files, since)
    return when - sent


def spread(values):
    values = sorted(values)
    return values[0], statistics.median(values), values[-1]


def figure(what, measured, baseline, goal):
    m = spread(measured)
    b = spread(baseline)
    ratio = m[1] / b[1] if b[1] > 0 else float("inf")
    print("figure: %s | median %.3f s (min %.3f, max %.3f) | the earlier build: median %.3f s (min %.3f, max %.3f) "
          "| %.2f | %s | %s" % (what, m[1], m[0], m[2], b[1], b[0], b[2], ratio, goal,
                               "met" if ratio <= 1.25 else "NOT met"), flush=True)


servers = {"ours": os.path.join(build, "KelvoWorldServer"), "earlier": os.path.join(earlier, "KelvoWorldServer")}
folders = {}
for name in servers:
    folders[name] = os.path.join(work, name)
    make_server(folders[name])
    warm_up(servers[name], folders[name])

starts = {name: [] for name in servers}
for _ in range(runs):
    for name in servers:
        starts[name].append(time_start(servers[name], folders[name]))

# Both servers stay up (idle) while they take turns at the map changes.
running = {name: Server(servers[name], folders[name]) for name in servers}
changes = {name: [] for name in servers}
try:
    for name in servers:
        running[name].wait_for("bench-mark started")
    for run in range(runs):
        for name in servers:
            changes[name].append(time_map_change(running[name], folders[name], run))
finally:
    for server in running.values():
        server.stop()

figure(start_figure, starts["ours"], starts["earlier"], start_goal)
figure(relist_figure, changes["ours"], changes["earlier"], relist_goal)
PYTHON
