"""cpu_stall_probe run beside the encoder: the CPUs it watches and the stalls
it reports ("watch CPU", "stall CPU DUE_NS LATE_NS QUEUED_NS"), kept in the
rule's evidence as they come. PROBE_THRESHOLD_MS: the shortest lateness it
reports."""
import os
import subprocess
import threading

from machine_rule import Evidence, Stall

PROBE_THRESHOLD_MS = 1.0


class StallProbe:
    """cpu_stall_probe run beside, its lines kept in evidence (under lock)."""

    def __init__(self, probe, evidence=None, lock=None, log=print):
        self.evidence = evidence or Evidence()
        self.lock = lock or threading.Lock()
        self.proc = None
        if os.access(probe, os.X_OK):
            self.proc = subprocess.Popen([probe, str(PROBE_THRESHOLD_MS)], stdout=subprocess.PIPE, text=True)
            threading.Thread(target=self.read, daemon=True).start()
        else:
            log(f"machine rule: no {probe}: no CPU is watched, every missed margin is the encoder's")

    def read(self):
        with self.proc.stdout:
            for line in self.proc.stdout:
                parts = line.split()
                with self.lock:
                    if len(parts) == 2 and parts[0] == "watch":
                        self.evidence.watched.add(int(parts[1]))
                    elif len(parts) == 5 and parts[0] == "stall":
                        self.evidence.stalls.append(Stall(int(parts[1]), int(parts[2]) / 1e9,
                                                          int(parts[3]) / 1e6, int(parts[4]) / 1e6))

    def close(self):
        if self.proc:
            self.proc.kill()
            self.proc.wait()
