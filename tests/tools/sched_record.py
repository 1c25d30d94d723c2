"""Where each thread of a program was, and when it could not run, from the
scheduler's own record.

The kernel's sched_switch, sched_migrate_task, sched_waking and sched_wakeup
tracepoints tell every moment a thread came onto a CPU, left it (prev_state R
or R+: pre-empted, still runnable; anything else: asleep), was moved to
another one, or was woken to run on one (target_cpu). Read through a trace
instance of our own (tracefs, CLOCK_MONOTONIC stamps, filtered in the kernel to
the threads of the given names), they give
- places: each thread's CPU as a step function of time, the CPU it ran on or
  would run on next (a switch onto or off it, or a move to it);
- runnable stretches (Runnable): each stretch a thread spent queued on a CPU,
  ready and not running: from its wake-up (sched_waking, whose target is its
  last CPU, then sched_wakeup's target) or its switch off a CPU in state R, to
  its switch onto a CPU; a move while queued ends the stretch on the old CPU
  and begins one on the new at the same moment. A wake-up that comes while the
  thread is still on its CPU (its timer expired as it went to sleep) queues
  nothing: it runs on. A thread inside its sleep call
  is due at the expiry of the timer the call armed (timer:hrtimer_start,
  hrtimer_wakeup, its expires on CLOCK_MONOTONIC, on the CPU that armed it,
  where its handler runs): woken later than that, it was kept from its
  wake-up by that CPU, and its stretch begins at the expiry, queued there.
  A wake-up before the expiry (a notify) is an ordinary one: the timer counts
  nothing;
- holds (Holds): each stretch a thread spent on a CPU inside its sleep call,
  from the call's entry or the thread's switch onto a CPU to its switch off it
  or the call's return. A
  thread woken from its sleep runs at once, but returns from the call only once
  its timer's handler has ended on the CPU where the timer was, spinning until
  then; and a host that pauses the CPU just as the thread came back holds it
  there. Either way the time is taken from the thread while it is the one on
  its CPU (machine_rule.py). Holds of at least HOLD_MIN_MS are kept.
A sleep call is either of the two ways the encoder's threads wait for a time
(the syscall tracepoints of each, entry and return):
- clock_nanosleep (usleep, a sleep until a time: the reader's poll pause);
- a futex wait with a timeout on CLOCK_MONOTONIC (FUTEX_WAIT, FUTEX_WAIT_BITSET,
  private or not): a condition variable's wait_until on steady_clock, as the
  driver's PCR timer and the capture wait. Only those calls are entered (the
  kernel filters the entry on op and utime): a lock's wait has no timeout and is
  no sleep call, so the encoder's own locks never lend a thread a due time or a
  hold. A futex call's return is read whatever the call was; one whose entry was
  not read ends nothing.
Both trackers give stretches that begin and end at the very stamps of the
events between them, so two stretches with no moment between them (a move
while queued, a queued thread switched onto a CPU inside its sleep call) meet
exactly: the rule joins them (machine_rule.py).

Lost events prove nothing. The kernel drops events when the reader falls behind
and says so in trace_pipe ("CPU:N [LOST n EVENTS]") just before the next event
it kept of that CPU: the lost ones lie between the last event read of CPU N and
that next one. A move or a wake-up is written by the CPU that makes it, which
may be any, so the notice leaves every thread's state unknown: both trackers
drop what they had open (no stretch runs across a loss; a sleep call entered
before it gives no hold) and start again from the next switch or wake-up. The
stretch of the record that was lost is kept, (CPU, from, to), in `gaps` (to
is None until the CPU's next event comes; from is the record's start for a CPU
of which nothing was read before: its lost events may be any older); the rule
takes no stretch that meets one.

    record = SchedRecord(("encode", "kudp PCR timer"), places, holds=holds, runnable=runnable, gaps=gaps)
    ... places[tid] = [(t, cpu), ...], each entry a change of CPU ...
    ... holds, runnable = [(tid, cpu, from, to), ...]; gaps = [(cpu, from, to), ...] ...
    record.close()

Where tracefs cannot be had (not root, no tracing in the kernel), `error` says
why and `places` stays empty: the caller falls back to its samples. `lost`
counts the events the kernel dropped because the reader fell behind.
"""

