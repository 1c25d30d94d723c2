"""Proves that the machine rule's table test catches every threshold and check
of the rule going wrong.

    machine_rule_mutate.py [--rule PATH] [--test PATH]

Makes one faulty copy of machine_rule.py at a time, in a temporary folder with
the other tools, and runs machine_rule_test.py against it. The faults:
- scaled:   each of the rule's limits (SCALED) and each value need_ms() and
            lookback_ms() return, times 1.25 and times 0.8;
- checks:   each check of judge() and of the evidence undone or loosened (CHECKS).
Every faulty copy must turn the test red; one that leaves it green, or a fault
whose text is no longer in the rule, is listed and the tool exits 1. The
unchanged copy must pass first. A run takes some seconds."""
import argparse
import ast
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SCALES = (1.25, 0.8)
# The limits the rule's numbers rest on.
SCALED = ("SPREAD_S", "PROBE_PERIOD_MS", "READER_POLL_MS", "READER_CATCH_UP_MS", "CAPTURE_BUFFERS",
          "CAPTION_RING_SLOTS", "FIFO_ENTRIES")
# (what, text in the rule, what it becomes)
CHECKS = [
    ("the loss not handed on", "    loss = 0.0 if loss_ms is None else max(0.0, loss_ms)", "    loss = 0.0"),
    ("half the need", "    if best is not None and best_ms >= need:",
     "    if best is not None and best_ms >= need / 2:"),
    ("a wait behind another task as still", "return max(0.0, self.late_ms - self.queued_ms)", "return self.late_ms"),
    ("the resync's rounding left out", "max(0.0, loss_ms - 2 * packet_ms)", "loss_ms"),
    ("the loss left out for an overflow", "max(0.0, loss_ms - 2 * packet_ms)", "0.0"),
    ("the loss left out for pictures", "max(0.0, loss_ms - picture) - PROBE_PERIOD_MS", "0.0 - PROBE_PERIOD_MS"),
    ("the loss left out for captions", "max(0.0, loss_ms - (CAPTION_RING_SLOTS + 1) * picture)", "0.0"),
    ("the loss left out elsewhere", "    return margin_ms + loss_ms - PROBE_PERIOD_MS",
     "    return margin_ms - PROBE_PERIOD_MS"),
    ("the margin left out elsewhere", "    return margin_ms + loss_ms - PROBE_PERIOD_MS",
     "    return loss_ms - PROBE_PERIOD_MS"),
    ("no end to the window after", "wall + SPREAD_S\n", "wall + 0.5\n"),
    ("the window's start a second back", "return wall - lookback_ms(kind, margin_ms, loss_ms) / 1000 - SPREAD_S",
     "return wall - 1.0"),
    ("a stall not cut to the window", "        a, b = s.span()\n        a, b = max(a, t0), min(b, t1)\n",
     "        a, b = s.span()\n"),
    ("a stall counted where the thread was not", "min(inside, evidence.held_s(t, s.cpu, a, b) * 1000)", "inside"),
    ("the record not cut to the window", "            a, b = max(a, t0), min(b, t1)\n            if a < b:",
     "            if a < b:"),
    ("the record's CPU not asked", "return sum(b - a for a, b, c in self.stretches(tid, t0, t1) if c == cpu)",
     "return sum(b - a for a, b, c in self.stretches(tid, t0, t1))"),
    ("the record taken from after the window's start", "return steps if steps and steps[0][0] <= t0 else None",
     "return steps or None"),
    ("the record not asked for the time on a CPU", "        if self.recorded(tid, t0):\n            return sum(",
     "        if False:\n            return sum("),
    ("the record not asked for the CPUs shown", "        if self.recorded(tid, t0):\n            return {cpu",
     "        if False:\n            return {cpu"),
    ("a hold of any thread", "        if tid not in tids:\n            continue\n        inside = (min(b, t1)",
     "        inside = (min(b, t1)"),
    ("a hold not cut to the window", "inside = (min(b, t1) - max(a, t0)) * 1000", "inside = (b - a) * 1000"),
    ("holds left out", "        if inside > best_ms:\n            best, best_ms, best_who, held_in_kernel",
     "        if False:\n            best, best_ms, best_who, held_in_kernel"),
    ("half the need for a hold", "    if held_in_kernel and best_ms >= need:",
     "    if held_in_kernel and best_ms >= need / 2:"),
]


def scaled(source):
    """(what, mutated source) for each limit and each returned need or lookback, scaled."""
    out = []
    for name in SCALED:
        m = re.search(rf"^(.*\b{name}\b.*= )(.*)$", source, re.M)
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
        if isinstance(node, ast.FunctionDef) and node.name in ("need_ms", "lookback_ms"):
            for ret in (n for n in ast.walk(node) if isinstance(n, ast.Return)):
                v = ret.value
                line = lines[v.lineno - 1]
                text = line[v.col_offset:v.end_col_offset]
                for f in SCALES:
                    new = line[:v.col_offset] + f"{f} * ({text})" + line[v.end_col_offset:]
                    out.append((f"{node.name} line {v.lineno} x{f}",
                                "".join(lines[:v.lineno - 1] + [new] + lines[v.lineno:])))
    return out


def mutations(source):
    out = scaled(source)
    for what, old, new in CHECKS:
        out.append((what, source.replace(old, new) if source.count(old) == 1 else None))
    return out


def red(folder, test, source):
    """Whether the test fails on the rule with this source."""
    with open(os.path.join(folder, "machine_rule.py"), "w") as f:
        f.write(source)
    r = subprocess.run([sys.executable, os.path.basename(test)], cwd=folder, capture_output=True,
                       env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
    return r.returncode != 0


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rule", default=os.path.join(HERE, "machine_rule.py"))
    ap.add_argument("--test", default=os.path.join(HERE, "machine_rule_test.py"))
    args = ap.parse_args(argv[1:])
    with open(args.rule) as f:
        source = f.read()
    folder = tempfile.mkdtemp(prefix="rule-mutate-")
    try:
        for name in os.listdir(HERE):
            if name.endswith(".py"):
                shutil.copy(os.path.join(HERE, name), folder)
        shutil.copy(args.test, folder)
        if red(folder, args.test, source):
            print("machine_rule_mutate: the test fails on the unchanged rule")
            return 1
        survivors = []
        found = mutations(source)
        for what, mutated in found:
            if mutated is None:
                survivors.append(f"{what}: its text is not in the rule")
            elif not red(folder, args.test, mutated):
                survivors.append(f"{what}: the test stays green")
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    for s in survivors:
        print(f"machine_rule_mutate: {s}")
    print(f"machine_rule_mutate: {len(found) - len(survivors)} of {len(found)} faults turned the test red")
    return 1 if survivors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
