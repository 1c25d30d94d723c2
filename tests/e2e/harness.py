"""Runs the real `encode` on a simulated board folder and collects what it printed.

The binary comes from the ENCODE environment variable (set by CTest). Each Board
is a fresh temporary folder laid out like the device's file tree: board.conf,
qel/, etc/network/, tmp/.
"""
import os
import shutil
import subprocess
import tempfile
import time
import unittest
from dataclasses import dataclass

ENCODE = os.environ.get("ENCODE", os.path.join(os.path.dirname(__file__), "../../build/encode"))

# Every wait of these tests has a hang guard, and CTest ends a test after its
# TIMEOUT (handed over as E2E_TIMEOUT), counted from the start of the process and
# so including the wait for the machine's encoder lock. A guard is cut to end
# this margin before that, so that a hang ends with the test's own diagnostic.
_STARTED = time.monotonic()
_TIMEOUT_MARGIN_S = 30


def hang_guard(timeout):
    """The hang guard `timeout` (s), cut to end before the CTest timeout around the test."""
    total = os.environ.get("E2E_TIMEOUT")
    if not total:
        return timeout
    left = _STARTED + float(total) - _TIMEOUT_MARGIN_S - time.monotonic()
    return max(1.0, min(timeout, left))


@dataclass
class Result:
    status: int
    stdout: str
    stderr: str


class Board:
    def __init__(self, conf: str = "", files: dict | None = None):
        self.root = tempfile.mkdtemp(prefix="board-")
        for sub in ("qel", "etc/network", "tmp"):
            os.makedirs(os.path.join(self.root, sub), exist_ok=True)
        self.write("board.conf", conf)
        for path, text in (files or {}).items():
            self.write(path, text)

    def path(self, rel: str) -> str:
        return os.path.join(self.root, rel.lstrip("/"))

    def write(self, rel: str, data):
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        mode = "wb" if isinstance(data, (bytes, bytearray)) else "w"
        with open(p, mode) as f:
            f.write(data)

    def read(self, rel: str) -> bytes:
        with open(self.path(rel), "rb") as f:
            return f.read()

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def run(self, args, timeout=600, cwd=None, env=None, stdin=None) -> Result:
        """Runs encode to its end; the board folder is SIMBOARD and, unless cwd says
        otherwise, the working directory (where "./interfaces" is looked for)."""
        full_env = dict(os.environ)
        full_env["SIMBOARD"] = self.root
        full_env.update(env or {})
        p = subprocess.run([ENCODE, *args], cwd=cwd or self.root, env=full_env,
                           stdin=subprocess.DEVNULL if stdin is None else stdin,
                           capture_output=True, timeout=hang_guard(timeout))
        return Result(p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace"))

    def start(self, args, cwd=None, env=None) -> subprocess.Popen:
        """Starts encode in the background (stdout and stderr to pipes)."""
        full_env = dict(os.environ)
        full_env["SIMBOARD"] = self.root
        full_env.update(env or {})
        return subprocess.Popen([ENCODE, *args], cwd=cwd or self.root, env=full_env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


class BoardTest(unittest.TestCase):
    """A test case with a fresh board folder per test (self.board)."""

    def setUp(self):
        self.board = Board()

    def tearDown(self):
        self.board.cleanup()


def main():
    # One encoder at a time on the whole machine, whichever build tree runs it: the
    # caption queue key and the real-time threads are machine-wide.
    import fcntl
    with open(os.path.join(tempfile.gettempdir(), "encode-e2e.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        awake = two_awake_cpus() if os.environ.get("E2E_TWO_AWAKE_CPUS") else None
        try:
            unittest.main(verbosity=2)
        finally:
            if awake is not None:
                awake.close()


def two_awake_cpus():
    """Narrows this test and the encoders it starts to two CPUs and keeps them
    from halting, as the CI soak runs (keep_awake.KeepAwake): a real-time test
    judged by the machine rule measures the encoder, not a virtual machine's
    halted CPUs that its host wakes late."""
    import sys
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../tools"))
    from keep_awake import KeepAwake
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
    return KeepAwake(sys.executable)


# Threads that are no party of the shutdown (the console, the caption receiver) keep
# running until the process exits, so a retry line of theirs may follow the final message.
NON_PARTY_LINES = ("Open FIFO:",)


def ended_with_final_sequence(stdout: str) -> bool:
    """True when "quit debug 4" was printed and nothing but non-party retry lines after it."""
    lines = stdout.splitlines()
    if "quit debug 4" not in lines:
        return False
    last = len(lines) - 1 - lines[::-1].index("quit debug 4")
    return all(l.startswith(NON_PARTY_LINES) for l in lines[last + 1:])
