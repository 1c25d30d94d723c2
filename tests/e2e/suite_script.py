"""scripts/test.sh, scripts/soak.sh and scripts/setup.sh: the builds they make,
for the build directory they are given (BUILD_DIR), and where test.sh runs the
suite in each of its modes. Each script runs from a copy of the scripts folder
whose other scripts only note how they were called, with stand-ins on PATH for
ctest, unshare and cmake: nothing is built, tested or soaked."""
import os
import shutil
import subprocess
import tempfile
import unittest

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../scripts")
TEST_SH = os.path.join(SCRIPTS, "test.sh")
SOAK_SH = os.path.join(SCRIPTS, "soak.sh")
SETUP_SH = os.path.join(SCRIPTS, "setup.sh")

SETUP_STUB = """#!/usr/bin/env bash
mkdir -p "$BUILD_DIR"
echo "setup $BUILD_DIR ${ENCODE_SANITIZE:-normal}" >> "$CALLS"
"""
FUZZ_STUB = """#!/usr/bin/env bash
echo "fuzz $*" >> "$CALLS"
"""
CTEST_STUB = """#!/usr/bin/env bash
echo "ctest $PWD $*" >> "$CALLS"
"""


class ScriptCopy:
    """A project folder in a temporary folder of the test: the scripts named (a
    real one's path, or a stand-in's text), and stand-ins on PATH that note
    their calls in the file CALLS."""

    def __init__(self, test, scripts, commands):
        self.top = tempfile.mkdtemp(prefix="scripts-")
        test.addCleanup(shutil.rmtree, self.top, ignore_errors=True)
        self.root = os.path.join(self.top, "project")
        os.makedirs(os.path.join(self.root, "scripts"))
        bin_dir = os.path.join(self.top, "bin")
        os.makedirs(bin_dir)
        files = [(os.path.join(self.root, "scripts", name), text) for name, text in scripts.items()]
        files += [(os.path.join(bin_dir, name), text) for name, text in commands.items()]
        for path, text in files:
            if os.path.isabs(text):
                shutil.copy(text, path)
            else:
                with open(path, "w") as f:
                    f.write(text)
            os.chmod(path, 0o755)
        self.calls = os.path.join(self.top, "calls")
        self.env = dict(os.environ, CALLS=self.calls, PATH=bin_dir + os.pathsep + os.environ["PATH"])
        for name in ("BUILD_DIR", "ENCODE_SANITIZE", "ENCODE", "CPU_STALL_PROBE"):
            self.env.pop(name, None)

    def run(self, script, args, env=None):
        """Runs the copy of a script from another folder: (status, stdout, stderr,
        the calls noted, one a line)."""
        if os.path.exists(self.calls):
            os.remove(self.calls)
        # On one CPU: test.sh --stress then starts two busy loops, not two for every CPU.
        one_cpu = ["taskset", "-c", str(min(os.sched_getaffinity(0)))]
        p = subprocess.run([*one_cpu, "bash", os.path.join(self.root, "scripts", script), *args],
                           env=dict(self.env, **(env or {})), cwd=self.top, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=120)
        calls = []
        if os.path.exists(self.calls):
            with open(self.calls) as f:
                calls = f.read().splitlines()
        return p.returncode, p.stdout, p.stderr, calls


