"""Proves that the stream checker's test catches every check going missing,
every threshold moved and every loss dated wrong.

    stream_check_mutate.py [--checker DIR] [--test PATH] [JOBS]

Makes one faulty copy of a module of the stream checker (stream_check*.py but
its test and this tool) at a time, in a temporary folder with the other tools,
and runs stream_check_test.py against it. The faults:
- removed:   each call of report(...) or margin_missed(...) becomes None, so the
             check no longer says anything;
- severity:  each report(...) with a written severity gets the other one (error
             becomes machine, machine becomes error);
- threshold: each name of a module's "Thresholds:" list (its docstring) scaled
             by 1.25 and by 0.8; a whole number is moved by one at least, so
             that it moves across a whole tick, slot or frame;
- timing:    wall_of(), board_s() and board_s_of() answer a constant, and each
             margin_missed(...) dates its loss at the stream's start, so the
             rule is asked about another time than the loss's;
- loss:      the loss each margin_missed(...) hands to the rule, scaled by 1.25
             and by 0.8 (where it is not nothing);
- named:     the faults of NAMED, each a text of a module replaced: the picture
             period the rule dates a loss's cause by (not handed on, on the
             board's clock), and the start's PCR gap named by where it ended.
Every faulty copy must turn the test red; one that leaves it green is listed and
the tool exits 1. The unchanged copy must pass first. It runs the test once per
fault, JOBS at a time. --checker takes the checker's modules from another
folder, --test another version of the test (an older test, to see which faults
it let through)."""
import argparse
import ast
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
NOT_THE_CHECKER = ("stream_check_test.py", "stream_check_mutate.py")
OTHER_SEVERITY = {"error": "machine", "machine": "error"}
SCALES = (1.25, 0.8)
CLOCK_FUNCTIONS = ("wall_of", "board_s", "board_s_of")
THRESHOLD_LINE = re.compile(r"^  ([A-Z][A-Z0-9_]*)\s")
# Per module: (what, text in it, what it becomes).
NAMED = {
    "stream_check.py": [
        ("no picture period for the judge", "picture_ms=STANDARDS[standard].period / 90 / time_scale",
         "picture_ms=None"),
        ("the picture period on the board's clock", "picture_ms=STANDARDS[standard].period / 90 / time_scale",
         "picture_ms=STANDARDS[standard].period / 90"),
    ],
    "stream_check_judge.py": [
        ("no picture period for the rule", "wall_of(board_s), margin_ms, loss_ms, picture_ms=self.picture_ms)",
         "wall_of(board_s), margin_ms, loss_ms)"),
    ],
    "stream_check_wire.py": [
        ("the start's PCR gap named by where it ended", '"pcr-gap-at-start" if began_at_start else "pcr-gap"',
         '"pcr-gap" if self.access_units else "pcr-gap-at-start"'),
    ],
}


def offsets(source):
    """Byte offset of the start of every line (ast columns count UTF-8 bytes)."""
    starts, at = [0], 0
    for line in source.splitlines(keepends=True):
        at += len(line)
        starts.append(at)
    return starts


def documented_thresholds(tree):
    """The names listed under "Thresholds:" in the module's docstring."""
    names, inside = [], False
    for line in (ast.get_docstring(tree, clean=False) or "").splitlines():
        if line.strip() == "Thresholds:":
            inside = True
        elif inside and not line.strip():
            break
        elif inside and (m := THRESHOLD_LINE.match(line)):
            names.append(m.group(1))
    return names


def scaled(node, scale):
    """The source of a threshold's value scaled: a whole number moved by one at least."""
    if isinstance(node, ast.Constant) and type(node.value) is int:
        v = node.value
        return str(max(math.ceil(v * scale), v + 1) if scale > 1 else min(math.floor(v * scale), v - 1))
    return f"({ast.unparse(node)}) * {scale}"


