"""The machine rule puts a missed margin down to the machine only for a CPU that
stood still where the margin's own thread ran: judged on made-up evidence (no
encoder), the threads told apart as a running encoder shows them, and the CPU
stall probe's split of its lateness checked on this machine."""
import os
import select
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from machine_rule import (SAMPLE_S, SCHED_FIFO, Evidence, Sample, Stall, judge,  # noqa: E402
                          roles_in_creation_order)

MISS = 2.0          # wall time of the missed margin in every case
AUDIO_MARGIN = 1024 / 48 * 198 / 200   # the FIFO's sample frames, ms


def overlap(stretches):
    """ms of the stretches [(a, b)] that lie before t, as a function of t."""
    return lambda t: sum(max(0.0, min(t, b) - a) for a, b in stretches) * 1000


def made(threads, stalls=(), watched=(0, 1)):
    """Evidence sampled every SAMPLE_S from 0 to 3 s: threads maps a tid to
    (role, cpu(t), waits [(a, b)] for a CPU, runs [(a, b)])."""
    e = Evidence()
    e.watched = set(watched)
    e.roles = {tid: role for tid, (role, *_) in threads.items()}
    n = 0
    while n * SAMPLE_S <= 3.0:
        t = n * SAMPLE_S
        s = Sample(t)
        for tid, (_, cpu, waits, runs) in threads.items():
            s.threads[tid] = (cpu(t), int(overlap(waits)(t) * 1e6), int(overlap(runs)(t) * 1e6))
        e.samples.append(s)
        n += 1
    e.stalls = [Stall(cpu, start, late, queued) for cpu, start, late, queued in stalls]
    return e


def on(cpu):
    return lambda t: cpu


class Rule(unittest.TestCase):
    def test_verdicts(self):
        reader = ("reader", on(0), [], [])
        cases = [
            # name, kind, margin ms, threads, probe's stalls (cpu, start, late ms, queued ms), machine's?
            ("the encoder's own higher-priority thread held the video thread up", "missed-picture", 33.4,
             {11: ("video", on(0), [(1.5, 1.6)], []), 12: ("capture", on(1), [], []),
              13: ("reader", on(0), [], [(1.5, 1.6)])},
             [(0, 1.5, 100.0, 100.0)], False),
            ("the reader waited behind the encoder's capture at the same priority", "audio-overflow", AUDIO_MARGIN,
             {13: reader, 12: ("capture", on(0), [], [(1.5, 1.55)])}, [(0, 1.5, 50.0, 49.0)], False),
            ("a stall on another CPU", "audio-overflow", AUDIO_MARGIN, {13: reader}, [(1, 1.5, 40.0, 0.0)], False),
            ("a stall on the reader's CPU, half the margin", "audio-overflow", AUDIO_MARGIN, {13: reader},
             [(0, 1.5, AUDIO_MARGIN / 2, 0.0)], True),
            ("a stall on the reader's CPU, less than half the margin", "audio-overflow", AUDIO_MARGIN, {13: reader},
             [(0, 1.5, AUDIO_MARGIN / 2 - 0.1, 0.0)], False),
            ("a late probe on the reader's CPU, partly queued", "audio-overflow", AUDIO_MARGIN, {13: reader},
             [(0, 1.5, 30.0, 25.0)], False),
            ("a stall on the reader's CPU two seconds before", "audio-overflow", AUDIO_MARGIN, {13: reader},
             [(0, MISS - 1.2, 40.0, 0.0)], False),
            ("a stall on the reader's CPU just after", "audio-overflow", AUDIO_MARGIN, {13: reader},
             [(0, MISS + 0.3, 40.0, 0.0)], True),
            ("a stall on the reader's CPU long after", "audio-overflow", AUDIO_MARGIN, {13: reader},
             [(0, MISS + 0.6, 40.0, 0.0)], False),
            ("a stall on the CPU the reader moved to", "audio-overflow", AUDIO_MARGIN,
             {13: ("reader", lambda t: 0 if t < 1.52 else 1, [], [])}, [(1, 1.5, 40.0, 0.0)], True),
            ("a stall on the CPU the reader had left long before", "audio-overflow", AUDIO_MARGIN,
             {13: ("reader", lambda t: 1 if t < 0.5 else 0, [], [])}, [(1, 1.5, 40.0, 0.0)], False),
            ("a stall where only the caption receiver ran, for a PCR gap", "pcr-gap", 10.0,
             {20: ("pcr timer", on(0), [], []), 11: ("video", on(0), [], []), 14: ("audio", on(0), [], []),
              21: ("caption receiver", on(1), [], [])}, [(1, 1.5, 40.0, 0.0)], False),
            ("a stall where the PCR timer ran", "pcr-gap", 10.0,
             {20: ("pcr timer", on(1), [], []), 11: ("video", on(0), [], [])}, [(1, 1.5, 6.0, 0.0)], True),
            ("a stall where the caption receiver ran, for a full ring", "caption-ring-overflow", 200.0,
             {21: ("caption receiver", on(1), [], []), 11: ("video", on(0), [], [])}, [(1, 1.5, 120.0, 0.0)], True),
            ("a stall where the video thread ran, for a late audio release", "audio-release-late", 33.4,
             {11: ("video", on(1), [], []), 14: ("audio", on(0), [], [])}, [(1, 1.5, 120.0, 0.0)], False),
            ("no thread of the margin in the encoder", "audio-overflow", AUDIO_MARGIN,
             {11: ("video", on(0), [], [])}, [(0, 1.5, 40.0, 0.0)], False),
            ("a PCR gap at the start is the PCR timer's too", "pcr-gap-at-start", 10.0,
             {20: ("pcr timer", on(1), [], [])}, [(1, 1.5, 6.0, 0.0)], True),
            ("a margin of a kind no thread owns", "picture-colour", 10.0,
             {20: ("pcr timer", on(1), [], [])}, [(1, 1.5, 60.0, 0.0)], False),
        ]
        for name, kind, margin, threads, stalls, machine in cases:
            with self.subTest(name):
                theirs, why = judge(made(threads, stalls), kind, MISS, margin)
                self.assertEqual(theirs, machine, why)

    def test_what_the_verdict_shows(self):
        e = made({11: ("video", on(0), [(1.5, 1.6)], []), 13: ("reader", on(0), [], [(1.5, 1.6)])},
                 [(0, 1.5, 100.0, 100.0), (3, 1.4, 30.0, 0.0)], watched=(0, 3))
        theirs, why = judge(e, "missed-picture", MISS, 33.4)
        self.assertFalse(theirs)
        for part in ("no CPU where they ran stood still", "CPU 3 stood still 30.0 ms while none of them ran there",
                     "the video (11) on CPU 0 waited 100.0 ms for a CPU", "the encoder's reader 100 ms ran meanwhile"):
            self.assertIn(part, why)


