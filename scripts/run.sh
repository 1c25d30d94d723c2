#!/usr/bin/env bash
# Runs the encoder on the simulated board (installs what is missing and builds first).
# The board folder is board/ in the build directory unless SIMBOARD names another.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
export SIMBOARD="${SIMBOARD:-$PWD/build/board}"
mkdir -p "$SIMBOARD/qel" "$SIMBOARD/etc/network" "$SIMBOARD/tmp"
exec build/encode -v demo.264 "$@"
