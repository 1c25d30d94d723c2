"""The machine rule watching a running encoder: MachineRule(pid, probe)."""
import os
import threading

from machine_rule import SAMPLE_S, Evidence, judge
from sched_record import SchedRecord
from stall_probe import StallProbe
from thread_sampler import PCR_TIMER_NAME, ThreadSampler


class MachineRule:
    """Watches a running encoder (its pid) and judges its missed margins:
    judge(kind, wall, margin_ms[, loss_ms, within, picture_ms]) -> (the machine's?, evidence).
    Samples its threads (thread_sampler.py), reads the scheduler's record of
    where they ran (sched_record.py) and runs cpu_stall_probe beside it
    (stall_probe.py); the rule (machine_rule.py) judges from what they gathered."""

    def __init__(self, pid, probe, keep=3600.0, log=print):
        self.pid = pid
        self.log = log
        self.lock = threading.Lock()
        self.evidence = Evidence()
        self.probe = StallProbe(probe, self.evidence, self.lock, log)
        self.ours = {}      # tid -> a thread of the encoder?
        self.record = SchedRecord(("encode", PCR_TIMER_NAME), self.evidence.places, self.lock, self.is_ours,
                                  holds=self.evidence.holds, runnable=self.evidence.runnable,
                                  gaps=self.evidence.gaps)
        self.evidence.record_since = self.record.since
        if self.record.error:
            log(f"machine rule: no scheduler record ({self.record.error}): where a thread ran and how long it "
                f"waited for a CPU are sampled every {SAMPLE_S:g} s, and a stall counts only as far as that wait "
                "covers it")
        elif self.record.sleep_error:
            log(f"machine rule: {self.record.sleep_error}: a thread held in the kernel inside its sleep call "
                "is not seen")
        if self.record.timer_error and not self.record.error:
            log(f"machine rule: {self.record.timer_error}: a thread woken late by a CPU that stood still while "
                "it slept is not seen")
        self.sampler = ThreadSampler(pid, self.evidence, self.lock, keep)

    def is_ours(self, tid):
        if tid not in self.ours:
            self.ours[tid] = os.path.exists(f"/proc/{self.pid}/task/{tid}")
        return self.ours[tid]

    def judge(self, kind, wall, margin_ms, loss_ms=None, within=None, picture_ms=None):
        with self.lock:
            return judge(self.evidence, kind, wall, margin_ms, loss_ms, within, picture_ms)

    def describe(self):
        """Each thread's role and id, as the rule tells them apart."""
        with self.lock:
            return ", ".join(f"{r} {t}" for t, r in sorted(self.evidence.roles.items()))

    def faults(self, misses):
        """Of the missed margins (kind, wall, margin ms, detail[, loss ms]), those
        the rule does not put down to the machine, each with its evidence; and how
        many it does."""
        out, machine = [], 0
        for kind, wall, margin_ms, detail, *loss in misses:
            theirs, why = self.judge(kind, wall, margin_ms, *loss)
            if theirs:
                machine += 1
            else:
                out.append(f"{detail}: {why}")
        return out, machine

    def close(self):
        self.sampler.close()
        self.record.close()
        self.probe.close()
        timers, late = {}, {}
        for counts, into in ((self.record.runnable.timers, timers), (self.record.runnable.late, late)):
            for tid, n in counts.items():
                role = self.evidence.roles.get(tid, "other")
                into[role] = into.get(role, 0) + n
        if timers:
            self.log("machine rule: the record read the timers of the threads' sleep calls (woken after the "
                     "expiry: queued from it): " + ", ".join(f"{r} {n} ({late.get(r, 0)} woken after)"
                                                             for r, n in sorted(timers.items())))
        if self.record.lost:
            self.log(f"machine rule: the scheduler's record lost {self.record.lost} events in "
                     f"{len(self.evidence.gaps)} stretch(es): no verdict took evidence from them")
