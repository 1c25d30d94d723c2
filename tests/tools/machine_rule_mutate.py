"""Proves that the machine rule's table test catches every threshold and check
of the rule, and of the trackers that turn the scheduler's record into its
evidence, going wrong.

    machine_rule_mutate.py [--test PATH] [JOBS]

Makes faulty copies of machine_rule.py and sched_record.py, one fault each, each
in a temporary folder with the other tools, and runs machine_rule_test.py
against each.
The faults:
- scaled:   each limit (SCALED) and each value the rule's need_ms(),
            lookback_ms() and date_error_ms() return, times 1.25 and times 0.8;
- checks:   each check of judge(), of the evidence, of the hold tracker, the
            runnable-stretch tracker and the lost stretches undone or
            loosened (CHECKS);
- tables:   each kind's entry of RESPONSIBLE without each of its threads, and
            with every thread; each kind's entry of DATED_BY given a date of the
            other error (a video PTS's, or a PCR's, which ends as an audio PTS's).
Every faulty copy must turn the test red; one that leaves it green, or a fault
whose text is no longer in its module, is listed and the tool exits 1. The
unchanged copies must pass first. It runs the test once per fault, JOBS at a
time (4 unless told)."""
import argparse
import ast
import os
import re
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
SCALES = (1.25, 0.8)
# Per module: the limits its numbers rest on, and the functions whose returned values are scaled.
SCALED = {
    "machine_rule.py": (("SPREAD_S", "PROBE_PERIOD_MS", "READER_POLL_MS", "CAPTURE_BUFFERS", "CAPTION_RING_SLOTS",
                         "FIFO_ENTRIES", "PICTURE_MS_LONGEST"), ("need_ms", "lookback_ms", "date_error_ms")),
    "sched_record.py": (("HOLD_MIN_MS",), ()),
}
# Per module: the tables whose entries are faulted one at a time (table_faults()).
TABLES = {"machine_rule.py": ("RESPONSIBLE", "DATED_BY"), "sched_record.py": ()}
# Per module: (what, text in it, what it becomes)
CHECKS = {"machine_rule.py": [
    ("the loss not handed on", "    loss = 0.0 if loss_ms is None else max(0.0, loss_ms)", "    loss = 0.0"),
    ("half the need from the record", "        if best.counted_ms >= need:", "        if best.counted_ms >= need / 2:"),
    ("half the need from samples", "        if best_ms >= need:", "        if best_ms >= need / 2:"),
    ("the probe's period off the record's need too",
     "need_ms(kind, margin_ms, loss) - (0.0 if recorded else PROBE_PERIOD_MS)",
     "need_ms(kind, margin_ms, loss) - PROBE_PERIOD_MS"),
    ("the probe's period not off the samples' need",
     "need_ms(kind, margin_ms, loss) - (0.0 if recorded else PROBE_PERIOD_MS)", "need_ms(kind, margin_ms, loss)"),
    ("a wait behind another task as still", "return max(0.0, self.late_ms - self.queued_ms)", "return self.late_ms"),
    ("the probe's wait not taken off a queued stretch", "max(0.0, o * 1000 - self.stalls[i].queued_ms)",
     "o * 1000"),
    ("a queued stretch counted with any CPU's stall", "                    if st.cpu == cpu:\n",
     "                    if True:\n"),
    ("a queued stretch counted whole, stall or not",
     "in_stall[i] = in_stall.get(i, 0.0) + overlap_s(a, b, *st.span())",
     "in_stall[i] = in_stall.get(i, 0.0) + (b - a)"),
    ("stretches joined that do not meet", "            if not chains or a > chains[-1][-1][1]:",
     "            if not chains:"),
    ("stretches that meet not joined", "            if not chains or a > chains[-1][-1][1]:", "            if True:"),
    ("a stretch not cut to the window", "                a, b = max(a, t0), min(b, t1)\n                if b <= a:",
     "                if b <= a:"),
    ("holds left out", "                    s.held_ms += (b - a) * 1000", "                    s.held_ms += 0.0"),
    ("lost events ignored", "            s.lost = any(", "            s.lost = False and any("),
    ("a lost stretch not found again as none", "(b is None or b >= s.start)", "(b is not None and b >= s.start)"),
    ("the record taken from after the window's start",
     "return self.record_since is not None and self.record_since <= t0", "return self.record_since is not None"),
    ("the record never asked", "return self.record_since is not None and self.record_since <= t0", "return False"),
    ("a stall counted where the thread was not (sampled)",
     "there = [t for t in tids if s.cpu in evidence.cpus_of(t, a, b)]", "there = list(tids)"),
    ("a stall counted whole, the thread waiting or not (sampled)",
     "took = {t: min(inside, evidence.waited_around(t, a, b)) for t in there}", "took = {t: inside for t in there}"),
    ("a wait anywhere in the window counted (sampled)", "min(inside, evidence.waited_around(t, a, b))",
     "min(inside, evidence.waited_around(t, t0, t1))"),
    ("the probe's wait taken off once for the stretches joined, not once a stall",
     "s.queued_ms = sum(max(0.0, o * 1000 - self.stalls[i].queued_ms) for i, o in in_stall.items())",
     "s.queued_ms = max(0.0, sum(o * 1000 for o in in_stall.values())\n"
     "                              - max((self.stalls[i].queued_ms for i in in_stall), default=0.0))"),
    ("the window's end at the date for every kind", "            wall + date_error_ms(kind, picture_ms) / 1000)",
     "            wall)"),
    ("the window's end a picture after for every kind", '{"video": 0, "audio": 1, "pcr": 1}',
     '{"video": 1, "audio": 1, "pcr": 1}'),
    ("the picture period given left unused", "(PICTURE_MS_LONGEST if picture_ms is None else picture_ms)",
     "PICTURE_MS_LONGEST"),
    ("the window's start a second back", "return (wall - lookback_ms(kind, margin_ms, loss_ms) / 1000 - SPREAD_S,",
     "return (wall - 1.0,"),
    ("the resync's rounding left out", "max(0.0, loss_ms - 2 * packet_ms)", "loss_ms"),
    ("the loss left out for an overflow", "max(0.0, loss_ms - 2 * packet_ms)", "0.0"),
    ("the loss left out for pictures", "max(0.0, loss_ms - picture)\n", "0.0\n"),
    ("the loss left out for captions", "max(0.0, loss_ms - (CAPTION_RING_SLOTS + 1) * picture)", "0.0"),
    ("the loss left out elsewhere", "* picture)\n    return margin_ms + loss_ms\n",
     "* picture)\n    return margin_ms\n"),
    ("the margin left out elsewhere", "* picture)\n    return margin_ms + loss_ms\n",
     "* picture)\n    return loss_ms\n"),
    ("the start's tables not the capture's", '"psi-interval-at-start": ("capture", "video"),',
     '"psi-interval-at-start": ("video",),'),
    ("the start's PCR not the capture's", '"pcr-gap-at-start": ("pcr timer", "capture", "video", "audio"),',
     '"pcr-gap-at-start": ("pcr timer", "video", "audio"),'),
    ("the tables after the start the capture's", '"psi-interval": ("video",),',
     '"psi-interval": ("capture", "video"),'),
], "sched_record.py": [
    ("lost events not seen", r'LOST = re.compile(r"CPU:(\d+) \[LOST (\d+) EVENTS\]")',
     'LOST = re.compile(r"^$never")'),
    ("a hold across lost events", "        self.on_since.clear()", "        pass"),
    ("a hold counted from the call's entry",
     "            if came in self.on_since:\n                self.on_since[came] = t",
     "            if came in self.on_since:\n                pass"),
    ("a queued stretch across lost events", "        self.queued.clear()", "        pass"),
    ("runnable after a switch off asleep", 'if state.startswith("R") and keep(left):', "if keep(left):"),
    ("a pre-empted thread (R+) not runnable", 'if state.startswith("R") and keep(left):',
     'if state == "R" and keep(left):'),
    ("a switch onto a CPU not ending the stretch",
     "            if came in self.queued:\n                self.end(came, t)",
     "            if came in self.queued:\n                pass"),
    ("a move while queued ignored", "            if e[3] in self.queued:\n", "            if False:\n"),
    ("a move while queued not split",
     "            if self.queued[tid][0] == cpu:\n                return\n            self.end(tid, t)",
     "            return"),
    ("a stretch kept across the switch off a CPU",
     "            if self.queued.pop(left, None) is not None:\n                self.woken_on_cpu += 1\n", ""),
    ("wake-ups ignored", '        elif what == "wake":\n            if keep(e[3]):',
     '        elif what == "wake":\n            if False:'),
    ("a sleeping thread's own timer ignored", "                if due is not None and due < e[1] and",
     "                if False and"),
    ("a timer that expired after the wake-up taken", "if due is not None and due < e[1] and",
     "if due is not None and"),
    ("a timer armed outside a sleep call taken", "            if e[3] in self.sleeping:\n                self.due",
     "            if True:\n                self.due"),
    ("a returned call's timer kept", "            self.sleeping.discard(e[3])\n            self.due.pop(e[3], None)",
     "            self.sleeping.discard(e[3])"),
    ("the timer on another CPU than the one that armed it", "self.due[e[3]] = (e[2], e[4])",
     "self.due[e[3]] = (0, e[4])"),
    ("the filter not asked of a wake-up", '        elif what == "wake":\n            if keep(e[3]):',
     '        elif what == "wake":\n            if True:'),
    ("a lost stretch of a CPU never read from the latest event of any CPU", "self.last.get(cpu, self.start)",
     "self.last.get(cpu, max(self.last.values(), default=self.start))"),
    ("timed waits not read", "sched_wakeup|sys_clock_nanosleep|sys_futex|hrtimer_start",
     "sched_wakeup|sys_clock_nanosleep|hrtimer_start"),
    ("a thread's state inside a call kept across lost events", "        self.sleeping.clear()", "        pass"),
    ("a due time kept across lost events", "        self.due.clear()", "        pass"),
    ("a queued thread's timer taken as its due time", "if due is not None and due < e[1] and e[3] not in self.queued:",
     "if due is not None and due < e[1]:"),
    ("a lost stretch never closed", "            self.gaps[i] = (cpu, self.gaps[i][1], t)", "            pass"),
]}


