"""Proves that the stream checker's test catches every check going missing.

    stream_check_mutate.py [--checker DIR] [--test PATH] [JOBS]

Makes one faulty copy of a module of the stream checker (stream_check*.py but
its test and this tool) at a time, in a temporary folder with the other tools,
and runs stream_check_test.py against it. The faults:
- removed:  each call of report(...) or margin_missed(...) becomes None, so the
            check no longer says anything;
- severity: each report(...) with a written severity gets another one (error
            becomes known, machine and known become error).
Every faulty copy must turn the test red; one that leaves it green is listed and
the tool exits 1. The unchanged copy must pass first. Not part of the suite: it
runs the test once per fault (a minute or two on a few cores). --checker takes
the checker's modules from another folder, --test another version of the test
(an older test, to see which faults it let through)."""
import argparse
import ast
import os
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
NOT_THE_CHECKER = ("stream_check_test.py", "stream_check_mutate.py")
OTHER_SEVERITY = {"error": "known", "machine": "error", "known": "error"}


def offsets(source):
    """Byte offset of the start of every line (ast columns count UTF-8 bytes)."""
    starts, at = [0], 0
    for line in source.splitlines(keepends=True):
        at += len(line)
        starts.append(at)
    return starts


def mutations(source):
    """(line, what, mutated source) for every fault put into the checker."""
    data = source.encode()
    starts = offsets(data)

    def span(node):
        return starts[node.lineno - 1] + node.col_offset, starts[node.end_lineno - 1] + node.end_col_offset

    def splice(node, text):
        a, b = span(node)
        return (data[:a] + text.encode() + data[b:]).decode()

    out = []
    for node in ast.walk(ast.parse(source)):
        if not (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute)
                and node.func.attr in ("report", "margin_missed")):
            continue
        a, b = span(node)
        kind = node.args[0].value if isinstance(node.args[0], ast.Constant) else ast.unparse(node.args[0])
        out.append((node.lineno, f"{node.func.attr}({kind!r}) removed", splice(node, "None")))
        if node.func.attr == "report" and len(node.args) > 1 and isinstance(node.args[1], ast.Constant):
            severity = node.args[1].value
            other = OTHER_SEVERITY[severity]
            out.append((node.lineno, f"report({kind!r}) {severity} -> {other}",
                        splice(node.args[1], repr(other))))
    return sorted(out, key=lambda m: (m[0], m[1]))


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
             for name, source in modules.items() for line, what, mutant in mutations(source)]
    with ThreadPoolExecutor(a.jobs) as pool:
        passed = list(pool.map(lambda m: run_test(m[3], a.test), found))
    survivors = 0
    for (name, line, what, _), green in zip(found, passed):
        where = f"{name}:{line}"
        print(f"{where:28} {what:55} {'SURVIVED (the test stayed green)' if green else 'caught'}")
        survivors += green
    print(f"{len(found) - survivors} of {len(found)} faults caught")
    return 1 if survivors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
