#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, AddressSanitizer + UBSan) into
# build-fuzz/ and runs each for SECONDS (default 60), up to FUZZ_JOBS (default 4)
# targets at a time. Each target starts from its seed corpus fuzz/corpus/<target>/
# (kept in the tree; what it finds on the way goes to build-fuzz/corpus/<target>/).
#
#   scripts/fuzz.sh [SECONDS]
#   FUZZ_TARGETS="console_fuzz cmdline_fuzz" scripts/fuzz.sh 600    only these targets
#
# Ends with one summary line (targets, executions, findings); exits non-zero on
# any finding. A finding's input is in build-fuzz/findings/, its log in
# build-fuzz/logs/<target>.log; replay it with build-fuzz/fuzz/<target> <file>.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
jobs="${FUZZ_JOBS:-4}"
case "$seconds" in ''|*[!0-9]*) echo "usage: scripts/fuzz.sh [SECONDS]" >&2; exit 2 ;; esac

packages=(clang libclang-rt-14-dev cmake make pkg-config googletest libgtest-dev libgmock-dev
          libavcodec-dev libavutil-dev libavformat-dev)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "fuzz: installing ${missing[*]}"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

build=build-fuzz
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
        -DCMAKE_CXX_COMPILER=clang++ -DENCODE_SANITIZE=address -DENCODE_FUZZ=ON -DENCODE_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j "${FUZZ_BUILD_JOBS:-$(nproc)}" --target fuzz_all

targets=()
for src in fuzz/*_fuzz.cpp; do
    t="$(basename "$src" .cpp)"
    case " ${FUZZ_TARGETS:-$t} " in *" $t "*) targets+=("$t") ;; esac
done
if [ ${#targets[@]} -eq 0 ]; then
    echo "fuzz: no target named in FUZZ_TARGETS" >&2
    exit 2
fi

# The targets' files (board folders) live on a memory file system when there is one.
tmp_root=/dev/shm
[ -d "$tmp_root" ] && [ -w "$tmp_root" ] || tmp_root="$PWD/$build"
work="$(mktemp -d "$tmp_root/encode-fuzz.XXXXXX")"
trap 'rm -rf "$work"' EXIT

mkdir -p "$build/logs" "$build/findings"
for t in "${targets[@]}"; do
    rm -f "$build/logs/$t.log" "$build/logs/$t.rc" "$build/findings/$t-"*
done
# A small quarantine: the parsers allocate a stdio buffer or two per input, and
# fresh pages for each would cost more than the parsing.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:quarantine_size_mb=16"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

run_target() {  # <target>
    local t="$1"
    mkdir -p "$build/corpus/$t" "fuzz/corpus/$t"
    local rc=0
    TMPDIR="$work" timeout --kill-after=30 $((seconds + 120)) \
        "$build/fuzz/$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -close_fd_mask=3 \
        -print_final_stats=1 -artifact_prefix="$PWD/$build/findings/$t-" \
        "$PWD/$build/corpus/$t" "$PWD/fuzz/corpus/$t" >"$build/logs/$t.log" 2>&1 || rc=$?
    echo "$rc" >"$build/logs/$t.rc"
}

running=0
for t in "${targets[@]}"; do
    run_target "$t" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n || true
        running=$((running - 1))
    fi
done
wait || true

total_execs=0
findings=0
for t in "${targets[@]}"; do
    execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$t.log" | tail -1)"
    execs="${execs:-0}"
    rc="$(cat "$build/logs/$t.rc")"
    found="$(find "$build/findings" -name "$t-*" | wc -l)"
    status=ok
    if [ "$rc" -ne 0 ] || [ "$found" -gt 0 ]; then
        status="FINDING (status $rc, see $build/logs/$t.log)"
        findings=$((findings + (found > 0 ? found : 1)))
    fi
    printf 'fuzz: %-20s %12s executions  %s\n' "$t" "$execs" "$status"
    total_execs=$((total_execs + execs))
done
echo "fuzz: ${#targets[@]} targets, $total_execs executions, $findings findings (${seconds} s each)"
[ "$findings" -eq 0 ]