import os
import re
import select
import threading
import time

TRACEFS = ("/sys/kernel/tracing", "/sys/kernel/debug/tracing")
HEAD = re.compile(r"-(\d+)\s+\[(\d+)\]\s+(?:\S+\s+)?(\d+\.\d+): (sched_switch|sched_migrate_task|sched_waking|"
                  r"sched_wakeup|sys_clock_nanosleep|sys_futex|hrtimer_start)(: |\(| -> )")
SWITCH = re.compile(r"prev_comm=.* prev_pid=(\d+) prev_prio=\S+ prev_state=(\S+) ==> "
                    r"next_comm=.* next_pid=(\d+) next_prio=")
MIGRATE = re.compile(r"comm=.* pid=(\d+) prio=\S+ orig_cpu=(\d+) dest_cpu=(\d+)")
WAKE = re.compile(r"comm=.* pid=(\d+) prio=\S+ target_cpu=(\d+)")
TIMER = re.compile(r"function=hrtimer_wakeup expires=(\d+) ")
LOST = re.compile(r"CPU:(\d+) \[LOST (\d+) EVENTS\]")
STAMP = re.compile(r"\[(\d+)\]\s+(?:\S+\s+)?(\d+\.\d+): ")
HOLD_MIN_MS = 1.0  # a sleep call's return this long after the thread was back on a CPU is a hold
BUFFER_KB = 4096   # per CPU: room for some seconds of the encoder's switches should the reader fall behind
# The futex calls entered as sleep calls: FUTEX_WAIT and FUTEX_WAIT_BITSET (0 and 9;
# 128 and 137 with FUTEX_PRIVATE_FLAG), not on FUTEX_CLOCK_REALTIME, with a timeout.
TIMED_WAIT = "(op == 0 || op == 9 || op == 128 || op == 137) && utime != 0"


def tracefs():
    """The tracefs mount point, mounting it where it is not (as root), or None."""
    for path in TRACEFS:
        if os.path.exists(os.path.join(path, "instances")):
            return path
    try:
        os.makedirs(TRACEFS[0], exist_ok=True)
        if os.system(f"mount -t tracefs nodev {TRACEFS[0]} 2>/dev/null") == 0:
            return TRACEFS[0]
    except OSError:
        pass
    return None


def event_of(line):
    """One line of trace_pipe, read once for every tracker:
      ("lost", CPU)                               a lost-events notice
      ("switch", t, CPU, tid that left, its state, tid that came)
      ("migrate", t, CPU, tid, destination CPU)
      ("wake", t, CPU, tid, target CPU)           sched_waking or sched_wakeup
      ("enter" or "exit", t, CPU, tid)            a sleep call's tracepoints
      ("due", t, CPU, tid, s)                     the thread armed a timer to wake it at s
      ("other", t, CPU)                           any other event's stamp
    or None."""
    m = HEAD.search(line)
    if not m:
        m = LOST.search(line)
        if m:
            return ("lost", int(m.group(1)))
        m = STAMP.search(line)
        return ("other", float(m.group(2)), int(m.group(1))) if m else None
    t, cpu, event, rest = float(m.group(3)), int(m.group(2)), m.group(4), line[m.end():]
    if event in ("sys_clock_nanosleep", "sys_futex"):
        return ("enter" if m.group(5) == "(" else "exit", t, cpu, int(m.group(1)))
    if event == "sched_switch":
        f = SWITCH.search(rest)
        return ("switch", t, cpu, int(f.group(1)), f.group(2), int(f.group(3))) if f else ("other", t, cpu)
    if event == "hrtimer_start":
        f = TIMER.search(rest)
        return ("due", t, cpu, int(m.group(1)), int(f.group(1)) / 1e9) if f else ("other", t, cpu)
    if event == "sched_migrate_task":
        f = MIGRATE.search(rest)
        return ("migrate", t, cpu, int(f.group(1)), int(f.group(3))) if f else ("other", t, cpu)
    f = WAKE.search(rest)
    return ("wake", t, cpu, int(f.group(1)), int(f.group(2))) if f else ("other", t, cpu)