def scaled(source, limits, functions):
    """(what, mutated source) for each limit and each returned value of the functions, scaled."""
    out = []
    for name in limits:
        m = re.search(rf"^((?:[A-Z_]+, )*{name}(?:, [A-Z_]+)* = )(.*)$", source, re.M)
        if m is None:
            out.append((f"{name} scaled", None))
            continue
        names = [n.strip() for n in m.group(1)[:-3].split(",")]
        values = [v.strip() for v in m.group(2).split("#")[0].split(",")]
        k = names.index(name)
        for f in SCALES:
            new = values[:k] + [f"{float(values[k]) * f!r}"] + values[k + 1:]
            line = m.group(1) + ", ".join(new)
            out.append((f"{name} x{f}", source[:m.start()] + line + source[m.end():]))
    lines = source.splitlines(keepends=True)
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.FunctionDef) and node.name in functions:
            for ret in (n for n in ast.walk(node) if isinstance(n, ast.Return)):
                v = ret.value
                if v.lineno != v.end_lineno:
                    out.append((f"{node.name} line {v.lineno}: a value over several lines", None))
                    continue
                line = lines[v.lineno - 1]
                text = line[v.col_offset:v.end_col_offset]
                for f in SCALES:
                    new = line[:v.col_offset] + f"{f} * ({text})" + line[v.end_col_offset:]
                    out.append((f"{node.name} line {v.lineno} x{f}",
                                "".join(lines[:v.lineno - 1] + [new] + lines[v.lineno:])))
    return out


