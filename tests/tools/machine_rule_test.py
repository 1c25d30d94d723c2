"""The machine rule puts a missed margin down to the machine only for a CPU that
stood still where the margin's own thread was, long enough for the loss and
inside its window: judged on made-up evidence (no encoder); the threads told
apart as a running encoder shows them; the scheduler's record read as the
kernel writes it. (machine_watch_test.py runs the probe and the record on this
machine.)"""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import sched_record  # noqa: E402
from machine_rule import SAMPLE_S, Evidence, Sample, Stall, fifo_margin_ms, judge  # noqa: E402
from thread_sampler import SCHED_FIFO, roles_in_creation_order  # noqa: E402

MISS = 2.0          # wall time of the missed margin in every case
AUDIO_MARGIN = 1024 / 48 * 198 / 200   # the FIFO's sample frames, ms


def overlap(stretches):
    """ms of the stretches [(a, b)] that lie before t, as a function of t."""
    return lambda t: sum(max(0.0, min(t, b) - a) for a, b in stretches) * 1000


def made(threads, stalls=(), watched=(0, 1), places=None, holds=()):
    """Evidence sampled every SAMPLE_S from 0 to 3 s: threads maps a tid to
    (role, cpu(t), waits [(a, b)] for a CPU, runs [(a, b)]); places, the
    scheduler's record: tid -> [(s, CPU)]; holds, (tid, CPU, from, to) a thread
    spent in the kernel inside its sleep call."""
    e = Evidence()
    e.places = {tid: list(steps) for tid, steps in (places or {}).items()}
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
    e.holds = list(holds)
    return e


def on(cpu):
    return lambda t: cpu


PICTURE = 3003 / 90        # NTSC picture period, ms
PACKET = 198 / 48          # an audio packet's sample frames, ms
PCR_MARGIN = 40 / 4        # a quarter of the 40-ms PCR interval


