#!/usr/bin/env bash
# Runs the whole test suite: installs what is missing, builds, runs CTest.
# Extra arguments go to ctest (for example: -L core).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cd "${BUILD_DIR:-build}"
ctest --output-on-failure -j "$(nproc)" "$@"
