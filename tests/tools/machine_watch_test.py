"""The machine rule's watchers on this machine: the CPU stall probe watches the
CPUs of its affinity only, tells a wait behind another task from a CPU that
stood still, and watches no CPU whose run-queue wait it cannot read; the
scheduler's record shows a thread where it ran and sees its sleep calls, a
condition variable's timed wait among them."""
import os
import platform
import queue
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import sched_record  # noqa: E402


# The futex call's number, by machine.
FUTEX_SYSCALL = {"x86_64": 202, "aarch64": 98}


def run_named(name, body, child):
    """Runs `body` in a Python process that names itself `name` (the kernel keeps
    15 characters of it), its pid put in `child` as it starts; its status."""
    head = f"import ctypes, os, time\nctypes.CDLL(None).prctl(15, b'{name}')\n"
    p = subprocess.Popen([sys.executable, "-c", head + body])
    child.append(p.pid)
    return p.wait()


class SchedulerRecord(unittest.TestCase):
    @unittest.skipUnless(os.geteuid() == 0, "tracefs takes root")
    def test_a_thread_seen_where_it_ran(self):
        """A process named for the test runs on one CPU, then on another: the
        record shows both, in order, on the monotonic clock."""
        cpus = sorted(os.sched_getaffinity(0))
        first, second = cpus[0], cpus[-1]
        places, child = {}, []
        record = sched_record.SchedRecord(("rule-test-mover",), places, pid_filter=lambda tid: tid in child)
        self.addCleanup(record.close)
        self.assertIsNone(record.error)
        before = time.monotonic()
        self.assertEqual(run_named("rule-test-mover",
                                   f"for cpu in ({first}, {second}):\n"
                                   "    os.sched_setaffinity(0, {cpu})\n"
                                   "    t = time.monotonic() + 0.05\n"
                                   "    while time.monotonic() < t: pass\n"
                                   "    time.sleep(0.01)\n", child), 0)
        after = time.monotonic()
        deadline = after + 5
        while time.monotonic() < deadline and not any(
                [c for _, c in steps][-1:] == [second] for steps in places.values()):
            time.sleep(0.05)
        record.close()
        self.assertEqual(len(places), 1, places)
        steps = list(places.values())[0]
        self.assertEqual([c for _, c in steps][-2:] if first != second else [steps[-1][1]],
                         [first, second] if first != second else [first], steps)
        self.assertTrue(before <= steps[0][0] <= steps[-1][0] <= after, (before, steps, after))


    @unittest.skipUnless(os.geteuid() == 0, "tracefs takes root")
    def test_the_sleep_calls_of_a_thread_are_seen(self):
        """A process named for the test sleeps 2 ms a hundred times: the record
        sees each call from its entry to its return (a hold needs the kernel to
        keep it, which the test cannot bring about)."""
        places, holds, child = {}, [], []
        record = sched_record.SchedRecord(("rule-test-sleep",), places, pid_filter=lambda tid: tid in child,
                                          holds=holds)
        self.addCleanup(record.close)
        self.assertIsNone(record.error)
        self.assertIsNone(record.sleep_error)
        self.assertEqual(run_named("rule-test-sleep", "for _ in range(100):\n    time.sleep(0.002)\n", child), 0)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and record.holds.calls < 100:
            time.sleep(0.05)
        record.close()
        self.assertGreaterEqual(record.holds.calls, 100)
        self.assertTrue(all(tid == child[0] for tid, *_ in holds), holds)

    @unittest.skipUnless(os.geteuid() == 0, "tracefs takes root")
    def test_a_thread_woken_is_queued_until_it_runs(self):
        """A process named for the test, at a real-time priority (so that hardly
        anything pre-empts it), sleeps 2 ms a hundred times: each wake-up is a
        runnable stretch, from its wake-up to its switch onto the CPU (however
        short), read from the kernel's own lines."""
        places, runnable, child = {}, [], []
        record = sched_record.SchedRecord(("rule-test-waker",), places, pid_filter=lambda tid: tid in child,
                                          runnable=runnable)
        self.addCleanup(record.close)
        self.assertIsNone(record.error)
        self.assertIsNone(record.timer_error)
        self.assertEqual(run_named("rule-test-waker", "os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))\n"
                                   "for _ in range(100):\n    time.sleep(0.002)\n", child), 0)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and len(runnable) < 100:
            time.sleep(0.05)
        record.close()
        # A timer that expires as the process goes to sleep wakes it still on its
        # CPU: it runs on, queued nowhere.
        self.assertGreaterEqual(len(runnable) + record.runnable.woken_on_cpu, 100, runnable[:5])
        self.assertLess(record.runnable.woken_on_cpu, 10)
        self.assertTrue(all(tid == child[0] and a < b for tid, _, a, b in runnable), runnable[:5])
        self.assertEqual(record.gaps.gaps, [])


    @unittest.skipUnless(os.geteuid() == 0, "tracefs takes root")
    @unittest.skipUnless(platform.machine() in FUTEX_SYSCALL, "the futex call's number")
    def test_a_timed_wait_is_read_like_a_sleep_call(self):
        """A process named for the test, at a real-time priority, waits 2 ms a
        hundred times on a condition variable (pthread_cond_clockwait on the
        monotonic clock, as the encoder's steady_clock waits are made): the
        record enters each wait, reads the timer it armed, and queues the
        process from the timer's expiry when it is woken later. A lock's wait
        (a futex wait without a timeout), a lock taken with a timeout and a
        wait on the realtime clock beside each are no sleep call."""
        places, runnable, child = {}, [], []
        record = sched_record.SchedRecord(("rule-test-timed",), places, pid_filter=lambda tid: tid in child,
                                          runnable=runnable)
        self.addCleanup(record.close)
        self.assertIsNone(record.error)
        self.assertIsNone(record.sleep_error)
        self.assertIsNone(record.timer_error)
        body = (f"futex = {FUTEX_SYSCALL[platform.machine()]}\n"
                "libc = ctypes.CDLL(None)\n"
                "libc.syscall.argtypes = [ctypes.c_long, ctypes.c_void_p, ctypes.c_int, ctypes.c_uint32, "
                "ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint32]\n"
                "os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))\n"
                "class Timespec(ctypes.Structure):\n"
                "    _fields_ = [('s', ctypes.c_long), ('ns', ctypes.c_long)]\n"
                "def at(clock, ms):\n"
                "    t = time.clock_gettime_ns(clock) + ms * 1000000\n"
                "    return ctypes.byref(Timespec(t // 10**9, t % 10**9))\n"
                "mutex, cond = ctypes.create_string_buffer(64), ctypes.create_string_buffer(64)\n"
                "word, free = ctypes.c_uint32(1), ctypes.c_uint32(0)\n"
                "libc.pthread_mutex_lock(mutex)\n"
                "for _ in range(100):\n"
                "    assert libc.pthread_cond_clockwait(cond, mutex, time.CLOCK_MONOTONIC, "
                "at(time.CLOCK_MONOTONIC, 2)) == 110\n"
                "    libc.syscall(futex, ctypes.addressof(word), 128, 0, None, None, 0)\n"   # FUTEX_WAIT_PRIVATE
                "    assert libc.syscall(futex, ctypes.addressof(free), 134, 0, at(time.CLOCK_REALTIME, 5), "
                "None, 0) == 0\n"                                                          # FUTEX_LOCK_PI_PRIVATE
                "    assert libc.syscall(futex, ctypes.addressof(free), 135, 0, None, None, 0) == 0\n"  # and unlock
                "    assert libc.pthread_cond_timedwait(cond, mutex, at(time.CLOCK_REALTIME, 1)) == 110\n")
        self.assertEqual(run_named("rule-test-timed", body, child), 0)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and record.holds.calls < 100:
            time.sleep(0.05)
        time.sleep(0.2)
        record.close()
        self.assertEqual(record.gaps.gaps, [], "events were lost: nothing can be counted")
        self.assertEqual(record.holds.calls, 100, "only the monotonic timed waits are entered")
        self.assertEqual(record.runnable.timers, {child[0]: 100})
        # A timer wakes its thread at its expiry, never before (no slack at a
        # real-time priority); the wake-up comes a little later.
        self.assertGreaterEqual(record.runnable.late.get(child[0], 0), 90, record.runnable.late)


