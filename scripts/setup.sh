#!/usr/bin/env bash
# Installs what is missing (Debian 12 packages), configures and builds.
# Idempotent: quick when everything is there and up to date.
#   scripts/setup.sh              builds every target (the encoder, tests, benchmarks)
#   scripts/setup.sh TARGET...    builds only these targets and what they need
#   scripts/setup.sh --quiet ...  prints nothing, unless it fails: then all it printed, on stderr
#   BUILD_DIR (default build), ENCODE_SANITIZE (address|thread), BUILD_TYPE
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = --quiet ]; then
    shift
    log="$(mktemp)"
    trap 'rm -f "$log"' EXIT
    scripts/setup.sh "$@" >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
    exit 0
fi

packages=(cmake g++ make ninja-build pkg-config googletest libgtest-dev libgmock-dev libbenchmark-dev
          libavcodec-dev libavutil-dev libavformat-dev ffmpeg python3)
# One query for all of them: what is installed, one name a line.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null |
            awk '$2 == "install" && $3 == "ok" && $4 == "installed" { print $1 }') || true
missing=()
for p in "${packages[@]}"; do
    grep -qxF "$p" <<<"$installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

build="${BUILD_DIR:-build}"
args=(-S . -B "$build" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}")
# A new build directory uses Ninja (unless CMAKE_GENERATOR names another): with nothing
# to do it answers in a fraction of a second, where make's recursion takes seconds.
# A directory that exists keeps the generator it was made with.
[ -n "${CMAKE_GENERATOR:-}" ] || [ -f "$build/CMakeCache.txt" ] || args+=(-G Ninja)
[ -n "${ENCODE_SANITIZE:-}" ] && args+=(-DENCODE_SANITIZE="$ENCODE_SANITIZE")
if [ ! -f "$build/CMakeCache.txt" ] || [ -n "${ENCODE_SANITIZE:-}" ]; then
    cmake "${args[@]}" >/dev/null
fi
targets=()
[ $# -gt 0 ] && targets=(--target "$@")
cmake --build "$build" -j "$(nproc)" "${targets[@]}"