def mutations(source):
    """(line, what, mutated source) for every fault put into one module."""
    data = source.encode()
    starts = offsets(data)

    def span(node):
        return starts[node.lineno - 1] + node.col_offset, starts[node.end_lineno - 1] + node.end_col_offset

    def splice(node, text, at_end=False):
        a, b = span(node)
        if at_end:
            a = b
        return (data[:a] + text.encode() + data[b:]).decode()

    tree = ast.parse(source)
    out = []
    thresholds = documented_thresholds(tree)
    assigned = {}
    for node in tree.body:
        if isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name):
            assigned[node.targets[0].id] = node
    for name in thresholds:
        if name not in assigned:
            raise SystemExit(f"threshold {name} is documented but not set at the module's top")
        node = assigned[name]
        for scale in SCALES:
            out.append((node.lineno, f"threshold {name} x{scale}", splice(node.value, scaled(node.value, scale))))
    for node in ast.walk(tree):
        if isinstance(node, ast.FunctionDef) and node.name in CLOCK_FUNCTIONS:
            a, _ = span(node.body[0])
            _, b = span(node.body[-1])
            out.append((node.lineno, f"timing: {node.name}() constant",
                        (data[:a] + b"return 0.0" + data[b:]).decode()))
        if not (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute)
                and node.func.attr in ("report", "margin_missed")):
            continue
        kind = node.args[0].value if isinstance(node.args[0], ast.Constant) else ast.unparse(node.args[0])
        out.append((node.lineno, f"{node.func.attr}({kind!r}) removed", splice(node, "None")))
        if node.func.attr == "margin_missed":
            dated = [k.value for k in node.keywords if k.arg == "board_s"] or node.args[4:5]
            mutant = splice(dated[0], "0.0") if dated else splice(node.args[-1], ", 0.0", at_end=True)
            out.append((node.lineno, f"timing: margin_missed({kind!r}) dated at the start", mutant))
            loss = ([k.value for k in node.keywords if k.arg == "loss_ms"] or node.args[3:4])[0]
            if not (isinstance(loss, ast.Constant) and loss.value == 0):
                for scale in SCALES:
                    out.append((node.lineno, f"loss: margin_missed({kind!r}) loss x{scale}",
                                splice(loss, f"({ast.unparse(loss)}) * {scale}")))
        if node.func.attr == "report" and len(node.args) > 1 and isinstance(node.args[1], ast.Constant):
            severity = node.args[1].value
            other = OTHER_SEVERITY[severity]
            out.append((node.lineno, f"report({kind!r}) {severity} -> {other}",
                        splice(node.args[1], repr(other))))
    return sorted(out, key=lambda m: (m[0], m[1]))


def named(name, source):
    """(line, what, mutated source) for each fault of NAMED in the module; a
    text that is not in it once is an error."""
    out = []
    for what, old, new in NAMED.get(name, ()):
        if source.count(old) != 1:
            raise SystemExit(f"{name}: the text of the fault {what!r} is not in it once")
        out.append((source[:source.index(old)].count("\n") + 1, what, source.replace(old, new)))
    return out


def checker_modules(folder):
    """{file name: source} of the stream checker's modules in folder."""
    return {name: open(os.path.join(folder, name)).read() for name in sorted(os.listdir(folder))
            if name.startswith("stream_check") and name.endswith(".py") and name not in NOT_THE_CHECKER}


def run_test(modules, test):
    """True when the test passes against the checker made of these modules
    ({file name: source})."""
    with tempfile.TemporaryDirectory(prefix="stream-check-mutant-") as d:
        for name in os.listdir(HERE):
            if name.endswith(".py"):
                shutil.copy(os.path.join(HERE, name), d)
        for name, source in modules.items():
            with open(os.path.join(d, name), "w") as f:
                f.write(source)
        shutil.copy(test, os.path.join(d, "stream_check_test.py"))
        r = subprocess.run([sys.executable, "stream_check_test.py"], cwd=d, capture_output=True, timeout=600,
                           env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        return r.returncode == 0


def main(argv):
    args = argparse.ArgumentParser(description="Faults the stream checker; its test must catch each.")
    args.add_argument("--checker", default=HERE, help="the folder with the checker's modules")
    args.add_argument("--test", default=os.path.join(HERE, "stream_check_test.py"))
    args.add_argument("jobs", nargs="?", type=int, default=4)
    a = args.parse_args(argv[1:])
    modules = checker_modules(a.checker)
    if not run_test(modules, a.test):
        print(f"{a.test} fails on the unchanged checker")
        return 2
    found = [(name, line, what, dict(modules, **{name: mutant}))
             for name, source in modules.items() for line, what, mutant in mutations(source) + named(name, source)]
    with ThreadPoolExecutor(a.jobs) as pool:
        passed = list(pool.map(lambda m: run_test(m[3], a.test), found))
    survivors = 0
    for (name, line, what, _), green in zip(found, passed):
        where = f"{name}:{line}"
        print(f"{where:28} {what:60} {'SURVIVED (the test stayed green)' if green else 'caught'}")
        survivors += green
    print(f"{len(found) - survivors} of {len(found)} faults caught")
    return 1 if survivors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
