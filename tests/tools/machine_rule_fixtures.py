"""Evidence for the tests of the tools that ask the machine rule."""
from machine_rule import RESPONSIBLE, Evidence, Sample


def all_queued_on_cpu0(stalls=()):
    """Evidence for tests of the tools that ask the rule: every thread of the
    encoder queued on CPU 0 all the time (the scheduler's record, complete from
    long before), and CPU 0's stalls (Stall)."""
    e = Evidence()
    e.watched = {0}
    e.roles = {n: role for n, role in enumerate(sorted({r for rs in RESPONSIBLE.values() for r in rs}))}
    e.samples = [Sample(-1e9, {t: (0, 0, 0) for t in e.roles}), Sample(1e9, {t: (0, 0, 0) for t in e.roles})]
    e.record_since = -1e9
    e.places = {t: [(-1e9, 0)] for t in e.roles}
    e.runnable = [(t, 0, -1e9, 1e9) for t in e.roles]
    e.stalls = list(stalls)
    return e