def kernel_symbol(name):
    """The address of a kernel function (/proc/kallsyms, as root), or None."""
    try:
        with open("/proc/kallsyms") as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 3 and parts[2] == name and int(parts[0], 16):
                    return int(parts[0], 16)
    except (OSError, ValueError):
        pass
    return None


def places_of(e):
    """[(tid, t, cpu)] of one event: where it puts a thread."""
    if e is None:
        return []
    if e[0] == "switch":
        return [(e[3], e[1], e[2]), (e[5], e[1], e[2])]
    if e[0] == "migrate":
        return [(e[3], e[1], e[4])]
    return []


def parse(line):
    """[(tid, t, cpu)] of one line of trace_pipe: where the line puts a thread."""
    return places_of(event_of(line))


class Holds:
    """Turns a thread's sleep calls and switches into holds: (tid, CPU, from, to),
    each stretch of at least HOLD_MIN_MS it spent on a CPU inside the call."""

    def __init__(self, holds):
        self.holds = holds
        self.on_since = {}  # tid in a sleep call -> since when it is on a CPU there (None: off)
        self.calls = 0      # sleep calls seen from entry to return

    def stretch(self, tid, cpu, since, until):
        if since is not None and (until - since) * 1000 >= HOLD_MIN_MS:
            self.holds.append((tid, cpu, since, until))

    def lost(self):
        """Events were lost: no sleep call under way is known any more."""
        self.on_since.clear()

    def line(self, text, keep=lambda tid: True):
        self.event(event_of(text), keep)

    def event(self, e, keep=lambda tid: True):
        if e is None:
            return
        what = e[0]
        if what == "lost":
            self.lost()
        elif what == "switch":
            _, t, cpu, left, _, came = e
            if left in self.on_since:
                self.stretch(left, cpu, self.on_since[left], t)
                self.on_since[left] = None
            if came in self.on_since:
                self.on_since[came] = t
        elif what == "enter":
            if keep(e[3]):
                self.on_since[e[3]] = e[1]
        elif what == "exit":
            _, t, cpu, tid = e
            if tid not in self.on_since or not keep(tid):
                return
            self.calls += 1
            self.stretch(tid, cpu, self.on_since.pop(tid), t)


