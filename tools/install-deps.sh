#!/usr/bin/env bash
# Installs the Debian packages the build needs: with "run", only what building and running the
# programs needs; without an argument, also what the tests, benchmarks and fuzzers need.
# Idempotent: installs only what is missing, and refreshes the package lists once before that.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git
  liblua5.4-dev libtoml11-dev nlohmann-json3-dev libcpp-httplib-dev libssl-dev zlib1g-dev
  libzip-dev libbz2-dev liblzma-dev libzstd-dev libenet-dev
)
case "${1:-all}" in
  run) ;;
  all)
    PACKAGES+=(
      libgtest-dev libgmock-dev libbenchmark-dev curl python3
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

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing missing packages: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
