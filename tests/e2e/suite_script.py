"""scripts/test.sh: which builds it makes and where it runs the suite, for the
build directory it is given (BUILD_DIR) and for each of its modes. The script runs
from a copy of the scripts folder whose setup.sh and fuzz.sh only note how they
were called, with a ctest on PATH that notes its folder and arguments: nothing is
built or tested."""
import os
import shutil
import subprocess
import tempfile
import unittest

TEST_SH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../scripts/test.sh")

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


class TestScript(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="test-sh-")
        self.addCleanup(shutil.rmtree, self.top, ignore_errors=True)
        self.root = os.path.join(self.top, "project")
        os.makedirs(os.path.join(self.root, "scripts"))
        shutil.copy(TEST_SH, os.path.join(self.root, "scripts/test.sh"))
        bin_dir = os.path.join(self.top, "bin")
        os.makedirs(bin_dir)
        for path, text in ((os.path.join(self.root, "scripts/setup.sh"), SETUP_STUB),
                           (os.path.join(self.root, "scripts/fuzz.sh"), FUZZ_STUB),
                           (os.path.join(bin_dir, "ctest"), CTEST_STUB)):
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        self.calls = os.path.join(self.top, "calls")
        self.env = dict(os.environ, CALLS=self.calls, PATH=bin_dir + os.pathsep + os.environ["PATH"])
        self.env.pop("BUILD_DIR", None)
        self.env.pop("ENCODE_SANITIZE", None)

    def run_script(self, args, build_dir):
        """Runs the copy of test.sh from another folder: the calls it made, one a line."""
        env = dict(self.env)
        if build_dir is not None:
            env["BUILD_DIR"] = build_dir.replace("TOP", self.top)
        if os.path.exists(self.calls):
            os.remove(self.calls)
        # On one CPU: --stress then starts two busy loops, not two for every CPU.
        one_cpu = ["taskset", "-c", str(min(os.sched_getaffinity(0)))]
        p = subprocess.run([*one_cpu, "bash", os.path.join(self.root, "scripts/test.sh"), *args], env=env,
                           cwd=self.top, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stdout.decode(errors="replace") + p.stderr.decode(errors="replace"))
        with open(self.calls) as f:
            return f.read().splitlines()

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


if __name__ == "__main__":
    unittest.main()
