#!/usr/bin/env bash
# The soak: runs `encode -v -a` with the field split and captions on a simulated
# board for MINUTES of board time, checks its stream as it goes, samples its RSS
# and open descriptors every board minute, and ends with one summary line
# ("soak summary: ..."); exits non-zero on any error.
#
#   scripts/soak.sh [--awake] [--pattern NAME] MINUTES [TIME_SCALE]     (time scale 1 by default: real time)
#
# --awake runs a busy loop at the idle policy (SCHED_IDLE) on each CPU the soak
# may use, as real-time measurement tools do: no CPU ever halts, so a virtual
# machine's host never wakes one late for a timer. It takes only time nothing
# else wants. `taskset -c LIST scripts/soak.sh ...` narrows the CPUs of the
# encoder, the busy loops and the CPU stall probe alike. --pattern puts that
# picture pattern on the board (board.conf "pattern", default bars): `detail`
# makes the encoder work as on real pictures.
#
# The encoder runs in network and IPC namespaces of its own, so that its UDP port
# and caption queue meet nobody else's (as root its threads run real-time; other
# users get a user namespace as well, and the threads run at normal priority).
#
# The encoder and the CPU stall probe come from the build directory (BUILD_DIR,
# default build); the targets missing there are built first (quietly, with one
# line that says so; the build's output is shown when it fails). ENCODE names
# another encoder, CPU_STALL_PROBE another probe.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac
usage() {
    echo "usage: scripts/soak.sh [--awake] [--pattern bars|still_bars|black|flash|detail] MINUTES [TIME_SCALE]" >&2
    exit 2
}
args=("$@")
while [ $# -gt 0 ]; do
    case "$1" in
    --awake) shift ;;
    --pattern) [ $# -ge 2 ] || usage; shift 2 ;;
    *) break ;;
    esac
done
[ $# -ge 1 ] && [ $# -le 2 ] || usage
export ENCODE="${ENCODE:-$build/encode}"
export CPU_STALL_PROBE="${CPU_STALL_PROBE:-$build/tests/tools/cpu_stall_probe}"
targets=()
# A program missing from the build directory is built; one named elsewhere must be there.
wants() {
    [ -x "$1" ] && return 0
    [ "$1" = "$build/$2" ] || { echo "soak.sh: no program at $1" >&2; exit 1; }
    targets+=("$(basename "$2")")
}
wants "$ENCODE" encode
wants "$CPU_STALL_PROBE" tests/tools/cpu_stall_probe
if [ ${#targets[@]} -gt 0 ]; then
    echo "soak.sh: building ${targets[*]} into $build" >&2
    if ! BUILD_DIR="$build" scripts/setup.sh --quiet "${targets[@]}"; then
        echo "soak.sh: the build failed" >&2
        exit 1
    fi
fi
export PYTHONDONTWRITEBYTECODE=1
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(--map-root-user)
exec unshare "${as_root[@]}" --net --ipc -- nice -n -10 python3 tests/tools/soak.py "${args[@]}"