class Runnable:
    """Turns switches, wake-ups and moves into runnable stretches (tid, CPU,
    from, to): each stretch a thread spent queued on a CPU, ready to run and
    not running there; a thread woken later than the timer its sleep call
    armed, from the timer's expiry on the CPU that armed it."""

    def __init__(self, runnable):
        self.runnable = runnable
        self.queued = {}    # tid ready and not running -> (CPU it is queued on, since)
        self.due = {}       # tid asleep -> (CPU whose timer wakes it, s it expires)
        self.sleeping = set()  # tids inside their sleep call
        self.woken_on_cpu = 0  # wake-ups met while the thread was still on its CPU
        self.timers = {}    # tid -> timers its sleep calls armed, read (each a due time)
        self.late = {}      # tid -> wake-ups later than its sleep call's timer: queued from the expiry

    def end(self, tid, t):
        cpu, since = self.queued.pop(tid)
        if t > since:
            self.runnable.append((tid, cpu, since, t))

    def queue(self, tid, cpu, t):
        if tid in self.queued:
            if self.queued[tid][0] == cpu:
                return
            self.end(tid, t)
        self.queued[tid] = (cpu, t)

    def lost(self):
        """Events were lost: no thread's state is known any more."""
        self.queued.clear()
        self.due.clear()
        self.sleeping.clear()

    def line(self, text, keep=lambda tid: True):
        self.event(event_of(text), keep)

    def event(self, e, keep=lambda tid: True):
        if e is None:
            return
        what = e[0]
        if what == "lost":
            self.lost()
        elif what == "switch":
            _, t, cpu, left, state, came = e
            self.due.pop(came, None)
            if came in self.queued:
                self.end(came, t)
            # A thread switched off a CPU was running there: a wake-up met
            # since its switch onto it (its timer expired as it went to sleep)
            # queued nothing.
            if self.queued.pop(left, None) is not None:
                self.woken_on_cpu += 1
            if state.startswith("R") and keep(left):
                self.queue(left, cpu, t)
        elif what == "migrate":
            if e[3] in self.queued:
                self.queue(e[3], e[4], e[1])
        elif what == "wake":
            if keep(e[3]):
                cpu, due = self.due.pop(e[3], (None, None))
                if due is not None and due < e[1] and e[3] not in self.queued:
                    self.queue(e[3], cpu, due)
                    self.late[e[3]] = self.late.get(e[3], 0) + 1
                self.queue(e[3], e[4], e[1])
        elif what == "due":
            if e[3] in self.sleeping:
                self.due[e[3]] = (e[2], e[4])
                self.timers[e[3]] = self.timers.get(e[3], 0) + 1
        elif what == "enter":
            if keep(e[3]):
                self.sleeping.add(e[3])
        elif what == "exit":
            self.sleeping.discard(e[3])
            self.due.pop(e[3], None)


class Gaps:
    """The stretches of the record that lost events: (CPU, from, to), from the
    last event read of that CPU (of a CPU of which nothing was read yet, from
    `start`, the record's start) to the next one kept (None until it comes)."""

    def __init__(self, gaps, start=0.0):
        self.gaps = gaps
        self.start = start
        self.last = {}      # CPU -> stamp of its last event read
        self.open = {}      # CPU -> index in gaps of its gap not closed yet

    def line(self, text):
        self.event(event_of(text))

    def event(self, e):
        if e is None:
            return
        if e[0] == "lost":
            cpu = e[1]
            if cpu not in self.open:
                self.open[cpu] = len(self.gaps)
                self.gaps.append((cpu, self.last.get(cpu, self.start), None))
            return
        t, cpu = e[1], e[2]
        self.last[cpu] = t
        if cpu in self.open:
            i = self.open.pop(cpu)
            self.gaps[i] = (cpu, self.gaps[i][1], t)


def lost_of(line):
    """How many events the kernel dropped, where the line says so."""
    m = LOST.search(line)
    return int(m.group(2)) if m else 0


def place(places, tid, t, cpu):
    """Notes the thread on the CPU from t on (only a change is kept)."""
    steps = places.setdefault(tid, [])
    if not steps or steps[-1][1] != cpu:
        steps.append((t, cpu))


