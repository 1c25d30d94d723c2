#!/usr/bin/env bash
# Runs the whole test suite: installs what is missing, builds, runs CTest.
#
#   scripts/test.sh                 the suite on the normal build, then again on an
#                                   AddressSanitizer+UBSan build and a ThreadSanitizer build
#   scripts/test.sh --quick [args]  the normal build only; extra arguments go to ctest
#                                   (for example: scripts/test.sh --quick -L core)
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
if [ "${1:-}" = "--quick" ]; then
    quick=1
    shift
fi

run_suite() {  # <build dir> [ctest args...]
    local dir="$1"
    shift
    (cd "$dir" && ctest --output-on-failure -j "$(nproc)" "$@")
}

BUILD_DIR=build scripts/setup.sh
run_suite build "$@"
[ "$quick" -eq 1 ] && exit 0

# Sanitizer runs: a finding ends the process that made it with a failure status.
export ASAN_OPTIONS="detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
BUILD_DIR=build-asan ENCODE_SANITIZE=address scripts/setup.sh
run_suite build-asan "$@"
echo "== ThreadSanitizer"
BUILD_DIR=build-tsan ENCODE_SANITIZE=thread scripts/setup.sh
run_suite build-tsan "$@"
echo "== Fuzzing: every fuzz target for 10 s (scripts/fuzz.sh)"
scripts/fuzz.sh 10