def table_faults(source, names):
    """(what, mutated source) for each entry of the tables named (each entry on a
    line of its own): RESPONSIBLE without each of an entry's threads, and with
    every thread; DATED_BY with a date of the other error."""
    tree = ast.parse(source)
    lines = source.splitlines(keepends=True)
    tables = {n.targets[0].id: n.value for n in tree.body
              if isinstance(n, ast.Assign) and isinstance(n.targets[0], ast.Name) and n.targets[0].id in names}

    def splice(node, text):
        line = lines[node.lineno - 1]
        return "".join(lines[:node.lineno - 1] + [line[:node.col_offset] + text + line[node.end_col_offset:]]
                       + lines[node.lineno:])
    out = [(f"{name}: the table is not in the module", None) for name in names if name not in tables]
    if "RESPONSIBLE" in tables:
        table = tables["RESPONSIBLE"]
        every = tuple(sorted({e.value for v in table.values for e in v.elts}))
        for k, v in zip(table.keys, table.values):
            roles = [e.value for e in v.elts]
            for r in roles:
                fewer = tuple(x for x in roles if x != r)
                out.append((f"RESPONSIBLE {k.value} without the {r}", splice(v, repr(fewer))))
            out.append((f"RESPONSIBLE {k.value} with every thread", splice(v, repr(every))))
    if "DATED_BY" in tables:
        table = tables["DATED_BY"]
        for k, v in zip(table.keys, table.values):
            other = "pcr" if v.value == "video" else "video"
            out.append((f"DATED_BY {k.value} by a {other} date", splice(v, repr(other))))
    return out