PROBE = os.environ.get("CPU_STALL_PROBE", os.path.join(HERE, "../../build/tests/tools/cpu_stall_probe"))


class Probe(unittest.TestCase):
    """The probe on this machine: it watches the CPUs of its affinity only, a
    wait behind another task is no stall, and a CPU whose run-queue wait it
    cannot read is not watched."""

    def start(self, cpus, *args):
        """The probe on the CPUs; its lines come into a queue as it writes them
        (a thread of its own reads the pipe unbuffered)."""
        p = subprocess.Popen([PROBE, *args, "1"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             preexec_fn=lambda: os.sched_setaffinity(0, cpus))
        lines = queue.Queue()

        def read():
            rest = b""
            while chunk := os.read(p.stdout.fileno(), 4096):
                *whole, rest = (rest + chunk).split(b"\n")
                for line in whole:
                    lines.put(line.decode().split())
            lines.put(None)
        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        self.addCleanup(lambda: (p.kill(), p.wait(), reader.join(), p.stdout.close(), p.stderr.close()))
        return p, lines

    @staticmethod
    def lines(lines, until):
        """The probe's lines up to the wall-clock time `until`, or to its end."""
        out = []
        while (left := until - time.monotonic()) > 0:
            try:
                line = lines.get(timeout=left)
            except queue.Empty:
                break
            if line is None:
                break
            out.append(line)
        return out

    def test_watches_its_affinity_only(self):
        cpus = sorted(os.sched_getaffinity(0))
        chosen = {cpus[0], cpus[-1]}
        _, lines = self.start(chosen)
        watched = set()
        until = time.monotonic() + 10.0
        while watched != chosen and time.monotonic() < until:
            watched |= {int(l[1]) for l in self.lines(lines, time.monotonic() + 0.1) if l[0] == "watch"}
        self.assertEqual(watched, chosen)

    def test_a_wait_it_cannot_read_watches_nothing(self):
        frozen = os.path.join(tempfile.mkdtemp(), "schedstat")
        self.addCleanup(lambda: (os.remove(frozen), os.rmdir(os.path.dirname(frozen))))
        with open(frozen, "w") as f:
            f.write("1000 0 1\n")
        cpu = sorted(os.sched_getaffinity(0))[0]
        for name, path in (("missing", frozen + ".missing"), ("figures that do not move", frozen)):
            with self.subTest(name):
                p, lines = self.start({cpu}, "--schedstat", path)
                self.assertEqual(self.lines(lines, time.monotonic() + 30.0), [])  # it ends, watching nothing
                self.assertEqual(p.wait(timeout=30), 0)
                self.assertIn(f"CPU {cpu} not watched", p.stderr.read().decode())

    @unittest.skipUnless(os.geteuid() == 0, "a real-time task needs root")
    def test_a_wait_behind_a_top_priority_task_is_no_stall(self):
        """A task at the probe's own priority on its CPU runs 60 ms without a
        pause: the probe's timer fires on time, it waits the rest behind it. Where
        its figures cannot be read any more, all of its lateness counts as queued."""
        cpu = sorted(os.sched_getaffinity(0))[-1]
        for name, lost in (("its own figures", False), ("figures that went away", True)):
            with self.subTest(name):
                args = []
                if lost:
                    # Another process's figures move as its own do, until it ends.
                    other = subprocess.Popen([sys.executable, "-c", "import time\nwhile True: time.sleep(0.0002)"])
                    self.addCleanup(lambda: (other.kill(), other.wait()))
                    time.sleep(0.2)
                    args = ["--schedstat", f"/proc/{other.pid}/schedstat"]
                _, lines = self.start({cpu}, *args)
                self.assertEqual(lines.get(timeout=10.0), ["watch", str(cpu)])
                if lost:
                    other.kill()
                    other.wait()
                subprocess.run([sys.executable, "-c",
                                f"import os, time; os.sched_setaffinity(0, {{{cpu}}}); "
                                "os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(99)); "
                                "t = time.monotonic() + 0.06\nwhile time.monotonic() < t: pass"], check=True)
                stalls = [(int(l[3]) / 1e6, int(l[4]) / 1e6) for l in self.lines(lines, time.monotonic() + 0.3)
                          if l[0] == "stall"]
                late, queued = max(stalls, default=(0.0, 0.0))
                self.assertGreaterEqual(late, 50.0, stalls)                     # it woke that late
                if lost:
                    self.assertEqual(queued, late, stalls)                      # none of it still
                else:
                    self.assertGreaterEqual(queued, 45.0, stalls)               # waited for the CPU most of it


if __name__ == "__main__":
    sys.path.insert(0, os.path.join(HERE, "../e2e"))
    import harness  # noqa: E402  (the probe test runs a real-time task: one at a time on the machine)
    harness.main()