class Rule(unittest.TestCase):
    def test_verdicts(self):
        reader = ("reader", on(0), [], [])
        video = {11: ("video", on(0), [], []), 12: ("capture", on(0), [], [])}
        timer = {20: ("pcr timer", on(0), [], []), 11: ("video", on(1), [], []), 14: ("audio", on(1), [], [])}
        ring = {21: ("caption receiver", on(1), [], []), 11: ("video", on(0), [], [])}
        cases = [
            # name, kind, margin ms, loss ms (None: the older form), threads,
            # probe's stalls (cpu, start, late ms, queued ms), machine's?
            ("the encoder's own higher-priority thread held the video thread up", "missed-picture", PICTURE, PICTURE,
             {11: ("video", on(0), [(1.95, 1.99)], []), 12: ("capture", on(1), [], []),
              13: ("reader", on(0), [], [(1.95, 1.99)])},
             [(0, 1.95, 100.0, 100.0)], False),
            ("the reader waited behind the encoder's capture at the same priority", "audio-overflow", AUDIO_MARGIN,
             PACKET, {13: reader, 12: ("capture", on(0), [], [(1.98, 2.0)])}, [(0, 1.98, 50.0, 49.0)], False),
            ("a late probe on the reader's CPU, partly queued", "audio-overflow", AUDIO_MARGIN, PACKET, {13: reader},
             [(0, 1.98, 30.0, 25.0)], False),
            # An overflow of one packet: the FIFO's margin less what the rule cannot see.
            ("an overflow of 198 samples after an 18.7 ms stall on the reader's CPU", "audio-overflow",
             AUDIO_MARGIN, PACKET, {13: reader}, [(0, 1.98, 18.7, 0.0)], True),
            ("an overflow of 198 samples after an 18.5 ms stall on the reader's CPU", "audio-overflow",
             AUDIO_MARGIN, PACKET, {13: reader}, [(0, 1.98, 18.5, 0.0)], False),
            ("the same overflow with the stall on a CPU where the reader did not run", "audio-overflow",
             AUDIO_MARGIN, PACKET, {13: reader}, [(1, 1.98, 18.7, 0.0)], False),
            # Three packets: two come with the resync's rounding, the third took its own time.
            ("an overflow of three packets after a 22.9 ms stall", "audio-overflow", AUDIO_MARGIN, 3 * PACKET,
             {13: reader}, [(0, 1.97, 22.9, 0.0)], True),
            ("an overflow of three packets after a 22.6 ms stall", "audio-overflow", AUDIO_MARGIN, 3 * PACKET,
             {13: reader}, [(0, 1.97, 22.6, 0.0)], False),
            ("a repeated audio PTS after a 19.0 ms stall", "audio-pts-repeated", 1024 / 48, None, {13: reader},
             [(0, 1.98, 19.0, 0.0)], True),
            ("a repeated audio PTS after an 18.7 ms stall", "audio-pts-repeated", 1024 / 48, None, {13: reader},
             [(0, 1.98, 18.7, 0.0)], False),
            # Pictures: the three waiting buffers less the picture in hand, and a period for each more.
            ("60 pictures lost with a 17 ms stall", "missed-picture", PICTURE, 60 * PICTURE, video,
             [(0, 1.95, 17.0, 0.0)], False),
            ("a picture lost with a 66.0 ms stall", "missed-picture", PICTURE, PICTURE, video,
             [(0, 1.9, 66.0, 0.0)], True),
            ("a picture lost with a 65.4 ms stall", "missed-picture", PICTURE, PICTURE, video,
             [(0, 1.9, 65.4, 0.0)], False),
            ("three pictures lost with a 133.0 ms stall", "missed-picture", PICTURE, 3 * PICTURE, video,
             [(0, 1.8, 133.0, 0.0)], True),
            ("three pictures lost with a 132.0 ms stall", "missed-picture", PICTURE, 3 * PICTURE, video,
             [(0, 1.8, 132.0, 0.0)], False),
            ("an access unit late by the older form, a 66.0 ms stall", "au-late", PICTURE, None, video,
             [(0, 1.9, 66.0, 0.0)], True),
            # The PCR: the timer's own quarter interval and the gap beyond the interval.
            ("a 2 s PCR gap with a 5 ms stall", "pcr-gap", PCR_MARGIN, 2000 - 40, timer, [(0, 1.99, 5.0, 0.0)],
             False),
            ("a 50 ms PCR gap with a 19.2 ms stall where the PCR timer ran", "pcr-gap", PCR_MARGIN, 10.0, timer,
             [(0, 1.97, 19.2, 0.0)], True),
            ("a 50 ms PCR gap with an 18.8 ms stall where the PCR timer ran", "pcr-gap", PCR_MARGIN, 10.0, timer,
             [(0, 1.97, 18.8, 0.0)], False),
            ("a stall where only the caption receiver ran, for a PCR gap", "pcr-gap", PCR_MARGIN, 10.0,
             {**timer, 21: ("caption receiver", on(2), [], [])}, [(2, 1.97, 40.0, 0.0)], False),
            ("a PCR gap at the start is the PCR timer's too", "pcr-gap-at-start", PCR_MARGIN, 10.0, timer,
             [(0, 1.97, 19.2, 0.0)], True),
            # The caption ring: six periods for the first seven lost, seven more for each seven after.
            ("seven captions lost with a 199.5 ms stall where the receiver ran", "caption-ring-overflow",
             6 * PICTURE, 7 * PICTURE, ring, [(1, 1.75, 199.5, 0.0)], True),
            ("seven captions lost with a 198.9 ms stall where the receiver ran", "caption-ring-overflow",
             6 * PICTURE, 7 * PICTURE, ring, [(1, 1.75, 198.9, 0.0)], False),
            ("fourteen captions lost with a 433.2 ms stall where the video thread ran", "caption-ring-overflow",
             6 * PICTURE, 14 * PICTURE, ring, [(0, 1.5, 433.2, 0.0)], True),
            ("fourteen captions lost with a 432.4 ms stall where the video thread ran", "caption-ring-overflow",
             6 * PICTURE, 14 * PICTURE, ring, [(0, 1.5, 432.4, 0.0)], False),
            ("tables 600 ms apart with a 499.5 ms stall", "psi-interval", 400.0, 100.0, video,
             [(0, 1.45, 499.5, 0.0)], True),
            ("tables 600 ms apart with a 498.5 ms stall", "psi-interval", 400.0, 100.0, video,
             [(0, 1.45, 498.5, 0.0)], False),
            ("a stall where the video thread ran, for a late audio release", "audio-release-late", PICTURE, None,
             {11: ("video", on(1), [], []), 14: ("audio", on(0), [], [])}, [(1, 1.9, 120.0, 0.0)], False),
            ("a late audio release with a 32.6 ms stall where the audio thread ran", "audio-release-late",
             PICTURE, None, {14: ("audio", on(0), [], [])}, [(0, 1.95, 32.6, 0.0)], True),
            ("a late audio release with a 32.2 ms stall where the audio thread ran", "audio-release-late",
             PICTURE, None, {14: ("audio", on(0), [], [])}, [(0, 1.95, 32.2, 0.0)], False),
            # Where the reader ran when its CPU stood still.
            ("a stall on the CPU the reader moved to", "audio-overflow", AUDIO_MARGIN, PACKET,
             {13: ("reader", lambda t: 0 if t < 1.9 else 1, [], [])}, [(1, 1.98, 40.0, 0.0)], True),
            ("a stall on the CPU the reader had left long before", "audio-overflow", AUDIO_MARGIN, PACKET,
             {13: ("reader", lambda t: 1 if t < 0.5 else 0, [], [])}, [(1, 1.98, 40.0, 0.0)], False),
        ]
        for name, kind, margin, loss, threads, stalls, machine in cases:
            with self.subTest(name):
                theirs, why = judge(made(threads, stalls), kind, MISS, margin, loss)
                self.assertEqual(theirs, machine, why)

    def test_a_thread_held_in_the_kernel(self):
        # The probe on the reader's CPU waited behind it, so no CPU stood still:
        # only the reader's own hold inside its sleep call tells the time taken.
        # One packet lost needs 18.62 ms; the window opens 125.3 ms before the miss.
        threads = {13: ("reader", on(0), [], []), 11: ("video", on(1), [], [])}
        waited_behind = [(0, 1.97, 25.0, 25.0)]
        cases = [
            ("an overflow of 198 samples with the reader held 18.7 ms", [(13, 0, 1.975, 1.9937)], True),
            ("an overflow of 198 samples with the reader held 18.5 ms", [(13, 0, 1.975, 1.9935)], False),
            ("a hold that began before the window counts its part inside",
             [(13, 0, 1.8647 - 0.010, 1.8747 + 0.0185)], False),
            ("a hold that ended before the window", [(13, 0, 1.80, 1.86)], False),
            ("a hold of the video thread, for an overflow", [(11, 1, 1.95, 1.99)], False),
            ("the longest hold decides", [(13, 0, 1.90, 1.905), (13, 0, 1.975, 1.9937)], True),
        ]
        for name, holds, machine in cases:
            with self.subTest(name):
                theirs, why = judge(made(threads, waited_behind, holds=holds), "audio-overflow", MISS,
                                    AUDIO_MARGIN, PACKET)
                self.assertEqual(theirs, machine, why)
                if holds[-1][0] == 13 and holds[-1][2] > 1.9:
                    self.assertIn("the kernel held the reader", why)

    def test_where_the_thread_was(self):
        """The scheduler's record says where the thread was at the stall, where
        samples 50 ms apart would guess: both ways."""
        sampled_on_1 = {13: ("reader", on(1), [], [])}
        cases = [
            # name, the reader's record [(s, CPU)], the stall (cpu, start, late ms), machine's?,
            # the CPUs the verdict shows it on
            ("sampled elsewhere, on the stalled CPU all the time", [(0.5, 0)], (0, 1.98, 30.0), True, "0"),
            ("sampled on the stalled CPU, elsewhere all the time", [(0.5, 2)], (1, 1.98, 30.0), False, "2"),
            ("moved to the stalled CPU between two samples, there for 20 ms of it", [(0.5, 2), (1.99, 0)],
             (0, 1.98, 30.0), True, "0,2"),
            ("moved to the stalled CPU between two samples, there for 18 ms of it", [(0.5, 2), (1.992, 0)],
             (0, 1.98, 30.0), False, "0,2"),
            ("there and back between two samples", [(0.5, 2), (1.975, 0), (1.985, 2)], (0, 1.97, 40.0), False,
             "0,2"),
        ]
        for name, record, (cpu, start, late), machine, shown in cases:
            with self.subTest(name):
                e = made(sampled_on_1, [(cpu, start, late, 0.0)], watched=(0, 1, 2), places={13: record})
                theirs, why = judge(e, "audio-overflow", MISS, AUDIO_MARGIN, PACKET)
                self.assertEqual(theirs, machine, why)
                self.assertIn(f"the reader (13) on CPU {shown} waited", why)
        e = made(sampled_on_1, [(1, 1.98, 30.0, 0.0)], places={13: [(1.95, 1)]})
        theirs, why = judge(e, "audio-overflow", MISS, AUDIO_MARGIN, PACKET)
        self.assertIn("(sampled)", why, "a record that begins inside the window")
        self.assertTrue(theirs, why)

    def test_older_form_and_unknown_threads(self):
        cases = [
            ("a stall on the reader's CPU, by the older form", "audio-overflow", AUDIO_MARGIN, None,
             {13: ("reader", on(0), [], [])}, [(0, 1.98, 18.7, 0.0)], True),
            ("no thread of the margin in the encoder", "audio-overflow", AUDIO_MARGIN, PACKET,
             {11: ("video", on(0), [], [])}, [(0, 1.98, 40.0, 0.0)], False),
            ("a margin of a kind no thread owns", "picture-colour", 10.0, 10.0,
             {20: ("pcr timer", on(1), [], [])}, [(1, 1.98, 60.0, 0.0)], False),
        ]
        for name, kind, margin, loss, threads, stalls, machine in cases:
            with self.subTest(name):
                theirs, why = judge(made(threads, stalls), kind, MISS, margin, loss)
                self.assertEqual(theirs, machine, why)

    def test_the_window(self):
        """A loss dated by capture stamps is dated at or after it: its stall lies
        up to the margin and the loss's length before, and the date's spread
        (SPREAD_S, 0.1 s) on either side. Only the part of a stall inside counts."""
        reader = {13: ("reader", on(0), [], [])}
        video = {11: ("video", on(0), [], []), 12: ("capture", on(0), [], [])}
        # The overflow of one packet looks back 21.1 + 4.1 ms and the spread: from 1.8747 s on.
        cases = [
            # name, kind, margin, loss, stall (cpu, start, late ms, queued ms), machine's?
            ("a stall just after is not the loss's cause", "audio-overflow", AUDIO_MARGIN, PACKET,
             (0, MISS + 0.3, 40.0, 0.0), False),
            ("a stall within the spread after", "audio-overflow", AUDIO_MARGIN, PACKET, (0, MISS + 0.07, 40.0, 0.0),
             True),
            ("a stall just past the spread after", "audio-overflow", AUDIO_MARGIN, PACKET,
             (0, MISS + 0.1015, 40.0, 0.0), False),
            ("a stall whose last 19.5 ms lie in the window", "audio-overflow", AUDIO_MARGIN, PACKET,
             (0, 1.8747 + 0.0195 - 0.040, 40.0, 0.0), True),
            ("a stall whose last 15 ms lie in the window", "audio-overflow", AUDIO_MARGIN, PACKET,
             (0, 1.8747 + 0.015 - 0.040, 40.0, 0.0), False),
            ("a stall that ended 5 ms before the window", "audio-overflow", AUDIO_MARGIN, PACKET,
             (0, 1.8747 - 0.005 - 0.040, 40.0, 0.0), False),
            ("a stall on the reader's CPU 0.9 s before", "audio-overflow", AUDIO_MARGIN, PACKET,
             (0, MISS - 0.9, 40.0, 0.0), False),
            # A lost picture looks back the three waiting buffers and the loss: from 1.7665 s on.
            ("a stall whose last 70 ms lie in a lost picture's window", "missed-picture", PICTURE, PICTURE,
             (0, 1.7665 + 0.070 - 0.100, 100.0, 0.0), True),
            ("a stall whose last 50 ms lie in a lost picture's window", "missed-picture", PICTURE, PICTURE,
             (0, 1.7665 + 0.050 - 0.100, 100.0, 0.0), False),
            ("a stall that ended 10 ms before a lost picture's window", "missed-picture", PICTURE, PICTURE,
             (0, 1.7665 - 0.010 - 0.100, 100.0, 0.0), False),
        ]
        for name, kind, margin, loss, stall, machine in cases:
            with self.subTest(name):
                threads = reader if kind.startswith("audio") else video
                theirs, why = judge(made(threads, [stall]), kind, MISS, margin, loss)
                self.assertEqual(theirs, machine, why)

    def test_what_the_verdict_shows(self):
        e = made({11: ("video", on(0), [(1.9, 2.0)], []), 13: ("reader", on(0), [], [(1.9, 2.0)])},
                 [(0, 1.9, 100.0, 100.0), (3, 1.9, 70.0, 0.0)], watched=(0, 3))
        theirs, why = judge(e, "missed-picture", MISS, PICTURE, PICTURE)
        self.assertFalse(theirs)
        for part in ("no CPU where they ran stood still", "CPU 3 stood still 70.0 ms while none of them ran there",
                     "65.7 ms needed for a loss of 33.4 ms beyond 33.4 ms",
                     "the video (11) on CPU 0 (sampled) waited 100.0 ms for a CPU",
                     "the encoder's reader 100 ms ran meanwhile"):
            self.assertIn(part, why)

    def test_the_fifo_margin(self):
        self.assertAlmostEqual(fifo_margin_ms(), 21.12)
        self.assertAlmostEqual(fifo_margin_ms(4.0), 5.28)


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