def mutations(module, source):
    out = scaled(source, *SCALED[module]) + table_faults(source, TABLES[module])
    for what, old, new in CHECKS[module]:
        out.append((what, source.replace(old, new) if source.count(old) == 1 else None))
    return [(f"{module}: {what}", mutated) for what, mutated in out]


def red(test, module, source):
    """Whether the test fails with this source of the module (the other tools
    as they are), in a folder of its own."""
    with tempfile.TemporaryDirectory(prefix="rule-mutate-") as folder:
        for name in os.listdir(HERE):
            if name.endswith(".py"):
                shutil.copy(os.path.join(HERE, name), folder)
        shutil.copy(test, folder)
        with open(os.path.join(folder, module), "w") as f:
            f.write(source)
        r = subprocess.run([sys.executable, os.path.basename(test)], cwd=folder, capture_output=True,
                           env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        return r.returncode != 0


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--test", default=os.path.join(HERE, "machine_rule_test.py"))
    ap.add_argument("jobs", nargs="?", type=int, default=4)
    args = ap.parse_args(argv[1:])
    sources = {}
    for module in SCALED:
        with open(os.path.join(HERE, module)) as f:
            sources[module] = f.read()
    if red(args.test, "machine_rule.py", sources["machine_rule.py"]):
        print("machine_rule_mutate: the test fails on the unchanged rule")
        return 1
    found = [(module, what, mutated) for module, source in sources.items()
             for what, mutated in mutations(module, source)]
    with ThreadPoolExecutor(args.jobs) as pool:
        reds = list(pool.map(lambda f: f[2] is not None and red(args.test, f[0], f[2]), found))
    survivors = [f"{what}: " + ("its text is not in the module" if mutated is None else "the test stays green")
                 for (_, what, mutated), r in zip(found, reds) if not r]
    for s in survivors:
        print(f"machine_rule_mutate: {s}")
    print(f"machine_rule_mutate: {len(found) - len(survivors)} of {len(found)} faults turned the test red")
    return 1 if survivors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