class TestScript(unittest.TestCase):
    def setUp(self):
        self.copy = ScriptCopy(self, {"test.sh": TEST_SH, "setup.sh": SETUP_STUB, "fuzz.sh": FUZZ_STUB},
                               {"ctest": CTEST_STUB})
        self.top, self.root = self.copy.top, self.copy.root

    def run_script(self, args, build_dir):
        """Runs the copy of test.sh: the calls it made, one a line."""
        env = {} if build_dir is None else {"BUILD_DIR": build_dir.replace("TOP", self.top)}
        status, stdout, stderr, calls = self.copy.run("test.sh", args, env)
        self.assertEqual(status, 0, stdout + stderr)
        return calls

    def test_builds_and_suites_follow_the_build_directory(self):
        cases = [  # (arguments, BUILD_DIR, the builds and suites in order, as (folder, kind))
            ([], None, [("build", "normal"), ("build-asan", "address"), ("build-tsan", "thread")]),
            ([], "", [("build", "normal"), ("build-asan", "address"), ("build-tsan", "thread")]),
            ([], "out", [("out", "normal"), ("out-asan", "address"), ("out-tsan", "thread")]),
            ([], "out//", [("out", "normal"), ("out-asan", "address"), ("out-tsan", "thread")]),
            ([], "b/x", [("b/x", "normal"), ("b/x-asan", "address"), ("b/x-tsan", "thread")]),
            ([], "TOP/abs", [("TOP/abs", "normal"), ("TOP/abs-asan", "address"), ("TOP/abs-tsan", "thread")]),
            (["--quick"], "out", [("out", "normal")]),
            (["--quick", "-L", "core"], None, [("build", "normal")]),
            (["--stress", "-R", "x"], "out", [("out", "normal")]),
        ]
        for args, build_dir, builds in cases:
            with self.subTest(args=args, build_dir=build_dir):
                ctest_args = [a for a in args if not a.startswith("--")]
                expected = []
                for folder, kind in builds:
                    folder = folder.replace("TOP", self.top)
                    path = folder if os.path.isabs(folder) else os.path.join(self.root, folder)
                    expected.append(f"setup {folder} {kind}")
                    expected.append(" ".join(["ctest", path, "--output-on-failure", "-j", "1", *ctest_args]))
                if len(builds) > 1:
                    expected.append("fuzz 10")
                self.assertEqual(self.run_script(args, build_dir), expected)


# Notes its call and makes the programs of the targets it is asked for, unless
# SETUP_FAILS is set.
SOAK_SETUP_STUB = """#!/usr/bin/env bash
echo "setup $BUILD_DIR $*" >> "$CALLS"
[ -z "${SETUP_FAILS:-}" ] || exit 1
for target in "$@"; do
    case "$target" in
    encode) program="$BUILD_DIR/encode" ;;
    cpu_stall_probe) program="$BUILD_DIR/tests/tools/cpu_stall_probe" ;;
    *) continue ;;
    esac
    mkdir -p "$(dirname "$program")"
    : > "$program"
    chmod +x "$program"
done
"""
UNSHARE_STUB = """#!/usr/bin/env bash
echo "soak ENCODE=$ENCODE CPU_STALL_PROBE=$CPU_STALL_PROBE ${*: -2}" >> "$CALLS"
"""


