"""Evidence for the tests of the tools that ask the machine rule."""
from machine_rule import RESPONSIBLE, Evidence, Sample, Stall


def one_stall_everywhere(still_ms):
    """Evidence for tests of the tools that ask the rule: every thread of the
    encoder on CPU 0 all the time, which stood still once for still_ms, at any time."""
    e = Evidence()
    e.watched = {0}
    e.roles = {n: role for n, role in enumerate(sorted({r for rs in RESPONSIBLE.values() for r in rs}))}
    e.samples = [Sample(-1e9, {t: (0, 0, 0) for t in e.roles}), Sample(1e9, {t: (0, 0, 0) for t in e.roles})]
    e.stalls = [Stall(0, -1e9, 2e12, 2e12 - still_ms)]
    return e