class SchedRecord:
    """Reads the scheduler's record of the named threads into places, holds,
    runnable and gaps (under lock) in a thread of its own, until close().
    `since`: the monotonic time from which the record is complete."""

    EVENTS = ("sched_switch", "sched_migrate_task", "sched_waking", "sched_wakeup")
    # The sleep calls' tracepoints, each with what its filter asks beside the names.
    SLEEP_EVENTS = (("syscalls/sys_enter_clock_nanosleep", None), ("syscalls/sys_exit_clock_nanosleep", None),
                    ("syscalls/sys_enter_futex", TIMED_WAIT), ("syscalls/sys_exit_futex", None))

    def __init__(self, names, places, lock=None, pid_filter=None, holds=None, runnable=None, gaps=None):
        self.places = places
        self.holds = Holds(holds if holds is not None else [])
        self.runnable = Runnable(runnable if runnable is not None else [])
        self.gaps = Gaps(gaps if gaps is not None else [])
        self.since = None
        self.sleep_error = None  # why holds are not recorded, if they are not
        self.timer_error = None  # why the sleep calls' timers are not recorded, if they are not
        self.lock = lock or threading.Lock()
        self.pid_filter = pid_filter or (lambda tid: True)
        self.error = None
        self.lost = 0       # events the kernel had to drop (the reader fell behind)
        self.instance = None
        self.stop = threading.Event()
        self.thread = None
        root = tracefs()
        if root is None:
            self.error = "no tracefs (it takes root and a kernel with tracing)"
            return
        self.instance = os.path.join(root, "instances", f"machine_rule_{os.getpid()}_{id(self)}")
        try:
            os.mkdir(self.instance)
            self.gaps.start = time.monotonic()   # no event of the record is older
            self.write("trace_clock", "mono")
            self.write("buffer_size_kb", str(BUFFER_KB))
            names_of = " || ".join(f'{{f}} == "{n}"' for n in names)
            self.write("events/sched/sched_switch/filter",
                       "(" + names_of.format(f="prev_comm") + ") || (" + names_of.format(f="next_comm") + ")")
            for e in self.EVENTS[1:]:
                self.write(f"events/sched/{e}/filter", names_of.format(f="comm"))
            for e in self.EVENTS:
                self.write(f"events/sched/{e}/enable", "1")
            try:
                for e, only in self.SLEEP_EVENTS:
                    names = names_of.format(f="comm")
                    self.write(f"events/{e}/filter", f"({names}) && {only}" if only else names)
                    self.write(f"events/{e}/enable", "1")
            except OSError as e:
                self.sleep_error = f"no syscall tracepoints ({e})"
            wakeup = kernel_symbol("hrtimer_wakeup")
            if wakeup is None:
                self.timer_error = "no address of hrtimer_wakeup in /proc/kallsyms"
            else:
                try:
                    # Only the timers that wake a sleeper: the encoder's threads arm
                    # many more (the tick's) than the record could keep up with.
                    self.write("events/timer/hrtimer_start/filter",
                               f"({names_of.format(f='comm')}) && (function == 0x{wakeup:x})")
                    self.write("events/timer/hrtimer_start/enable", "1")
                except OSError as e:
                    self.timer_error = f"no timer tracepoint ({e})"
            self.pipe = os.open(os.path.join(self.instance, "trace_pipe"), os.O_RDONLY | os.O_NONBLOCK)
            self.since = time.monotonic()
        except OSError as e:
            self.error = f"tracefs instance: {e}"
            self.remove()
            return
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def write(self, name, text):
        with open(os.path.join(self.instance, name), "w") as f:
            f.write(text)

    def read(self):
        rest = b""
        while not self.stop.is_set():
            if not select.select([self.pipe], [], [], 0.1)[0]:
                continue
            try:
                chunk = os.read(self.pipe, 1 << 16)
            except BlockingIOError:
                continue
            lines = (rest + chunk).split(b"\n")
            rest = lines.pop()
            text = [line.decode(errors="replace") for line in lines]
            events = [event_of(line) for line in text]
            self.lost += sum(lost_of(line) for line, e in zip(text, events) if e and e[0] == "lost")
            with self.lock:
                for e in events:
                    if e is None:
                        continue
                    for tid, t, cpu in places_of(e):
                        if self.pid_filter(tid):
                            place(self.places, tid, t, cpu)
                    self.gaps.event(e)
                    self.holds.event(e, self.pid_filter)
                    self.runnable.event(e, self.pid_filter)

    def remove(self):
        if self.instance and os.path.isdir(self.instance):
            for e in [f"sched/{e}" for e in self.EVENTS] + [e for e, _ in self.SLEEP_EVENTS] + ["timer/hrtimer_start"]:
                try:
                    self.write(f"events/{e}/enable", "0")
                except OSError:
                    pass
            try:
                os.rmdir(self.instance)
            except OSError:
                pass

    def close(self):
        """Ends the record (once; again does nothing)."""
        self.stop.set()
        if self.thread:
            self.thread.join()
            os.close(self.pipe)
            self.thread = None
        self.remove()