class Roles(unittest.TestCase):
    def test_threads_told_apart(self):
        top = 99

        def own(tid, prio, policy=SCHED_FIFO):
            return (tid, "encode", policy, prio)
        main = (100, "encode", 0, 0)
        launch = [own(101, 1), own(102, 1), own(103, top), own(104, top - 1), own(105, top - 2),
                  (106, "TraceUtil", 0, 0), own(107, top), (108, "kudp PCR timer", SCHED_FIFO, top)]
        want = {100: "main", 101: "caption receiver", 102: "console", 103: "capture", 104: "video",
                105: "audio", 107: "reader", 108: "pcr timer"}
        cases = [
            ("as main starts them", [main] + launch, want),
            ("a sanitizer's thread of the program's name at the default policy",
             [main, (99, "encode", 0, 0)] + launch, want),
            ("without audio: no reader", [main] + launch[:4] + [launch[7]],
             {k: v for k, v in want.items() if v not in ("audio", "reader", "pcr timer")} | {108: "pcr timer"}),
            ("the PCR timer started again", [main] + launch + [(109, "kudp PCR timer", SCHED_FIFO, top)],
             want | {109: "pcr timer"}),
        ]
        for name, threads, expected in cases:
            with self.subTest(name):
                self.assertEqual(roles_in_creation_order(threads, top), expected)


PROBE = os.environ.get("CPU_STALL_PROBE", os.path.join(HERE, "../../build/tests/tools/cpu_stall_probe"))


class Probe(unittest.TestCase):
    """The probe on this machine: it watches the CPUs of its affinity only, and
    a wait behind another task is no stall."""

    def start(self, cpus):
        p = subprocess.Popen([PROBE, "1"], stdout=subprocess.PIPE, text=True,
                             preexec_fn=lambda: os.sched_setaffinity(0, cpus))
        self.addCleanup(lambda: (p.kill(), p.wait()))
        return p

    def lines(self, p, until):
        out = []
        while time.monotonic() < until:
            if select.select([p.stdout], [], [], 0.05)[0]:
                out.append(p.stdout.readline().split())
        return out

    def test_watches_its_affinity_only(self):
        cpus = sorted(os.sched_getaffinity(0))
        chosen = {cpus[0], cpus[-1]}
        p = self.start(chosen)
        watched = {int(l[1]) for l in self.lines(p, time.monotonic() + 1.0) if l[0] == "watch"}
        self.assertEqual(watched, chosen)

    @unittest.skipUnless(os.geteuid() == 0, "a real-time task needs root")
    def test_a_wait_behind_a_top_priority_task_is_no_stall(self):
        cpu = sorted(os.sched_getaffinity(0))[-1]
        p = self.start({cpu})
        self.assertEqual(self.lines(p, time.monotonic() + 0.3)[0], ["watch", str(cpu)])
        # A task at the probe's own priority on its CPU runs 60 ms without a
        # pause: the probe's timer fires on time, it waits the rest behind it.
        # On a machine busy with other real-time work the task may not get the
        # probe's CPU at once (the kernel can throttle it): a few tries.
        tries = []
        for _ in range(5):
            busy = subprocess.run([sys.executable, "-c",
                                   f"import os, time; os.sched_setaffinity(0, {{{cpu}}}); "
                                   "os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(99)); "
                                   "t = time.monotonic() + 0.06\nwhile time.monotonic() < t: pass"], check=True)
            self.assertEqual(busy.returncode, 0)
            stalls = [(int(l[3]) / 1e6, int(l[4]) / 1e6) for l in self.lines(p, time.monotonic() + 0.3)
                      if l[0] == "stall"]
            longest = max(stalls, default=(0.0, 0.0))
            tries.append(stalls)
            if longest[0] >= 50.0:                                 # it woke that late
                break
        self.assertGreaterEqual(longest[0], 50.0, tries)
        self.assertGreaterEqual(longest[1], 45.0, tries)           # and waited for the CPU most of it


if __name__ == "__main__":
    sys.path.insert(0, os.path.join(HERE, "../e2e"))
    import harness  # noqa: E402  (the probe test runs a real-time task: one at a time on the machine)
    harness.main()
