"""The encoder's threads, told apart, and their figures from /proc, sampled
every SAMPLE_S: each thread's CPU ("processor" of /proc/PID/task/TID/stat), its
run-queue wait and its run time (schedstat), into the rule's evidence.

The encoder's threads are told apart without help from it: the platform's carry
names ("kudp PCR timer", "TraceUtil"); the program's own, in the order they were
created (thread ids are handed out in order, cyclically), have the policies and
priorities main gives them: the caption receiver and the console at the lowest
real-time priority (in that order), the capture at the highest, the video thread
one below, the audio thread two below, and the FIFO reader, which the audio
thread starts, at the highest again.
"""
import os
import threading
import time

from machine_rule import SAMPLE_S, Sample

SCHED_FIFO, SCHED_RR = 1, 2
PCR_TIMER_NAME = "kudp PCR timer"


def roles_in_creation_order(threads, fifo_max):
    """{tid: role} of a process's threads, from [(tid, name, policy, rt_priority)]
    in creation order; the first is the main thread (whose name the program's
    own threads carry)."""
    if not threads:
        return {}
    program = threads[0][1]
    roles = {threads[0][0]: "main"}
    lowest = ["caption receiver", "console"]
    audio_seen = False
    for tid, name, policy, prio in threads[1:]:
        if name == PCR_TIMER_NAME:
            roles[tid] = "pcr timer"
        elif name != program or policy not in (SCHED_FIFO, SCHED_RR):
            continue
        elif prio == fifo_max:
            roles[tid] = "reader" if audio_seen else "capture"
        elif prio == fifo_max - 1:
            roles[tid] = "video"
        elif prio == fifo_max - 2:
            roles[tid] = "audio"
            audio_seen = True
        elif prio == 1 and lowest:
            roles[tid] = lowest.pop(0)
    return roles


def read_stat(pid, tid):
    """(name, policy, rt_priority, processor) of a thread, or None."""
    try:
        with open(f"/proc/{pid}/task/{tid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    name = stat[stat.index("(") + 1:stat.rindex(")")]
    fields = stat[stat.rindex(")") + 2:].split()  # fields[0] is field 3 (state)
    return name, int(fields[41 - 3]), int(fields[40 - 3]), int(fields[39 - 3])


class ThreadSampler:
    """Samples the threads of a process (its pid) every SAMPLE_S into evidence
    (under lock), in a thread of its own, and keeps their roles there;
    forgets what is older than keep seconds."""

    def __init__(self, pid, evidence, lock, keep=3600.0):
        self.pid = pid
        self.evidence = evidence
        self.lock = lock
        self.keep = keep
        self.fifo_max = os.sched_get_priority_max(os.SCHED_FIFO)
        self.created = []   # (creation rank, tid, name, policy, priority)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def sample(self):
        base = f"/proc/{self.pid}/task"
        try:
            tids = [int(t) for t in os.listdir(base)]
        except OSError:
            return
        s = Sample(time.monotonic())
        known = {t for _, t, *_ in self.created}
        fresh = False
        for tid in tids:
            st = read_stat(self.pid, tid)
            try:
                with open(f"{base}/{tid}/schedstat") as f:
                    ran, waited = f.read().split()[:2]
            except (OSError, ValueError):
                continue
            if st is None:
                continue
            name, policy, prio, cpu = st
            s.threads[tid] = (cpu, int(waited), int(ran))
            if tid not in known:
                with open("/proc/sys/kernel/pid_max") as f:
                    pid_max = int(f.read())
                self.created.append(((tid - self.pid) % pid_max, tid, name, policy, prio))
                fresh = True
        with self.lock:
            if fresh:
                self.created.sort()
                self.evidence.roles = roles_in_creation_order([c[1:] for c in self.created], self.fifo_max)
            self.evidence.samples.append(s)
            self.evidence.forget_before(s.wall - self.keep)

    def run(self):
        while not self.stop.is_set():
            self.sample()
            self.stop.wait(SAMPLE_S)

    def close(self):
        self.stop.set()
        self.thread.join()
