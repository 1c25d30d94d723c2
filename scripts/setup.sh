#!/usr/bin/env bash
# Installs what is missing (Debian 12 packages), configures and builds.
# Idempotent: quick when everything is there and up to date.
#   BUILD_DIR (default build), ENCODE_SANITIZE (address|thread), BUILD_TYPE
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ make pkg-config googletest libgtest-dev libgmock-dev libbenchmark-dev
          libavcodec-dev libavutil-dev libavformat-dev ffmpeg python3)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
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
[ -n "${ENCODE_SANITIZE:-}" ] && args+=(-DENCODE_SANITIZE="$ENCODE_SANITIZE")
if [ ! -f "$build/CMakeCache.txt" ] || [ -n "${ENCODE_SANITIZE:-}" ]; then
    cmake "${args[@]}" >/dev/null
fi
cmake --build "$build" -j "$(nproc)"