class SchedulerRecord(unittest.TestCase):
    def test_lines_read(self):
        rows = [
            ("a switch puts both threads on its CPU",
             "             yes-2202    [004] d..2.  1205.942458: sched_switch: prev_comm=yes prev_pid=2202 "
             "prev_prio=120 prev_state=D ==> next_comm=encode next_pid=2112 next_prio=0",
             [(2202, 1205.942458, 4), (2112, 1205.942458, 4)]),
            ("a name with spaces",
             "  kudp PCR timer-31    [001] d..2.  7.5: sched_switch: prev_comm=kudp PCR timer prev_pid=31 "
             "prev_prio=0 prev_state=S ==> next_comm=swapper/1 next_pid=0 next_prio=120",
             [(31, 7.5, 1), (0, 7.5, 1)]),
            ("a move goes to its destination",
             "          <idle>-0       [000] dNh4.  12.25: sched_migrate_task: comm=encode pid=77 prio=0 "
             "orig_cpu=3 dest_cpu=5",
             [(77, 12.25, 5)]),
            ("without the flags column",
             "  encode-77  [002] 12.5: sched_migrate_task: comm=encode pid=77 prio=0 orig_cpu=5 dest_cpu=2",
             [(77, 12.5, 2)]),
            ("another event", "  encode-77  [002] d..2. 12.5: sched_wakeup: comm=encode pid=77 prio=0 target_cpu=002",
             []),
            ("a lost-events notice", "CPU:3 [LOST 12 EVENTS]", []),
        ]
        for name, line, want in rows:
            with self.subTest(name):
                self.assertEqual(sched_record.parse(line), want)
                self.assertEqual(sched_record.lost_of(line), 12 if "LOST" in line else 0)

    def test_holds_in_the_sleep_call(self):
        enter = ("  encode-77  [002] ..... 10.000000: sys_clock_nanosleep(which_clock: 1, flags: 1, rqtp: "
                 "7ffd1c2e5a40, rmtp: 0)")
        out = ("  encode-77  [002] d..2. 10.000010: sched_switch: prev_comm=encode prev_pid=77 prev_prio=0 "
               "prev_state=S ==> next_comm=swapper/2 next_pid=0 next_prio=120")

        def came(t, cpu=3):
            return (f"  <idle>-0  [00{cpu}] d..2. {t:.6f}: sched_switch: prev_comm=swapper/{cpu} prev_pid=0 "
                    f"prev_prio=120 prev_state=R ==> next_comm=encode next_pid=77 next_prio=0")

        def off(t, cpu=3):
            return (f"  encode-77  [00{cpu}] d..2. {t:.6f}: sched_switch: prev_comm=encode prev_pid=77 "
                    f"prev_prio=0 prev_state=R ==> next_comm=swapper/{cpu} next_pid=0 next_prio=120")

        def leave(t, cpu=3):
            return f"  encode-77  [00{cpu}] ..... {t:.6f}: sys_clock_nanosleep -> 0x0"
        rows = [
            ("woken at once, back 20 ms later", [enter, out, came(10.0006), leave(10.0206)],
             [(77, 3, 10.0006, 10.0206)]),
            ("back 1.05 ms later is a hold", [enter, out, came(10.0006), leave(10.00165)],
             [(77, 3, 10.0006, 10.00165)]),
            ("back 0.95 ms later is not", [enter, out, came(10.0006), leave(10.00155)], []),
            ("off its CPU again inside the call: each stretch on a CPU",
             [enter, out, came(10.0006), off(10.0206), came(10.0300, 4), leave(10.0350, 4)],
             [(77, 3, 10.0006, 10.0206), (77, 4, 10.03, 10.035)]),
            ("a call that never slept counts from its entry",
             [enter, leave(10.003, 2)], [(77, 2, 10.0, 10.003)]),
            ("a return without its entry", [out, came(10.0006), leave(10.0206)], []),
            ("on a CPU outside a sleep call", [came(10.0006), off(10.0206), enter, leave(10.0001, 2)], []),
            ("another thread's return", [enter, out, came(10.0006), leave(10.0206).replace("-77", "-78")], []),
        ]
        for name, lines, want in rows:
            with self.subTest(name):
                holds = []
                record = sched_record.Holds(holds)
                for line in lines:
                    record.line(line)
                self.assertEqual([(t, c, round(a, 6), round(b, 6)) for t, c, a, b in holds], want)
        holds = []
        record = sched_record.Holds(holds)
        for line in [enter, out, came(10.0006), leave(10.0206)]:
            record.line(line, keep=lambda tid: tid != 77)
        self.assertEqual(holds, [], "a thread the filter leaves out")

    def test_only_changes_are_kept(self):
        places = {}
        for tid, t, cpu in [(5, 1.0, 0), (5, 1.1, 0), (5, 1.2, 3), (5, 1.3, 3), (6, 1.3, 3)]:
            sched_record.place(places, tid, t, cpu)
        self.assertEqual(places, {5: [(1.0, 0), (1.2, 3)], 6: [(1.3, 3)]})


if __name__ == "__main__":
    unittest.main(verbosity=2)
