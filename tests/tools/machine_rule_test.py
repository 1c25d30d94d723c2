"""The machine rule puts a missed margin down to the machine only for time a
responsible thread could not run (queued on a CPU that stood still, or held in
the kernel inside its sleep call), long enough for the loss and inside its
window: judged on made-up evidence (no encoder); the threads told apart as a
running encoder shows them; the scheduler's record read as the kernel writes
it, lost events included. (machine_watch_test.py runs the probe and the record
on this machine.)"""
import itertools
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import sched_record  # noqa: E402
from machine_rule import SAMPLE_S, Evidence, Sample, Stall, fifo_margin_ms, judge  # noqa: E402
from machine_rule_fixtures import all_queued_on_cpu0  # noqa: E402
from thread_sampler import SCHED_FIFO, roles_in_creation_order  # noqa: E402

MISS = 2.0          # wall time of the missed margin in every case
AUDIO_MARGIN = 1024 / 48 * 198 / 200   # the FIFO's sample frames, ms
PICTURE = 3003 / 90        # NTSC picture period, ms
PACKET = 198 / 48          # an audio packet's sample frames, ms
PCR_MARGIN = 40 / 4        # a quarter of the 40-ms PCR interval
# What the record must count for one packet lost: the margin less the reader's poll.
ONE_PACKET = AUDIO_MARGIN - 0.5   # 20.62 ms


def overlap(stretches):
    """ms of the stretches [(a, b)] that lie before t, as a function of t."""
    return lambda t: sum(max(0.0, min(t, b) - a) for a, b in stretches) * 1000


def made(threads, stalls=(), watched=(0, 1), record=None):
    """Evidence sampled every SAMPLE_S from 0 to 3 s: threads maps a tid to
    (role, cpu(t), waits [(a, b)] for a CPU, runs [(a, b)]); stalls, the
    probe's (cpu, start, late ms, queued ms); record, the scheduler's, complete
    from 0 s on: a dict of places (tid -> [(s, CPU)]), runnable and holds
    ([(tid, CPU, from, to)]) and gaps ([(CPU, from, to)]). Without a record the
    rule has the samples only."""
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
    if record is not None:
        e.record_since = record.get("since", 0.0)
        e.places = {tid: list(steps) for tid, steps in record.get("places", {}).items()}
        e.runnable = list(record.get("runnable", ()))
        e.holds = list(record.get("holds", ()))
        e.gaps = list(record.get("gaps", ()))
    return e


def on(cpu):
    return lambda t: cpu


# A thread's sampled run-queue wait all through the stalls of a case: what the
# samples show of a thread queued on a CPU that stood still.
WAITING = [(1.0, 2.5)]


def queued(tid, cpu, a, b):
    """The record of a thread queued on a CPU from a to b s."""
    return {"places": {tid: [(0.5, cpu)]}, "runnable": [(tid, cpu, a, b)]}


def record_of(lines):
    """The record that the trackers make of trace_pipe's lines, begun at 0 s."""
    record = {"holds": [], "runnable": [], "gaps": []}
    trackers = (sched_record.Gaps(record["gaps"], 0.0), sched_record.Holds(record["holds"]),
                sched_record.Runnable(record["runnable"]))
    for line in lines:
        for tracker in trackers:
            tracker.line(line)
    return record


def switch(t, cpu, left, state, came, names):
    """A sched_switch line; names: tid -> comm (0 is the CPU's idle task)."""
    names = {0: f"swapper/{cpu}", **names}
    return (f"  {names[left]}-{left}  [00{cpu}] d..2. {t:.6f}: sched_switch: prev_comm={names[left]} "
            f"prev_pid={left} prev_prio=0 prev_state={state} ==> next_comm={names[came]} next_pid={came} "
            "next_prio=0")


def waking(t, tid, name, target, cpu=2):
    return f"  <idle>-0  [00{cpu}] dNh2. {t:.6f}: sched_waking: comm={name} pid={tid} prio=0 target_cpu=00{target}"


def timed_wait(tid, name, cpu, due, woken, back=None, ret=None, timed=True, target=None):
    """trace_pipe's lines of a thread's condition-variable wait on a CPU, from
    1.9 s: the futex call's entry (the kernel reads only a timed wait's), the
    timer it armed due at `due`, asleep; its wake-up at `woken` for the CPU
    `target` (its own), back on that CPU at `back` (just after), the call's
    return at `ret` (just after)."""
    target = cpu if target is None else target
    back = woken + 0.00001 if back is None else back
    ret = back + 0.0001 if ret is None else ret
    lines = [f"  {name}-{tid}  [00{cpu}] ..... 1.900000: sys_futex(uaddr: 0x7f3a5c0010a8, op: 0x89, val: 0, "
             "utime: 0x7f3a5bffe9d0, uaddr2: 0, val3: 0xffffffff)",
             f"  {name}-{tid}  [00{cpu}] d..1. 1.900005: hrtimer_start: hrtimer=00000000fd7a5299 "
             f"function=hrtimer_wakeup expires={round(due * 1e9)} softexpires={round(due * 1e9)} mode=ABS "
             "was_armed=0"] if timed else []
    return lines + [switch(1.90001, cpu, tid, "S", 0, {tid: name}), waking(woken, tid, name, target),
                    switch(back, target, 0, "R", tid, {tid: name}),
                    f"  {name}-{tid}  [00{target}] ..... {ret:.6f}: sys_futex -> 0xffffffffffffff92"]


