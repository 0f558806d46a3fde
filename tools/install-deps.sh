#!/usr/bin/env bash
# Installs the Debian packages the build needs: with "run", only what building and running the
# programs needs; without an argument, also what the tests, benchmarks and fuzzers need.
# Idempotent: installs only what is missing, and refreshes the package lists once before that.
# Without an argument it also unpacks Debian's source of the installed Lua 5.4 into
# /usr/local/src/kelvo-world/, which the fuzzing build compiles with its coverage instrumentation.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git
  liblua5.4-dev libtoml11-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev zlib1g-dev
  libzip-dev libbz2-dev liblzma-dev libzstd-dev libenet-dev
)
case "${1:-all}" in
  run) ;;
  all)
    PACKAGES+=(
      libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev curl python3
      clang-14 libclang-rt-14-dev libfuzzer-14-dev wrk nginx-light
    ) ;;
  *) echo "usage: $0 [run]" >&2; exit 2 ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing missing packages: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
[ "${1:-all}" = all ] || exit 0

# Debian's source package of the installed Lua, with Debian's patches applied, unpacked once per
# version as /usr/local/src/kelvo-world/lua5.4-<version> and named by the link lua5.4 beside it.
# Built with the fuzzing flags it lets libFuzzer see which paths of the interpreter a script took,
# so the fuzz targets of parsers written in Lua get coverage; Debian's own library carries none.
# The system's package sources are read as source indexes in a private apt state (nothing of the
# system's apt setup changes). When it cannot be had, the fuzzing build links Debian's library and
# says so.
lua_src_root=/usr/local/src/kelvo-world
lua_version="$(dpkg-query -W -f='${source:Version}' liblua5.4-dev)"
lua_dir="$lua_src_root/lua5.4-$lua_version"
if [ ! -f "$lua_dir/src/lapi.c" ]; then
  echo "Fetching Debian's source of lua5.4 $lua_version (the fuzzing build instruments it)"
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/parts" "$work/lists/partial" "$work/cache" "$work/out"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && sed 's/^Types:.*/Types: deb-src/' "$f" >"$work/parts/$(basename "$f")"
  done
  : >"$work/sources.list"
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && sed -n 's/^deb \(.*\)/deb-src \1/p' "$f" >>"$work/sources.list"
  done
  apt_private=(-o Dir::Etc::SourceList="$work/sources.list" -o Dir::Etc::SourceParts="$work/parts"
               -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache" -o APT::Sandbox::User=root)
  if apt-get "${apt_private[@]}" update -qq >"$work/apt.log" 2>&1 &&
     (cd "$work/out" && apt-get "${apt_private[@]}" source -qq --download-only "lua5.4=$lua_version") \
       >>"$work/apt.log" 2>&1 &&
     dpkg-source --no-check -x "$work/out"/lua5.4_*.dsc "$work/out/lua" >>"$work/apt.log" 2>&1; then
    $SUDO mkdir -p "$lua_src_root"
    $SUDO rm -rf "$lua_dir"
    $SUDO cp -r "$work/out/lua" "$lua_dir"
    echo "Debian's lua5.4 source is in $lua_dir"
  else
    echo "WARNING: Debian's source of lua5.4 $lua_version could not be fetched; the fuzz targets" \
         "will link Debian's uninstrumented Lua. apt said:"
    tail -5 "$work/apt.log"
  fi
fi
if [ -f "$lua_dir/src/lapi.c" ] && [ "$(readlink "$lua_src_root/lua5.4" 2>/dev/null)" != "$lua_dir" ]; then
  $SUDO ln -sfn "$lua_dir" "$lua_src_root/lua5.4"
fi
