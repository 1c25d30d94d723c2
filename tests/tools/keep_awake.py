"""Keeps CPUs from halting while a real-time measurement runs."""
import os
import subprocess


class KeepAwake:
    """A busy loop at the idle policy (SCHED_IDLE) on each CPU this process may
    use, as real-time measurement tools run one: a CPU with something to run
    never halts, so a virtual machine's host never has to wake it for a timer.
    It runs only when nothing else wants the CPU."""

    CODE = ("import os, sys; os.sched_setaffinity(0, {int(sys.argv[1])}); "
            "os.sched_setscheduler(0, os.SCHED_IDLE, os.sched_param(0))\nwhile True: pass")

    def __init__(self, python):
        self.procs = [subprocess.Popen([python, "-c", self.CODE, str(cpu)])
                      for cpu in sorted(os.sched_getaffinity(0))]

    def close(self):
        for p in self.procs:
            p.kill()
            p.wait()