class SoakScript(unittest.TestCase):
    def setUp(self):
        self.copy = ScriptCopy(self, {"soak.sh": SOAK_SH, "setup.sh": SOAK_SETUP_STUB}, {"unshare": UNSHARE_STUB})
        self.top, self.root = self.copy.top, self.copy.root

    def program(self, path):
        path = os.path.join(self.root, path.replace("TOP", self.top))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(path, 0o755)

    def test_builds_what_is_missing_where_the_build_directory_says(self):
        probe = "tests/tools/cpu_stall_probe"
        cases = [  # (environment, programs there before, the targets built, where, the programs run)
            ({}, [], "encode cpu_stall_probe", "build", ("build/encode", f"build/{probe}")),
            ({}, ["build/encode"], "cpu_stall_probe", "build", ("build/encode", f"build/{probe}")),
            ({}, [f"build/{probe}"], "encode", "build", ("build/encode", f"build/{probe}")),
            ({}, ["build/encode", f"build/{probe}"], None, None, ("build/encode", f"build/{probe}")),
            ({"BUILD_DIR": "out"}, ["build/encode", f"build/{probe}"], "encode cpu_stall_probe", "out",
             ("out/encode", f"out/{probe}")),
            ({"BUILD_DIR": "b/x/"}, ["b/x/encode"], "cpu_stall_probe", "b/x/", ("b/x//encode", f"b/x//{probe}")),
            ({"BUILD_DIR": "TOP/abs"}, [], "encode cpu_stall_probe", "TOP/abs",
             ("TOP/abs/encode", f"TOP/abs/{probe}")),
            ({"ENCODE": "TOP/other/encode"}, ["TOP/other/encode"], "cpu_stall_probe", "build",
             ("TOP/other/encode", f"build/{probe}")),
            ({"CPU_STALL_PROBE": "TOP/probe"}, ["TOP/probe"], "encode", "build", ("build/encode", "TOP/probe")),
        ]
        for env, there, targets, where, (encode, probe_run) in cases:
            with self.subTest(env=env, there=there):
                shutil.rmtree(os.path.join(self.root, "build"), ignore_errors=True)
                for name in ("out", "b", "../abs", "../other", "../probe"):
                    shutil.rmtree(os.path.join(self.root, name), ignore_errors=True)
                for path in there:
                    self.program(path)
                env = {k: v.replace("TOP", self.top) for k, v in env.items()}
                status, stdout, stderr, calls = self.copy.run("soak.sh", ["--awake", "2", "1"], env)
                self.assertEqual(status, 0, stdout + stderr)
                full = {p: os.path.join(self.root, p.replace("TOP", self.top)) for p in (encode, probe_run)}
                expected = [f"soak ENCODE={full[encode]} CPU_STALL_PROBE={full[probe_run]} 2 1"]
                if targets is None:
                    self.assertEqual(stderr, "")
                else:
                    folder = os.path.join(self.root, where.replace("TOP", self.top))
                    self.assertEqual(stderr, f"soak.sh: building {targets} into {folder}\n")
                    expected.insert(0, f"setup {folder} --quiet {targets}")
                self.assertEqual(calls, expected)

    def test_stops_without_a_program_to_run(self):
        # A failed build, or a program named elsewhere that is not there.
        cases = [  # (environment, what it says)
            ({"SETUP_FAILS": "1"}, "soak.sh: building encode cpu_stall_probe into {root}/build\n"
                                   "soak.sh: the build failed\n"),
            ({"ENCODE": "{top}/none"}, "soak.sh: no program at {top}/none\n"),
            ({"CPU_STALL_PROBE": "{top}/none"}, "soak.sh: no program at {top}/none\n"),
        ]
        for env, said in cases:
            with self.subTest(env=env):
                shutil.rmtree(os.path.join(self.root, "build"), ignore_errors=True)
                env = {k: v.format(top=self.top) for k, v in env.items()}
                status, stdout, stderr, calls = self.copy.run("soak.sh", ["2"], env)
                self.assertEqual(status, 1)
                self.assertEqual(stderr, said.format(top=self.top, root=self.root))
                self.assertFalse([c for c in calls if c.startswith("soak ")], calls)


# Notes its call; prints a line, and fails when CMAKE_FAILS is set.
CMAKE_STUB = """#!/usr/bin/env bash
echo "cmake $*" >> "$CALLS"
echo "cmake says $*"
[ -z "${CMAKE_FAILS:-}" ]
"""


class SetupScript(unittest.TestCase):
    def test_quiet_shows_the_output_only_when_it_fails(self):
        copy = ScriptCopy(self, {"setup.sh": SETUP_SH}, {"cmake": CMAKE_STUB})
        folder = os.path.join(copy.root, "out")
        os.makedirs(folder)
        open(os.path.join(folder, "CMakeCache.txt"), "w").close()  # configured: only the build runs
        build = "--build out -j 1 --target encode cpu_stall_probe"  # nproc: the one CPU it runs on
        cases = [  # (arguments, CMAKE_FAILS, status, stdout, stderr)
            (["encode", "cpu_stall_probe"], "", 0, f"cmake says {build}\n", ""),
            (["--quiet", "encode", "cpu_stall_probe"], "", 0, "", ""),
            (["--quiet", "encode", "cpu_stall_probe"], "1", 1, "", f"cmake says {build}\n"),
        ]
        for args, fails, status, stdout, stderr in cases:
            with self.subTest(args=args, fails=fails):
                got = copy.run("setup.sh", args, {"BUILD_DIR": "out", "CMAKE_FAILS": fails})
                self.assertEqual(got, (status, stdout, stderr, [f"cmake {build}"]))


if __name__ == "__main__":
    unittest.main()