class Rule(unittest.TestCase):
    def test_verdicts_from_samples(self):
        """Without the scheduler's record: a stall where the samples put a
        responsible thread waiting for a CPU, its NEED less the probe's period
        (a CPU that stood still S ms made it late at least S - 1 ms)."""
        reader = ("reader", on(0), WAITING, [])
        video = {11: ("video", on(0), WAITING, []), 12: ("capture", on(0), WAITING, [])}
        timer = {20: ("pcr timer", on(0), WAITING, []), 11: ("video", on(1), WAITING, []),
                 14: ("audio", on(1), WAITING, [])}
        ring = {21: ("caption receiver", on(1), WAITING, []), 11: ("video", on(0), WAITING, [])}
        cases = [
            # name, kind, margin ms, loss ms (None: the older form), threads,
            # probe's stalls (cpu, start, late ms, queued ms), machine's?
            ("the encoder's own higher-priority thread held the video thread up", "missed-picture", PICTURE, PICTURE,
             {11: ("video", on(0), [(1.95, 1.99)], []), 12: ("capture", on(1), [], []),
              13: ("reader", on(0), [], [(1.95, 1.99)])},
             [(0, 1.95, 100.0, 100.0)], False),
            ("the reader waited behind the encoder's capture at the same priority", "audio-overflow", AUDIO_MARGIN,
             PACKET, {13: ("reader", on(0), [(1.98, 2.0)], []), 12: ("capture", on(0), [], [(1.98, 2.0)])},
             [(0, 1.98, 50.0, 49.0)], False),
            ("a late probe on the reader's CPU, partly queued", "audio-overflow", AUDIO_MARGIN, PACKET, {13: reader},
             [(0, 1.98, 30.0, 25.0)], False),
            # An overflow of one packet: 20.62 ms, less the probe's period.
            ("an overflow of 198 samples after a 19.7 ms stall on the reader's CPU", "audio-overflow",
             AUDIO_MARGIN, PACKET, {13: reader}, [(0, 1.98, 19.7, 0.0)], True),
            ("an overflow of 198 samples after a 19.5 ms stall on the reader's CPU", "audio-overflow",
             AUDIO_MARGIN, PACKET, {13: reader}, [(0, 1.98, 19.5, 0.0)], False),
            ("the same overflow with the stall on a CPU where the reader did not run", "audio-overflow",
             AUDIO_MARGIN, PACKET, {13: reader}, [(1, 1.98, 19.7, 0.0)], False),
            # Three packets: two come with the resync's rounding, the third took its own time.
            ("an overflow of three packets after a 23.9 ms stall", "audio-overflow", AUDIO_MARGIN, 3 * PACKET,
             {13: reader}, [(0, 1.97, 23.9, 0.0)], True),
            ("an overflow of three packets after a 23.6 ms stall", "audio-overflow", AUDIO_MARGIN, 3 * PACKET,
             {13: reader}, [(0, 1.97, 23.6, 0.0)], False),
            ("a repeated audio PTS after a 20.0 ms stall", "audio-pts-repeated", 1024 / 48, None, {13: reader},
             [(0, 1.98, 20.0, 0.0)], True),
            ("a repeated audio PTS after a 19.7 ms stall", "audio-pts-repeated", 1024 / 48, None, {13: reader},
             [(0, 1.98, 19.7, 0.0)], False),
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
             {**timer, 21: ("caption receiver", on(2), WAITING, [])}, [(2, 1.97, 40.0, 0.0)], False),
            ("a PCR gap at the end is the PCR timer's too", "pcr-gap-at-end", PCR_MARGIN, 10.0, timer,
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
             {11: ("video", on(1), WAITING, []), 14: ("audio", on(0), WAITING, [])}, [(1, 1.9, 120.0, 0.0)],
             False),
            ("a late audio release with a 32.6 ms stall where the audio thread ran", "audio-release-late",
             PICTURE, None, {14: ("audio", on(0), WAITING, [])}, [(0, 1.95, 32.6, 0.0)], True),
            ("a late audio release with a 32.2 ms stall where the audio thread ran", "audio-release-late",
             PICTURE, None, {14: ("audio", on(0), WAITING, [])}, [(0, 1.95, 32.2, 0.0)], False),
            # Where the reader ran when its CPU stood still.
            ("a stall on the CPU the reader moved to", "audio-overflow", AUDIO_MARGIN, PACKET,
             {13: ("reader", lambda t: 0 if t < 1.9 else 1, WAITING, [])}, [(1, 1.96, 40.0, 0.0)], True),
            ("a stall on the CPU the reader had left long before", "audio-overflow", AUDIO_MARGIN, PACKET,
             {13: ("reader", lambda t: 1 if t < 0.5 else 0, WAITING, [])}, [(1, 1.96, 40.0, 0.0)], False),
        ]
        for name, kind, margin, loss, threads, stalls, machine in cases:
            with self.subTest(name):
                theirs, why = judge(made(threads, stalls), kind, MISS, margin, loss)
                self.assertEqual(theirs, machine, why)
                self.assertIn("(sampled)", why)

    def test_samples_count_a_stall_only_as_far_as_the_thread_waited(self):
        """Without the record a stall counts for a thread only as far as its
        run-queue wait from the sample before the stall to the one after covers
        it: the video thread asleep on CPU 0 (no wait, no run time) while CPU 0
        stood still 70 ms lost nothing to it. A picture needs 66.7 ms, less the
        probe's 1 ms: 65.7 ms."""
        stall = [(0, 1.92, 70.0, 0.0)]   # samples at 1.90 and 2.00 s around it
        cases = [
            # name, the video thread's waits for a CPU, machine's?
            ("asleep on the CPU that stood still", [], False),
            ("waiting for a CPU all through it", [(1.92, 1.99)], True),
            ("waiting 65.8 ms of it", [(1.92, 1.9858)], True),
            ("waiting 65.6 ms of it", [(1.92, 1.9856)], False),
            ("waiting 70 ms up to the sample before it", [(1.83, 1.90)], False),
            ("waiting 70 ms from the sample after it", [(2.00, 2.07)], False),
        ]
        for name, waits, machine in cases:
            with self.subTest(name):
                e = made({11: ("video", on(0), waits, []), 12: ("capture", on(1), [], [])}, stall)
                theirs, why = judge(e, "missed-picture", MISS, PICTURE, PICTURE)
                self.assertEqual(theirs, machine, why)
                self.assertIn("(sampled)", why)
        theirs, why = judge(made({11: ("video", on(0), [], []), 12: ("capture", on(1), [], [])}, stall),
                            "missed-picture", MISS, PICTURE, PICTURE)
        self.assertIn("only CPU 0 stood still 70.0 ms where the video ran (sampled), which waited for a CPU "
                      "0.0 ms around it", why)

    def test_only_time_it_could_not_run_counts(self):
        """From the record: the time a responsible thread was queued on a CPU
        while it stood still (at least the overlap less the probe's own wait
        there), or held in its sleep call, in one stretch with no moment it ran,
        against the margin's own arithmetic: 20.62 ms for one packet."""
        reader = {13: ("reader", on(1), [], [])}
        video = {11: ("video", on(0), [], []), 12: ("capture", on(1), [], [])}

        def hold(a, ms, cpu=0):
            return (13, cpu, a, a + ms / 1000)
        cases = [
            # name, kind, margin, loss, threads, stalls, record, machine's?
            ("queued 20.7 ms on a CPU that stood still", "audio-overflow", AUDIO_MARGIN, PACKET, reader,
             [(0, 1.95, 50.0, 0.0)], queued(13, 0, 1.97, 1.9907), True),
            ("queued 20.5 ms on a CPU that stood still", "audio-overflow", AUDIO_MARGIN, PACKET, reader,
             [(0, 1.95, 50.0, 0.0)], queued(13, 0, 1.97, 1.9905), False),
            ("queued all through a stall whose probe waited 9.3 ms of 30 behind another task", "audio-overflow",
             AUDIO_MARGIN, PACKET, reader, [(0, 1.96, 30.0, 9.3)], queued(13, 0, 1.95, 1.999), True),
            ("queued all through a stall whose probe waited 9.5 ms of 30 behind another task", "audio-overflow",
             AUDIO_MARGIN, PACKET, reader, [(0, 1.96, 30.0, 9.5)], queued(13, 0, 1.95, 1.999), False),
            ("queued on another CPU than the one that stood still", "audio-overflow", AUDIO_MARGIN, PACKET, reader,
             [(0, 1.95, 40.0, 0.0)], queued(13, 1, 1.96, 1.99), False),
            ("queued before the stall, running through it", "audio-overflow", AUDIO_MARGIN, PACKET, reader,
             [(0, 1.96, 40.0, 0.0)], queued(13, 0, 1.90, 1.96), False),
            # The review's case: the video thread asleep on CPU 0 waiting for a lock, CPU 0 still 70 ms.
            ("the video thread asleep on the CPU that stood still 70 ms", "missed-picture", PICTURE, PICTURE, video,
             [(0, 1.92, 70.0, 0.0)], {"places": {11: [(0.5, 0)], 12: [(0.5, 1)]}}, False),
            ("the video thread woken on the CPU that stood still 70 ms, 66.8 ms into it", "missed-picture", PICTURE,
             PICTURE, video, [(0, 1.92, 70.0, 0.0)], queued(11, 0, 1.9232, 1.99), True),
            ("the video thread woken on the CPU that stood still 70 ms, 66.6 ms into it", "missed-picture", PICTURE,
             PICTURE, video, [(0, 1.92, 70.0, 0.0)], queued(11, 0, 1.9234, 1.99), False),
            # Holds, timed exactly: no allowance (the review's 18.7 ms hold is the encoder's).
            ("held 20.7 ms in the sleep call", "audio-overflow", AUDIO_MARGIN, PACKET, reader, [],
             {"holds": [hold(1.97, 20.7)]}, True),
            ("held 20.5 ms in the sleep call", "audio-overflow", AUDIO_MARGIN, PACKET, reader, [],
             {"holds": [hold(1.97, 20.5)]}, False),
            ("held 18.7 ms in the sleep call", "audio-overflow", AUDIO_MARGIN, PACKET, reader, [],
             {"holds": [hold(1.97, 18.7)]}, False),
            # At time scale 4 the margin is 5.28 ms: 4.78 ms for a packet.
            ("held 4.8 ms at time scale 4", "audio-overflow", AUDIO_MARGIN / 4, PACKET / 4, reader, [],
             {"holds": [hold(1.99, 4.8)]}, True),
            ("held 4.7 ms at time scale 4", "audio-overflow", AUDIO_MARGIN / 4, PACKET / 4, reader, [],
             {"holds": [hold(1.99, 4.7)]}, False),
            ("held 2.8 ms at time scale 4", "audio-overflow", AUDIO_MARGIN / 4, PACKET / 4, reader, [],
             {"holds": [hold(1.99, 2.8)]}, False),
            ("a hold of the video thread, for an overflow", "audio-overflow", AUDIO_MARGIN, PACKET,
             {**reader, 11: ("video", on(1), [], [])}, [], {"holds": [(11, 1, 1.95, 1.99)]}, False),
            ("the longest hold decides", "audio-overflow", AUDIO_MARGIN, PACKET, reader, [],
             {"holds": [hold(1.90, 5.0), hold(1.97, 20.7)]}, True),
            # Stretches that meet are one, across CPUs; those that do not meet do not add.
            ("queued 10 ms on CPU 0 and 10.7 ms on CPU 1, moved between", "audio-overflow", AUDIO_MARGIN, PACKET,
             reader, [(0, 1.96, 30.0, 0.0), (1, 1.97, 30.0, 0.0)],
             {"runnable": [(13, 0, 1.97, 1.98), (13, 1, 1.98, 1.9907)]}, True),
            ("queued 10 ms on CPU 0 and 10.7 ms on CPU 1, running a moment between", "audio-overflow", AUDIO_MARGIN,
             PACKET, reader, [(0, 1.96, 30.0, 0.0), (1, 1.97, 30.0, 0.0)],
             {"runnable": [(13, 0, 1.97, 1.98), (13, 1, 1.9801, 1.9908)]}, False),
            ("queued 10 ms on a CPU that stood still, then held 10.7 ms", "audio-overflow", AUDIO_MARGIN, PACKET,
             reader, [(0, 1.96, 30.0, 0.0)], {"runnable": [(13, 0, 1.97, 1.98)], "holds": [hold(1.98, 10.7)]},
             True),
            ("queued 10 ms on a CPU that stood still, then held 10.5 ms", "audio-overflow", AUDIO_MARGIN, PACKET,
             reader, [(0, 1.96, 30.0, 0.0)], {"runnable": [(13, 0, 1.97, 1.98)], "holds": [hold(1.98, 10.5)]},
             False),
            ("held 10 ms, then queued 10.7 ms on a CPU that stood still", "audio-overflow", AUDIO_MARGIN, PACKET,
             reader, [(1, 1.96, 40.0, 0.0)], {"holds": [hold(1.97, 10.0)], "runnable": [(13, 1, 1.98, 1.9907)]},
             True),
            # The probe's own wait is taken off each stall the stretch met, not once for all.
            ("queued 15 ms in each of two stalls whose probes waited 4.65 ms", "audio-overflow", AUDIO_MARGIN,
             PACKET, reader, [(0, 1.96, 40.0, 4.65), (1, 1.96, 40.0, 4.65)],
             {"runnable": [(13, 0, 1.97, 1.985), (13, 1, 1.985, 2.0)]}, True),
            ("queued 15 ms in each of two stalls whose probes waited 4.75 ms", "audio-overflow", AUDIO_MARGIN,
             PACKET, reader, [(0, 1.96, 40.0, 4.75), (1, 1.96, 40.0, 4.75)],
             {"runnable": [(13, 0, 1.97, 1.985), (13, 1, 1.985, 2.0)]}, False),
            # Lost events: a stretch that meets them proves nothing.
            ("held 25 ms, events lost on another CPU meanwhile", "audio-overflow", AUDIO_MARGIN, PACKET, reader, [],
             {"holds": [hold(1.97, 25.0)], "gaps": [(3, 1.98, 1.985)]}, False),
            ("held 25 ms, events lost on another CPU just before", "audio-overflow", AUDIO_MARGIN, PACKET, reader, [],
             {"holds": [hold(1.97, 25.0)], "gaps": [(3, 1.96, 1.9699)]}, True),
            ("held 25 ms, events lost on another CPU just after", "audio-overflow", AUDIO_MARGIN, PACKET, reader, [],
             {"holds": [hold(1.97, 25.0)], "gaps": [(3, 1.9951, 2.01)]}, True),
            ("held 25 ms, events lost from inside it on, not found again", "audio-overflow", AUDIO_MARGIN, PACKET,
             reader, [], {"holds": [hold(1.97, 25.0)], "gaps": [(1, 1.99, None)]}, False),
            ("queued 25 ms on a CPU that stood still, events lost meanwhile", "audio-overflow", AUDIO_MARGIN, PACKET,
             reader, [(0, 1.96, 40.0, 0.0)], {**queued(13, 0, 1.97, 1.995), "gaps": [(0, 1.99, 1.991)]}, False),
        ]
        for name, kind, margin, loss, threads, stalls, record, machine in cases:
            with self.subTest(name):
                theirs, why = judge(made(threads, stalls, watched=(0, 1, 3), record=record), kind, MISS, margin,
                                    loss)
                self.assertEqual(theirs, machine, why)
                self.assertNotIn("(sampled)", why)
                if "lost" in name and not machine:
                    self.assertIn("the scheduler's record lost events", why)

    def test_verdicts_from_the_kernels_lines(self):
        """The record as the kernel writes it, through the trackers to the
        verdict. The review's case: a sleep call's entry, events lost, its return
        20 ms later: no hold is made, and the verdict says why; with nothing lost
        the same lines make a hold of the machine's. A reader asleep while its CPU
        stood still 25 ms is the machine's only where its own timer was due on
        that CPU during the stall."""
        enter = "  encode-13  [000] ..... 1.970000: sys_clock_nanosleep(which_clock: 1, flags: 1, rqtp: 7f, rmtp: 0)"
        armed = ("  encode-13  [000] d..1. 1.970005: hrtimer_start: hrtimer=00000000fd7a5299 function=hrtimer_wakeup "
                 "expires=1970505000 softexpires=1970455000 mode=REL was_armed=0")
        out = ("  encode-13  [000] d..2. 1.970010: sched_switch: prev_comm=encode prev_pid=13 prev_prio=0 "
               "prev_state=S ==> next_comm=swapper/0 next_pid=0 next_prio=120")
        wake = "  <idle>-0  [000] dNh2. 1.995500: sched_waking: comm=encode pid=13 prio=0 target_cpu=000"
        came = ("  <idle>-0  [000] d..2. 1.995510: sched_switch: prev_comm=swapper/0 prev_pid=0 prev_prio=120 "
                "prev_state=R ==> next_comm=encode next_pid=13 next_prio=0")
        leave = "  encode-13  [000] ..... 1.995600: sys_clock_nanosleep -> 0x0"
        still = [(0, 1.9705, 25.0, 0.0)]   # CPU 0 stood still from the timer's expiry to the wake-up
        rows = [
            ("back on its CPU 23 ms before the return", [enter, out, wake.replace("1.995500", "1.972500"),
                                                         came.replace("1.995510", "1.972510"), leave], [], True),
            ("events lost inside the call", [enter, "CPU:0 [LOST 5000 EVENTS]", leave], [], False),
            ("events lost after the entry", [enter, out, "CPU:0 [LOST 12 EVENTS]", came, leave], [], False),
            ("its timer due during the stall", [enter, armed, out, wake, came, leave], still, True),
            ("no timer of its own: asleep through the stall", [enter, out, wake, came, leave], still, False),
            ("its timer due after the stall", [enter, armed.replace("1970505000", "1995400000"), out, wake, came,
                                               leave], still, False),
        ]
        for name, lines, stalls, machine in rows:
            with self.subTest(name):
                theirs, why = judge(made({13: ("reader", on(0), [], [])}, stalls, record=record_of(lines)),
                                    "audio-overflow", MISS, AUDIO_MARGIN, PACKET)
                self.assertEqual(theirs, machine, why)
                if "lost" in name:
                    self.assertIn("the scheduler's record lost events on CPU 0", why)

    def test_timed_waits_read_like_sleep_calls(self):
        """A condition variable's timed wait (a futex call with a timeout) is a
        sleep call: the timer it armed is the thread's due time, so a thread woken
        later than its expiry was queued on the CPU that armed it from the
        expiry, and a hold inside the call counts. A wake-up before the expiry
        (a notify) counts nothing; a lock's wait arms no timer (its entry is not
        even read). The PCR timer needs 20 ms for a 50 ms gap, the capture 66.7
        ms for a picture."""
        pcr = (20, "kudp PCR timer", 1)
        capture = (12, "encode", 0)
        threads = {20: ("pcr timer", on(1), [], []), 11: ("video", on(2), [], []), 14: ("audio", on(2), [], []),
                   12: ("capture", on(0), [], [])}
        timer_still = [(1, 1.96, 35.0, 0.0)]     # the timer's CPU, 1.960 to 1.995 s
        capture_still = [(0, 1.90, 95.0, 0.0)]   # the capture's CPU, 1.900 to 1.995 s
        rows = [
            # name, kind, margin, loss, lines, stalls, machine's?
            ("the PCR timer's wait, due 20.1 ms before its CPU went on", "pcr-gap", PCR_MARGIN, 10.0,
             timed_wait(*pcr, 1.9749, 1.995), timer_still, True),
            ("the PCR timer's wait, due 19.9 ms before its CPU went on", "pcr-gap", PCR_MARGIN, 10.0,
             timed_wait(*pcr, 1.9751, 1.995), timer_still, False),
            ("the same wait while another CPU stood still", "pcr-gap", PCR_MARGIN, 10.0,
             timed_wait(*pcr, 1.9749, 1.995), [(0, 1.96, 35.0, 0.0)], False),
            ("the PCR timer's wait, notified onto another CPU before its timer, due in the stall", "pcr-gap",
             PCR_MARGIN, 10.0, timed_wait(*pcr, 1.992, 1.985, target=2), timer_still, False),
            ("a lock's wait, woken as its CPU went on", "pcr-gap", PCR_MARGIN, 10.0,
             timed_wait(*pcr, 1.9749, 1.995, timed=False), timer_still, False),
            ("back on its CPU 20.1 ms before the wait's return", "pcr-gap", PCR_MARGIN, 10.0,
             timed_wait(*pcr, 1.9705, 1.9705, ret=1.99061), [], True),
            ("back on its CPU 19.9 ms before the wait's return", "pcr-gap", PCR_MARGIN, 10.0,
             timed_wait(*pcr, 1.9705, 1.9705, ret=1.99041), [], False),
            ("the capture's wait, due 66.8 ms before its CPU went on", "missed-picture", PICTURE, PICTURE,
             timed_wait(*capture, 1.9282, 1.995), capture_still, True),
            ("the capture's wait, due 66.4 ms before its CPU went on", "missed-picture", PICTURE, PICTURE,
             timed_wait(*capture, 1.9286, 1.995), capture_still, False),
        ]
        for name, kind, margin, loss, lines, stalls, machine in rows:
            with self.subTest(name):
                theirs, why = judge(made(threads, stalls, watched=(0, 1, 2), record=record_of(lines)), kind, MISS,
                                    margin, loss)
                self.assertEqual(theirs, machine, why)

    def test_lost_events_of_a_cpu_never_read_go_back_to_the_start(self):
        """Events lost on a CPU of which nothing was read may be as old as the
        record: the reader queued 1.950 to 1.985 s on CPU 0 (which stood still),
        an event of CPU 1 at 1.986 s, then events lost on CPU 3. Lost on CPU 1,
        they lie after its event, after the stretch."""
        reader = {13: "encode"}
        lines = [waking(1.95, 13, "encode", 0), switch(1.985, 0, 0, "R", 13, reader),
                 switch(1.986, 1, 0, "R", 11, {11: "encode"})]
        rows = [
            ("nothing lost", lines, True),
            ("lost on CPU 3, never read", lines + ["CPU:3 [LOST 40 EVENTS]"], False),
            ("lost on CPU 1 after its event", lines + ["CPU:1 [LOST 40 EVENTS]"], True),
        ]
        for name, lines, machine in rows:
            with self.subTest(name):
                e = made({13: ("reader", on(0), [], [])}, [(0, 1.95, 40.0, 0.0)], watched=(0, 1, 3),
                         record=record_of(lines))
                theirs, why = judge(e, "audio-overflow", MISS, AUDIO_MARGIN, PACKET)
                self.assertEqual(theirs, machine, why)
                if not machine:
                    self.assertIn("the scheduler's record lost events on CPU 3 from -2.000 to the end", why)

    def test_where_the_verdict_is_shown(self):
        e = made({11: ("video", on(0), [(1.9, 2.0)], []), 13: ("reader", on(0), [], [(1.9, 2.0)])},
                 [(0, 1.9, 100.0, 100.0), (3, 1.9, 70.0, 0.0)], watched=(0, 3))
        theirs, why = judge(e, "missed-picture", MISS, PICTURE, PICTURE)
        self.assertFalse(theirs)
        for part in ("no CPU where they ran stood still", "CPU 3 stood still 70.0 ms while none of them ran there",
                     "65.7 ms needed for a loss of 33.4 ms beyond 33.4 ms",
                     "the video (11) on CPU 0 (sampled) waited 100.0 ms for a CPU",
                     "the encoder's reader 100 ms ran meanwhile"):
            self.assertIn(part, why)
        e = made({13: ("reader", on(0), [], [])}, [(0, 1.96, 40.0, 0.0), (1, 1.97, 30.0, 0.0)],
                 record={"places": {13: [(0.5, 0), (1.98, 1)]}, "runnable": [(13, 0, 1.97, 1.98), (13, 1, 1.98, 1.995)],
                         "holds": [(13, 1, 1.995, 1.999)]})
        theirs, why = judge(e, "audio-overflow", MISS, AUDIO_MARGIN, PACKET)
        self.assertTrue(theirs, why)
        for part in ("the reader (13) could not run 29.0 ms (held in the kernel inside its sleep call 4.0 ms and "
                     "queued on a CPU that stood still 25.0 ms) from -0.030 to -0.001 s of the loss on CPU 0,1",
                     "20.6 ms needed for a loss of 4.1 ms beyond 21.1 ms", "the reader (13) on CPU 0,1 waited"):
            self.assertIn(part, why)
        # Asleep through a stall: the stall is shown, and that it did not count.
        e = made({11: ("video", on(0), [], []), 12: ("capture", on(1), [], [])},
                 [(0, 1.92, 70.0, 0.0), (3, 1.90, 90.0, 0.0)], watched=(0, 1, 3),
                 record={"places": {11: [(0.5, 0)], 12: [(0.5, 1)]}})
        theirs, why = judge(e, "missed-picture", MISS, PICTURE, PICTURE)
        self.assertFalse(theirs, why)
        self.assertIn("no responsible thread was queued on a CPU that stood still or held in its sleep call "
                      "(CPU 3 stood still 90.0 ms from -0.100 s, none of them on it)", why)
        e.stalls.pop()
        theirs, why = judge(e, "missed-picture", MISS, PICTURE, PICTURE)
        self.assertIn("(CPU 0 stood still 70.0 ms from -0.080 s, the video on it but not queued)", why)

    def test_the_threads_of_each_kind(self):
        """Each kind answers to its own threads, and to no other: each thread
        queued in turn on CPU 0, which stood still 990 ms. At the start the
        capture thread, which writes the tables then, answers for the tables and
        the PCR."""
        owners = {
            # kind: (margin, loss), the roles it answers to
            "audio-overflow": ((AUDIO_MARGIN, PACKET), {"reader"}),
            "audio-pts-repeated": ((AUDIO_MARGIN, 0.0), {"reader"}),
            "missed-picture": ((PICTURE, PICTURE), {"capture", "video"}),
            "au-late": ((PICTURE, PICTURE), {"capture", "video"}),
            "pcr-gap": ((PCR_MARGIN, 10.0), {"pcr timer", "video", "audio"}),
            "pcr-gap-at-start": ((PCR_MARGIN, 10.0), {"pcr timer", "capture", "video", "audio"}),
            "caption-ring-overflow": ((6 * PICTURE, 7 * PICTURE), {"caption receiver", "video"}),
            "psi-interval": ((400.0, 100.0), {"video"}),
            "psi-interval-at-start": ((400.0, 100.0), {"capture", "video"}),
            "audio-release-late": ((PICTURE, 0.0), {"audio"}),
        }
        roles = ["main", "caption receiver", "console", "capture", "video", "audio", "reader", "pcr timer"]
        threads = {tid: (role, on(1), [], []) for tid, role in enumerate(roles, 10)}
        for kind, ((margin, loss), theirs_roles) in owners.items():
            for tid, role in enumerate(roles, 10):
                with self.subTest(kind=kind, queued=role):
                    e = made(threads, [(0, 1.0, 990.0, 0.0)], record=queued(tid, 0, 1.0, 1.99))
                    theirs, why = judge(e, kind, MISS, margin, loss)
                    self.assertEqual(theirs, role in theirs_roles, why)

    def test_each_kinds_window_at_both_edges(self):
        """Each kind's window at both of its edges, every thread queued on CPU 0
        all the time: a stall whose part inside counts 0.1 ms more than NEED is
        the machine's, one 0.2 ms further out the encoder's. The window begins the
        kind's lookback and the spread (0.1 s) before the date; it ends at the
        date for a kind dated by a video PTS, a picture period (NTSC, given) after
        it for one dated by an audio PTS or a PCR."""
        P = PICTURE
        kinds = [
            # kind, margin, loss, NEED, lookback (ms), the window's end after the date (ms)
            ("audio-overflow", AUDIO_MARGIN, PACKET, ONE_PACKET, AUDIO_MARGIN + PACKET, P),
            ("audio-pts-repeated", AUDIO_MARGIN, 0.0, ONE_PACKET, AUDIO_MARGIN, P),
            ("missed-picture", P, P, 2 * P, 4 * P, 0.0),
            ("au-late", P, P, 2 * P, 4 * P, 0.0),
            ("pcr-gap", PCR_MARGIN, 10.0, 20.0, 20.0, P),
            ("pcr-gap-at-start", PCR_MARGIN, 10.0, 20.0, 20.0, P),
            ("caption-ring-overflow", 6 * P, 7 * P, 6 * P, 13 * P, 0.0),
            ("psi-interval", 400.0, 100.0, 500.0, 500.0, P),
            ("psi-interval-at-start", 400.0, 100.0, 500.0, 500.0, P),
            ("audio-release-late", P, 0.0, P, P, 0.0),
        ]
        for kind, margin, loss, need, lookback, after in kinds:
            start, end = MISS - lookback / 1000 - 0.1, MISS + after / 1000
            for edge, (inside, machine) in itertools.product(("start", "end"), ((need + 0.1, True),
                                                                                 (need - 0.1, False))):
                with self.subTest(kind=kind, edge=edge, inside=round(inside, 2)):
                    # 50 ms of the stall lie outside the window.
                    at = start - 0.05 if edge == "start" else end - inside / 1000
                    e = all_queued_on_cpu0([Stall(0, at, inside + 50.0, 0.0)])
                    theirs, why = judge(e, kind, MISS, margin, loss, picture_ms=PICTURE)
                    self.assertEqual(theirs, machine, why)

    def test_older_form_and_unknown_threads(self):
        cases = [
            ("a stall on the reader's CPU, by the older form", "audio-overflow", AUDIO_MARGIN, None,
             {13: ("reader", on(0), WAITING, [])}, [(0, 1.98, 19.7, 0.0)], True),
            ("no thread of the margin in the encoder", "audio-overflow", AUDIO_MARGIN, PACKET,
             {11: ("video", on(0), [], [])}, [(0, 1.98, 40.0, 0.0)], False),
            ("a margin of a kind no thread owns", "picture-colour", 10.0, 10.0,
             {20: ("pcr timer", on(1), [], [])}, [(1, 1.98, 60.0, 0.0)], False),
        ]
        for name, kind, margin, loss, threads, stalls, machine in cases:
            with self.subTest(name):
                theirs, why = judge(made(threads, stalls), kind, MISS, margin, loss)
                self.assertEqual(theirs, machine, why)
        e = made({13: ("reader", on(1), [], [])}, [(0, 1.96, 40.0, 0.0)],
                 record={"since": 1.95, "runnable": [(13, 0, 1.95, 2.0)]})
        theirs, why = judge(e, "audio-overflow", MISS, AUDIO_MARGIN, PACKET)
        self.assertIn("(sampled)", why, "a record that begins inside the window")
        self.assertFalse(theirs, why)

    def test_the_window(self):
        """The stretch behind a loss began at most its lookback and the dating
        spread (SPREAD_S, 0.1 s) before its date, and ended by the date's own
        error: a video-dated loss at its date, an audio- or PCR-dated one a
        picture period after it. Only the part inside counts."""
        video = {11: ("video", on(0), [], []), 12: ("capture", on(1), [], [])}
        reader = {13: ("reader", on(0), [], [])}
        timer = {20: ("pcr timer", on(0), [], [])}
        # The overflow of one packet looks back 21.1 + 4.1 ms and the spread: from 1.87475 s on.
        start = MISS - (AUDIO_MARGIN + PACKET) / 1000 - 0.1
        cases = [
            # name, kind, margin, loss, threads, stall (cpu, start, late ms), machine's?
            ("a stall 70 ms after an overflow's date", "audio-overflow", AUDIO_MARGIN, PACKET, reader,
             (0, MISS + 0.070, 40.0), False),
            ("a stall whose first 20.7 ms lie within a picture after an overflow's date", "audio-overflow",
             AUDIO_MARGIN, PACKET, reader, (0, MISS + PICTURE / 1000 - 0.0207, 40.0), True),
            ("a stall whose first 20.5 ms lie within a picture after an overflow's date", "audio-overflow",
             AUDIO_MARGIN, PACKET, reader, (0, MISS + PICTURE / 1000 - 0.0205, 40.0), False),
            ("a stall whose first 20.5 ms lie within a picture after a PCR gap's date", "pcr-gap", PCR_MARGIN,
             10.0, timer, (0, MISS + PICTURE / 1000 - 0.0205, 40.0), True),
            ("a stall whose first 19.5 ms lie within a picture after a PCR gap's date", "pcr-gap", PCR_MARGIN,
             10.0, timer, (0, MISS + PICTURE / 1000 - 0.0195, 40.0), False),
            ("a stall 10 ms after a missed picture's date", "missed-picture", PICTURE, PICTURE, video,
             (0, MISS + 0.010, 100.0), False),
            ("a stall up to a missed picture's date, 66.8 ms of it", "missed-picture", PICTURE, PICTURE, video,
             (0, MISS - 0.0668, 100.0), True),
            ("a stall up to 1 ms past a missed picture's date, 66.8 ms of it", "missed-picture", PICTURE, PICTURE,
             video, (0, MISS - 0.0658, 66.8), False),
            ("a stall whose last 20.7 ms lie in an overflow's window", "audio-overflow", AUDIO_MARGIN, PACKET,
             reader, (0, start + 0.0207 - 0.040, 40.0), True),
            ("a stall whose last 20.5 ms lie in an overflow's window", "audio-overflow", AUDIO_MARGIN, PACKET,
             reader, (0, start + 0.0205 - 0.040, 40.0), False),
            ("a stall on the reader's CPU 0.9 s before", "audio-overflow", AUDIO_MARGIN, PACKET, reader,
             (0, MISS - 0.9, 40.0), False),
            # A lost picture looks back the three waiting buffers and the loss: from 1.76653 s on.
            ("a stall whose last 67 ms lie in a lost picture's window", "missed-picture", PICTURE, PICTURE,
             video, (0, MISS - 4 * PICTURE / 1000 - 0.1 + 0.067 - 0.100, 100.0), True),
            ("a stall whose last 66.5 ms lie in a lost picture's window", "missed-picture", PICTURE, PICTURE,
             video, (0, MISS - 4 * PICTURE / 1000 - 0.1 + 0.0665 - 0.100, 100.0), False),
        ]
        for name, kind, margin, loss, threads, (cpu, at, late), machine in cases:
            with self.subTest(name):
                tid = next(iter(threads))
                e = made(threads, [(cpu, at, late, 0.0)], record=queued(tid, cpu, 1.0, 2.5))
                theirs, why = judge(e, kind, MISS, margin, loss, picture_ms=PICTURE)
                self.assertEqual(theirs, machine, why)
        # A caller that gives no picture period: PAL's 40 ms.
        for at, machine in ((MISS + 0.040 - 0.0207, True), (MISS + 0.040 - 0.0205, False)):
            e = made(reader, [(0, at, 40.0, 0.0)], record=queued(13, 0, 1.0, 2.5))
            self.assertEqual(judge(e, "audio-overflow", MISS, AUDIO_MARGIN, PACKET)[0], machine, at)
            self.assertFalse(judge(e, "audio-overflow", MISS, AUDIO_MARGIN, PACKET, picture_ms=PICTURE)[0])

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
        wait = ("  encode-77  [002] ..... 10.000000: sys_futex(uaddr: 0x7f3a5c0010a8, op: 0x89, val: 0, "
                "utime: 0x7f3a5bffe9d0, uaddr2: 0, val3: 0xffffffff)")
        waited = "  encode-77  [003] ..... 10.020600: sys_futex -> 0xffffffffffffff92"
        rows = [
            ("woken at once, back 20 ms later", [enter, out, came(10.0006), leave(10.0206)],
             [(77, 3, 10.0006, 10.0206)]),
            ("back 1.05 ms later is a hold", [enter, out, came(10.0006), leave(10.00165)],
             [(77, 3, 10.0006, 10.00165)]),
            ("back 0.95 ms later is not", [enter, out, came(10.0006), leave(10.00155)], []),
            ("a timed wait's return 20 ms after it was back", [wait, out, came(10.0006), waited],
             [(77, 3, 10.0006, 10.0206)]),
            ("off its CPU again inside the call: each stretch on a CPU",
             [enter, out, came(10.0006), off(10.0206), came(10.0300, 4), leave(10.0350, 4)],
             [(77, 3, 10.0006, 10.0206), (77, 4, 10.03, 10.035)]),
            ("a call that never slept counts from its entry",
             [enter, leave(10.003, 2)], [(77, 2, 10.0, 10.003)]),
            ("a return without its entry", [out, came(10.0006), leave(10.0206)], []),
            ("on a CPU outside a sleep call", [came(10.0006), off(10.0206), enter, leave(10.0001, 2)], []),
            ("another thread's return", [enter, out, came(10.0006), leave(10.0206).replace("-77", "-78")], []),
            # Lost events: no hold runs across them (the review's case), the next call is seen again.
            ("events lost inside the call", [enter, "CPU:2 [LOST 5000 EVENTS]", leave(10.0206, 2)], []),
            ("events lost while back on a CPU", [enter, out, came(10.0006), "CPU:5 [LOST 3 EVENTS]",
                                                 leave(10.0206)], []),
            ("events lost before the call", ["CPU:2 [LOST 5000 EVENTS]", enter, out, came(10.0006),
                                             leave(10.0206)], [(77, 3, 10.0006, 10.0206)]),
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

    def test_runnable_stretches(self):
        """A thread is queued on a CPU from its wake-up, or from its switch off a
        CPU still runnable (R, R+), to its switch onto one; a move while queued
        splits the stretch where it happened; lost events end what was open."""
        def switch(t, cpu, left, state, came):
            names = {77: "encode", 0: f"swapper/{cpu}", 90: "yes"}
            return (f"  x-{left}  [00{cpu}] d..2. {t:.6f}: sched_switch: prev_comm={names[left]} prev_pid={left} "
                    f"prev_prio=0 prev_state={state} ==> next_comm={names[came]} next_pid={came} next_prio=0")

        def woken(t, target, event="sched_wakeup", cpu=1):
            return f"  x-0  [00{cpu}] dNh2. {t:.6f}: {event}: comm=encode pid=77 prio=0 target_cpu=00{target}"

        def enter(t):
            return f"  encode-77  [002] ..... {t:.6f}: sys_clock_nanosleep(which_clock: 1, flags: 0, rqtp: 7f, rmtp: 0)"

        def leave(t):
            return f"  encode-77  [002] ..... {t:.6f}: sys_clock_nanosleep -> 0x0"

        def armed(t, due):
            return (f"  encode-77  [002] d..1. {t:.6f}: hrtimer_start: hrtimer=00000000fd7a5299 "
                    f"function=hrtimer_wakeup expires={round(due * 1e9)} softexpires={round(due * 1e9) - 50000} "
                    "mode=REL was_armed=0")

        def asleep(t):
            return switch(t, 2, 77, "S", 0)

        def moved(t, a, b):
            return (f"  x-0  [00{b}] dNh2. {t:.6f}: sched_migrate_task: comm=encode pid=77 prio=0 orig_cpu={a} "
                    f"dest_cpu={b}")
        rows = [
            ("woken, on its CPU 5 ms later", [woken(10.0, 3), switch(10.005, 3, 0, "R", 77)],
             [(77, 3, 10.0, 10.005)]),
            ("woken on its last CPU, moved, woken there", [woken(10.0, 3, "sched_waking"), moved(10.0001, 3, 4),
                                                          woken(10.0002, 4), switch(10.005, 4, 0, "R", 77)],
             [(77, 3, 10.0, 10.0001), (77, 4, 10.0001, 10.005)]),
            ("waking and wakeup for the same CPU are one stretch", [woken(10.0, 3, "sched_waking"), woken(10.001, 3),
                                                                    switch(10.005, 3, 0, "R", 77)],
             [(77, 3, 10.0, 10.005)]),
            ("pre-empted, back 8 ms later", [switch(10.0, 2, 77, "R", 90), switch(10.008, 2, 90, "S", 77)],
             [(77, 2, 10.0, 10.008)]),
            ("pre-empted (R+), moved, back on the other CPU", [switch(10.0, 2, 77, "R+", 90), moved(10.003, 2, 5),
                                                               switch(10.008, 5, 0, "R", 77)],
             [(77, 2, 10.0, 10.003), (77, 5, 10.003, 10.008)]),
            # Its timer expired as it went to sleep: woken on its CPU, it ran on,
            # slept, and its next wake-up is the only stretch.
            ("woken while still on its CPU", [switch(10.0, 2, 90, "S", 77), woken(10.001, 2), asleep(10.003),
                                              woken(10.005, 2), switch(10.006, 2, 0, "R", 77)],
             [(77, 2, 10.005, 10.006)]),
            ("woken while on a CPU before the record knew it there", [woken(10.001, 2), asleep(10.003),
                                                                      woken(10.005, 2), switch(10.006, 2, 0, "R", 77)],
             [(77, 2, 10.005, 10.006)]),
            ("asleep (S) until on a CPU again", [switch(10.0, 2, 77, "S", 0), switch(10.008, 2, 0, "R", 77)], []),
            ("asleep (D) until on a CPU again", [switch(10.0, 2, 77, "D", 0), switch(10.008, 2, 0, "R", 77)], []),
            ("asleep and moved", [switch(10.0, 2, 77, "S", 0), moved(10.003, 2, 5), switch(10.008, 5, 0, "R", 77)],
             []),
            ("events lost while queued", [woken(10.0, 3), "CPU:1 [LOST 7 EVENTS]", switch(10.005, 3, 0, "R", 77)],
             []),
            ("events lost before the wake-up", ["CPU:1 [LOST 7 EVENTS]", woken(10.0, 3),
                                                switch(10.005, 3, 0, "R", 77)], [(77, 3, 10.0, 10.005)]),
            # A sleep call's own timer: due at its expiry on the CPU that armed it.
            ("woken 20 ms after its timer expired", [enter(9.999), armed(9.999, 10.0), asleep(9.9991),
                                                     woken(10.02, 3), switch(10.021, 3, 0, "R", 77)],
             [(77, 2, 10.0, 10.02), (77, 3, 10.02, 10.021)]),
            ("woken before its timer expired", [enter(9.999), armed(9.999, 10.03), asleep(9.9991),
                                                woken(10.02, 2), switch(10.021, 2, 0, "R", 77)],
             [(77, 2, 10.02, 10.021)]),
            ("a timer armed outside a sleep call", [armed(9.999, 10.0), asleep(9.9991), woken(10.02, 3),
                                                    switch(10.021, 3, 0, "R", 77)], [(77, 3, 10.02, 10.021)]),
            ("a timer of a sleep call that returned", [enter(9.999), armed(9.999, 10.0), leave(9.9995),
                                                       asleep(9.9996), woken(10.02, 3), switch(10.021, 3, 0, "R", 77)],
             [(77, 3, 10.02, 10.021)]),
            ("events lost while asleep", [enter(9.999), armed(9.999, 10.0), asleep(9.9991), "CPU:6 [LOST 2 EVENTS]",
                                          woken(10.02, 3), switch(10.021, 3, 0, "R", 77)], [(77, 3, 10.02, 10.021)]),
            ("events lost inside the call, a timer armed after them", [enter(9.998), "CPU:6 [LOST 2 EVENTS]",
                                                                       armed(9.999, 10.0), asleep(9.9991),
                                                                       woken(10.02, 3), switch(10.021, 3, 0, "R", 77)],
             [(77, 3, 10.02, 10.021)]),
            # Pre-empted inside the call (R+) after arming its timer, and moved: queued
            # from then on where it is, whatever its timer does.
            ("pre-empted after arming, moved, woken by its timer", [enter(9.999), armed(9.999, 10.0),
                                                                    switch(9.9992, 2, 77, "R+", 90),
                                                                    moved(9.9995, 2, 5), woken(10.02, 5),
                                                                    switch(10.021, 5, 0, "R", 77)],
             [(77, 2, 9.9992, 9.9995), (77, 5, 9.9995, 10.021)]),
        ]
        for name, lines, want in rows:
            with self.subTest(name):
                stretches = []
                record = sched_record.Runnable(stretches)
                for line in lines:
                    record.line(line)
                self.assertEqual([(t, c, round(a, 6), round(b, 6)) for t, c, a, b in stretches], want)
        stretches = []
        record = sched_record.Runnable(stretches)
        for line in rows[0][1]:
            record.line(line, keep=lambda tid: tid != 77)
        self.assertEqual(stretches, [], "a thread the filter leaves out")

    def test_lost_stretches(self):
        """Events lost on a CPU lie between the last event read of it (of a CPU
        never read, the record's start) and the next one kept."""
        def at(t, cpu):
            return (f"  encode-77  [00{cpu}] d..2. {t:.6f}: sched_switch: prev_comm=encode prev_pid=77 prev_prio=0 "
                    "prev_state=S ==> next_comm=swapper/0 next_pid=0 next_prio=120")
        rows = [
            ("between two events of its CPU", [at(10.0, 2), at(10.01, 3), "CPU:2 [LOST 40 EVENTS]", at(10.05, 2)],
             [(2, 10.0, 10.05)]),
            ("not found again", [at(10.0, 2), "CPU:2 [LOST 40 EVENTS]", at(10.05, 3)], [(2, 10.0, None)]),
            ("on a CPU not seen before: from the record's start", [at(10.0, 2), "CPU:4 [LOST 1 EVENTS]",
                                                                   at(10.02, 4)], [(4, 9.5, 10.02)]),
            ("nothing lost", [at(10.0, 2), at(10.05, 2)], []),
        ]
        for name, lines, want in rows:
            with self.subTest(name):
                gaps = []
                record = sched_record.Gaps(gaps, 9.5)
                for line in lines:
                    record.line(line)
                self.assertEqual(gaps, want)

    def test_only_changes_are_kept(self):
        places = {}
        for tid, t, cpu in [(5, 1.0, 0), (5, 1.1, 0), (5, 1.2, 3), (5, 1.3, 3), (6, 1.3, 3)]:
            sched_record.place(places, tid, t, cpu)
        self.assertEqual(places, {5: [(1.0, 0), (1.2, 3)], 6: [(1.3, 3)]})


if __name__ == "__main__":
    unittest.main(verbosity=2)
