#!/usr/bin/env bash
# Runs the whole test suite: installs what is missing, builds, runs CTest.
#
#   scripts/test.sh                 the suite on the normal build, then again on an
#                                   AddressSanitizer+UBSan build and a ThreadSanitizer build
#   scripts/test.sh --quick [args]  the normal build only; extra arguments go to ctest
#                                   (for example: scripts/test.sh --quick -L core)
#   scripts/test.sh --stress [args] the normal build's suite while 2 x nproc busy loops
#                                   keep every core it may use busy (they end with the
#                                   script, whatever happens); extra arguments go to ctest.
#                                   A loaded two-core machine: taskset -c 0,1 scripts/test.sh --stress
#
# The normal build is BUILD_DIR (default build; a relative name is taken from the
# project's top folder), the sanitizer builds are named after it: $BUILD_DIR-asan
# and $BUILD_DIR-tsan. The fuzzing run builds into build-fuzz/ (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

build="${BUILD_DIR:-build}"
# "out/" names its sanitizer builds out-asan and out-tsan, not out/-asan inside out.
while [ "$build" != "/" ] && [ "${build%/}" != "$build" ]; do
    build="${build%/}"
done

quick=0
stress=0
if [ "${1:-}" = "--quick" ]; then
    quick=1
    shift
elif [ "${1:-}" = "--stress" ]; then
    quick=1
    stress=1
    shift
fi

busy_pids=()
stop_busy_loops() {
    local pid
    for pid in "${busy_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${busy_pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    busy_pids=()
}
start_busy_loops() {  # 2 x the cores the script may use (taskset narrows both suite and loops)
    local n i
    n=$((2 * $(nproc)))
    trap stop_busy_loops EXIT
    trap 'exit 130' INT TERM HUP
    for ((i = 0; i < n; i++)); do
        # Each loop also ends by itself once this script is gone (even after a SIGKILL).
        bash -c "while kill -0 $$ 2>/dev/null; do :; done" &
        busy_pids+=("$!")
    done
    echo "== $n busy loops running"
}

run_suite() {  # <build dir> [ctest args...]
    local dir="$1"
    shift
    (cd "$dir" && ctest --output-on-failure -j "$(nproc)" "$@")
}

BUILD_DIR="$build" scripts/setup.sh
[ "$stress" -eq 1 ] && start_busy_loops
run_suite "$build" "$@"
[ "$quick" -eq 1 ] && exit 0

# Sanitizer runs: a finding ends the process that made it with a failure status.
export ASAN_OPTIONS="detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
BUILD_DIR="$build-asan" ENCODE_SANITIZE=address scripts/setup.sh
run_suite "$build-asan" "$@"
echo "== ThreadSanitizer"
BUILD_DIR="$build-tsan" ENCODE_SANITIZE=thread scripts/setup.sh
run_suite "$build-tsan" "$@"
echo "== Fuzzing: every fuzz target for 10 s (scripts/fuzz.sh)"
scripts/fuzz.sh 10
