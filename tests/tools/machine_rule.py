"""Whose a missed real-time margin was: the machine's or the encoder's.

A real-time margin that the encoder misses (a picture the capture lost, an audio
FIFO overflow, a full caption ring, a late PCR, an audio frame released late) is
the machine's only for time the machine took from the thread the margin
belongs to, and only when that time covers the loss:

    audio FIFO overflow, repeated audio PTS    the FIFO reader
    missed picture, access unit late           the capture and the video thread
    PCR gap                                    the driver's PCR timer and the writers
                                               (the video and the audio thread)
    caption ring overflow                      the caption receiver and the video thread
    PAT/PMT interval                           the video thread (the tables go out with
                                               its access units)
    audio frame released late                  the audio thread

The evidence is a CPU that stood still where that thread ran. `cpu_stall_probe`
keeps one top-priority thread on every CPU the encoder may use (the affinity both
inherit), which sleeps a millisecond at a time; when it wakes late it tells how
much of the lateness it waited behind another task (its own run-queue wait) and
so how long the CPU stood still: nothing of this machine ran there although a
timer was due (a virtual machine's host took the CPU away or woke it late from a
halt). Where the thread was at the stall is the scheduler's own record
(sched_switch and sched_migrate_task, sched_record.py): a stall counts for the
time the thread was on that CPU (running there, or due to run there next)
while it stood still. Only without that record (no tracefs) is the thread's CPU
taken from /proc/PID/task/TID/stat ("processor"), sampled every SAMPLE_S, and a
stall counts for a thread seen on that CPU in the samples around it; the
verdict then says "(sampled)".

What a loss needs
-----------------
A missed margin comes with the loss's size and the margin of the buffer it
overran, both in wall-clock ms (a faster time scale shrinks both). A thread
that runs again empties its buffer at once, so holds do not add up: one stall,
on a CPU where a responsible thread was, inside the loss's window, must stand
still at least NEED, what that thread would have needed to be held for the loss
to happen. The probe sees a CPU that stood still S ms as at least S less its
period late: PROBE_PERIOD_MS comes off every NEED.

  audio-overflow       The FIFO holds 1024 entries that come in packets of 200
                       (sync, stamp, 198 sample frames at 48 kHz): its margin is
                       1024 x 198/200 / 48 = 21.12 ms (fifo_margin_ms). The reader
                       empties it at every poll, one every READER_POLL_MS, so it
                       loses its first entry once held the margin less that poll
                       pause; every entry after takes its own time. Its resync
                       rounds a loss up to whole packets (the packet the gap cuts,
                       and the rest up to the next sync word): up to two packets
                       more than the FIFO dropped. After the stall, the
                       top-priority threads the same stall held (the capture, the
                       PCR timer, the probe) may run first: READER_CATCH_UP_MS.
                       loss = lost sample frames / 48000 s.
                         NEED = margin + max(0, loss - 2 packets)
                                - READER_POLL_MS - READER_CATCH_UP_MS - PROBE_PERIOD_MS
                         one packet (198 frames): 21.12 - 2.5 = 18.62 ms
  audio-pts-repeated   the same reader, nothing lost: the same NEED with no loss.
  missed-picture       The capture owns CAPTURE_BUFFERS buffers: one with the video
  au-late              thread, the rest waiting in the device. It puts a buffer back
                       only once the video thread handed it back, so the two are
                       held together. A picture is lost when it starts with no
                       buffer waiting: held from the end of its work on the picture
                       in hand (up to a period of it), the waiting buffers last
                       their periods less that one, each further picture a period
                       more. margin = picture period P, loss = lost pictures x P.
                         NEED = (CAPTURE_BUFFERS - 2) P + (k - 1) P - PROBE_PERIOD_MS
                              = loss + margin - PROBE_PERIOD_MS
                         one picture at 30000/1001: 65.7 ms; 60 pictures: 2034 ms
  pcr-gap              The driver's timer sends a PCR of its own three quarters of
                       its interval I after the last (a record carries one from half
                       the interval on, but only the timer is sure to). A gap G
                       held the timer, or a writer holding the driver's lock it
                       waits for, G - 3/4 I. margin = I / 4, loss = G - I.
                         NEED = loss + margin - PROBE_PERIOD_MS
                         a 2 s gap at 40 ms: 1969 ms
  caption-ring-overflow  The ring holds CAPTION_RING_SLOTS captions; the receiver
                       brings one a picture, the video thread takes one a picture.
                       Either held, they pile up: the seventh comes six periods
                       into the hold and empties the ring with it (seven lost);
                       seven more, seven periods more. margin = 6 P, loss =
                       lost captions x P.
                         NEED = margin + loss - 7 P - PROBE_PERIOD_MS
  psi-interval         The tables go out with the video thread's access units every
                       100 ms of video: a gap over 500 ms held it gap - 100 ms.
                       margin = 400 ms, loss = gap - 500 ms.
                         NEED = loss + margin - PROBE_PERIOD_MS
  audio-release-late   the road held up its margin and the loss beyond:
                         NEED = loss + margin - PROBE_PERIOD_MS
Read the other way, for the pauses of the whole virtual machine (14-67 ms
every 120 s in the soaks): a pause of P ms on the reader's CPU loses nothing
for P under 18.6 ms and at most P - 18.6 ms and two packets' rounding beyond
(a 30 ms pause: up to about 20 ms, 950 sample frames); on the video thread's
CPU no picture for P under 65.7 ms; the PCR goes late past 40 ms for P over
9 ms. A caller that gives no loss (the older form) is judged for the least
loss of its kind.

The window
----------
Every loss is dated at or after it happened: by the capture stamp (board time)
of the first picture, sample frame or PCR after it, turned into wall-clock time
at the stream's least delayed access unit. The hold that caused it began at
most LOOKBACK (its margin and the loss's own length; for pictures the waiting
buffers' periods and the loss) before that, and ended before it. The date's
own error is the spread between a record's read time and its board time,
SPREAD_S, measured on a soak at time scale 1 (see SPREAD_S). So a loss at
`wall` looks for its stall in [wall - LOOKBACK - SPREAD_S, wall + SPREAD_S],
and only the part of a stall inside it counts.

A thread held in the kernel
---------------------------
The machine may also take the time while a responsible thread is the one on
its CPU: back on the CPU after its sleep, inside the call still, the thread
(a) spins until its timer's handler has ended on the CPU where the timer was,
which stood still inside the handler, or (b) stands still with its own CPU,
which the host paused just as the thread came back (soak on 8 CPUs: the
reader, asleep for 0.5 ms, returning 20-33 ms later, sampled in the kernel's
timer cancel throughout; awake soak: 100 ms later, with one sample in all
that time). The probe on that CPU waits behind the thread all that time and
counts it as a run-queue wait, so the stall is seen nowhere else. The
scheduler's record gives these holds (sched_record.py: from the thread's
return onto a CPU to the end of its sleep call); a hold of a responsible thread
inside the window counts as that CPU standing still for that thread alone,
against the same NEED.

Run-queue waits are never evidence. Most of them are the encoder's own doing
(the reader, at the top priority, wakes 2000 times a second and pre-empts the
video thread each time; the video thread holds the DSP and the output locks the
audio thread waits for), and a wait behind another process is rare for a
real-time thread and not told apart here. They are shown beside each verdict,
with what the encoder's other threads ran on the same CPUs meanwhile, to say
where the time went.

The modules that gather the evidence, each its own concern:
  thread_sampler.py   the encoder's threads, told apart, and their /proc figures
  sched_record.py     where each thread was (the scheduler's record)
  stall_probe.py      cpu_stall_probe run beside: the CPUs that stood still
  machine_watch.py    the three watching a running encoder: MachineRule
  keep_awake.py       busy loops that keep CPUs from halting
"""
from dataclasses import dataclass, field

SAMPLE_S = 0.05   # how often the threads' CPUs and waits are sampled
# The spread between a record's read time and its board time (wall-clock s).
# Measured on a one-minute soak at time scale 1 on 8 CPUs beside other builds
# (the records flushed at the quit left out): the access units were read 0 to
# 77.5 ms after the least delayed one (median 15.7 ms, 99 in 100 within 29.9 ms);
# the audio frames' read times spread over 74.9 ms (they wait for their release).
SPREAD_S = 0.1
SETTLE_S = 0.5    # how long after a missed margin it is judged (a checker's wait)
PROBE_PERIOD_MS = 1.0     # the probe's sleep: it sees a stall up to this much short

# The audio FIFO: entries, entries a packet, sample frames a packet, frames a second.
FIFO_ENTRIES, PACKET_ENTRIES, PACKET_FRAMES, AUDIO_RATE = 1024, 200, 198, 48000
READER_POLL_MS = 0.5      # the reader's pause between two polls of the FIFO
READER_CATCH_UP_MS = 1.0  # what runs on its CPU before it after a stall
CAPTURE_BUFFERS = 4       # the capture's buffers: one with the video thread
CAPTION_RING_SLOTS = 6    # a seventh caption empties the ring and is lost with it

RESPONSIBLE = {
    "audio-overflow": ("reader",),
    "audio-pts-repeated": ("reader",),
    "missed-picture": ("capture", "video"),
    "au-late": ("capture", "video"),
    "pcr-gap": ("pcr timer", "video", "audio"),
    "caption-ring-overflow": ("caption receiver", "video"),
    "psi-interval": ("video",),
    "audio-release-late": ("audio",),
}


def fifo_margin_ms(time_scale=1.0):
    """How long the audio FIFO holds the sample frames that fill it (wall ms):
    the reader's margin."""
    return FIFO_ENTRIES * PACKET_FRAMES / PACKET_ENTRIES / AUDIO_RATE * 1000 / time_scale


def kind_of(kind):
    """The kind a margin's kind is judged as (a kind with a qualifier, such as
    "pcr-gap-at-start", is its kind's), or None."""
    for k in sorted(RESPONSIBLE, key=len, reverse=True):
        if kind == k or kind.startswith(k + "-"):
            return k
    return None


def responsible(kind):
    """The roles of the threads a margin of this kind belongs to."""
    return RESPONSIBLE.get(kind_of(kind), ())


def need_ms(kind, margin_ms, loss_ms=0.0):
    """How long one CPU must have stood still where a responsible thread was for
    a loss of loss_ms beyond a margin of margin_ms (the module's header)."""
    k = kind_of(kind)
    if k in ("audio-overflow", "audio-pts-repeated"):
        packet_ms = margin_ms * PACKET_ENTRIES / FIFO_ENTRIES
        return margin_ms + max(0.0, loss_ms - 2 * packet_ms) - READER_POLL_MS - READER_CATCH_UP_MS - PROBE_PERIOD_MS
    if k in ("missed-picture", "au-late"):
        picture = margin_ms
        return (CAPTURE_BUFFERS - 2) * picture + max(0.0, loss_ms - picture) - PROBE_PERIOD_MS
    if k == "caption-ring-overflow":
        picture = margin_ms / CAPTION_RING_SLOTS
        return margin_ms + max(0.0, loss_ms - (CAPTION_RING_SLOTS + 1) * picture) - PROBE_PERIOD_MS
    return margin_ms + loss_ms - PROBE_PERIOD_MS


def lookback_ms(kind, margin_ms, loss_ms=0.0):
    """How long before its date the hold behind a loss may have begun."""
    if kind_of(kind) in ("missed-picture", "au-late"):
        return (CAPTURE_BUFFERS - 1) * margin_ms + loss_ms
    return margin_ms + loss_ms


def window(kind, wall, margin_ms, loss_ms=0.0):
    """(from, to) wall-clock s in which the stall behind a loss dated `wall` lies."""
    return wall - lookback_ms(kind, margin_ms, loss_ms) / 1000 - SPREAD_S, wall + SPREAD_S


@dataclass
class Stall:
    cpu: int
    start: float      # s, monotonic: when the probe was due
    late_ms: float
    queued_ms: float

    @property
    def still_ms(self):
        """How long the CPU stood still: the lateness less the probe's wait behind others."""
        return max(0.0, self.late_ms - self.queued_ms)

    def span(self):
        """(from, to) s in which the CPU stood still: the probe's lateness."""
        return self.start, self.start + self.late_ms / 1000


@dataclass
class Hold:
    tid: int
    cpu: int
    start: float      # s, monotonic: the thread back on the CPU inside its sleep call
    end: float        # the call's return

    def span(self):
        return self.start, self.end


@dataclass
class Sample:
    wall: float
    threads: dict = field(default_factory=dict)   # tid -> (cpu, waited ns, ran ns)


class Evidence:
    """What the rule judges from: samples of the encoder's threads (their CPU,
    run-queue wait and run time), which role each plays, where each was from
    the scheduler's record, and the CPU stalls."""

    def __init__(self):
        self.samples = []   # Sample, in time order
        self.roles = {}     # tid -> role
        self.places = {}    # tid -> [(s, CPU)] from the scheduler's record, each a change of CPU
        self.stalls = []    # Stall
        self.holds = []     # (tid, CPU, from, to): a thread held in the kernel inside its sleep call
        self.watched = set()  # CPUs the probe watches

    def forget_before(self, wall):
        while self.samples and self.samples[0].wall < wall:
            self.samples.pop(0)
        while self.stalls and self.stalls[0].start < wall:
            self.stalls.pop(0)
        while self.holds and self.holds[0][2] < wall:
            self.holds.pop(0)
        for steps in self.places.values():
            keep = max(0, sum(1 for t, _ in steps if t <= wall) - 1)
            del steps[:keep]

    def recorded(self, tid, t0):
        """The scheduler's record of the thread from t0 on: [(s, CPU)], or None
        where it does not reach back that far."""
        steps = self.places.get(tid)
        return steps if steps and steps[0][0] <= t0 else None

    def stretches(self, tid, t0, t1):
        """[(from, to, CPU)] of the thread within [t0, t1], from the record."""
        steps = self.recorded(tid, t0)
        out = []
        for (a, cpu), (b, _) in zip(steps, steps[1:] + [(float("inf"), None)]):
            a, b = max(a, t0), min(b, t1)
            if a < b:
                out.append((a, b, cpu))
        return out

    def cpus_of(self, tid, t0, t1):
        """The CPUs the thread was on within [t0, t1]: from the scheduler's
        record, or, without one, those it was seen on from the last sample
        before t0 to the first after t1."""
        if self.recorded(tid, t0):
            return {cpu for _, _, cpu in self.stretches(tid, t0, t1)} or {self.recorded(tid, t0)[-1][1]}
        idx = [i for i, s in enumerate(self.samples) if tid in s.threads]
        lo = max([i for i in idx if self.samples[i].wall <= t0], default=None)
        hi = min([i for i in idx if self.samples[i].wall >= t1], default=None)
        lo = idx[0] if lo is None and idx else lo
        hi = idx[-1] if hi is None and idx else hi
        if lo is None:
            return set()
        return {self.samples[i].threads[tid][0] for i in idx if lo <= i <= hi}

    def held_s(self, tid, cpu, t0, t1):
        """How long within [t0, t1] the thread was on the CPU: from the
        scheduler's record, or all of it where samples put it there."""
        if self.recorded(tid, t0):
            return sum(b - a for a, b, c in self.stretches(tid, t0, t1) if c == cpu)
        return t1 - t0 if cpu in self.cpus_of(tid, t0, t1) else 0.0

    def delta(self, tid, t0, t1):
        """(waited ms, ran ms) of the thread within [t0, t1], as far as sampled."""
        inside = [s for s in self.samples if t0 - SAMPLE_S <= s.wall <= t1 + SAMPLE_S and tid in s.threads]
        if len(inside) < 2:
            return 0.0, 0.0
        a, b = inside[0].threads[tid], inside[-1].threads[tid]
        return (b[1] - a[1]) / 1e6, (b[2] - a[2]) / 1e6


def judge(evidence, kind, wall, margin_ms, loss_ms=None, within=None):
    """(the machine's?, what the evidence says) of a loss of loss_ms (wall ms;
    None: the least of its kind) beyond a margin of margin_ms, of `kind`, dated
    `wall` (monotonic s). `within` = (from, to) s replaces the kind's window."""
    loss = 0.0 if loss_ms is None else max(0.0, loss_ms)
    t0, t1 = within or window(kind, wall, margin_ms, loss)
    need = need_ms(kind, margin_ms, loss)
    weighed = f"{need:.1f} ms needed for {'the least loss' if loss_ms is None else f'a loss of {loss:.1f} ms'}" \
              f" beyond {margin_ms:.1f} ms"
    roles = responsible(kind)
    if not roles:
        return False, f"no thread of the encoder is known to own a margin of kind {kind}"
    tids = sorted(t for t, r in evidence.roles.items() if r in roles)
    if not tids:
        return False, f"none of its threads ({', '.join(roles)}) was found in the encoder"
    best, best_ms, best_who = None, 0.0, None
    elsewhere, elsewhere_ms = None, 0.0
    for s in evidence.stalls:
        a, b = s.span()
        a, b = max(a, t0), min(b, t1)
        if b <= a or s.still_ms <= 0:
            continue
        inside = min(s.still_ms, (b - a) * 1000)
        held = {evidence.roles[t]: min(inside, evidence.held_s(t, s.cpu, a, b) * 1000) for t in tids}
        took = max(held.values())
        if took > 0:
            if best is None or took > best_ms:
                best, best_ms, best_who = s, took, [r for r, h in held.items() if h == took]
        elif elsewhere is None or inside > elsewhere_ms:
            elsewhere, elsewhere_ms = s, inside
    held_in_kernel = None
    for tid, cpu, a, b in evidence.holds:
        if tid not in tids:
            continue
        inside = (min(b, t1) - max(a, t0)) * 1000
        if inside > best_ms:
            best, best_ms, best_who, held_in_kernel = Hold(tid, cpu, a, b), inside, [evidence.roles[tid]], True
    where = {t: evidence.cpus_of(t, t0, t1) for t in tids}
    own_cpus = set().union(*where.values())
    parts = []
    for t in tids:
        waited, ran = evidence.delta(t, t0, t1)
        how = "" if evidence.recorded(t, t0) else " (sampled)"
        parts.append(f"the {evidence.roles[t]} ({t}) on CPU {','.join(map(str, sorted(where[t]))) or '?'}{how} "
                     f"waited {waited:.1f} ms for a CPU, ran {ran:.1f} ms")
    others = []
    for t, r in evidence.roles.items():
        if t in tids or not own_cpus & evidence.cpus_of(t, t0, t1):
            continue
        _, ran = evidence.delta(t, t0, t1)
        if ran >= 1.0:
            others.append((ran, f"{r} {ran:.0f} ms"))
    text = "; ".join(parts)
    if others:
        text += "; on those CPUs the encoder's " + ", ".join(o for _, o in sorted(others, reverse=True)) + \
                " ran meanwhile"
    span = f"{t0 - wall:+.3f} to {t1 - wall:+.3f} s"
    if held_in_kernel and best_ms >= need:
        return True, (f"the kernel held the {best_who[0]} {best_ms:.1f} ms on CPU {best.cpu} inside its sleep call "
                      f"({weighed}), {span} of the loss; {text}")
    if best is not None and best_ms >= need:
        return True, (f"CPU {best.cpu} stood still {best_ms:.1f} ms ({weighed}) where the "
                      f"{' and '.join(best_who)} ran, {span} of the loss; {text}")
    if held_in_kernel:
        stood = f"the kernel held the {best_who[0]} only {best_ms:.1f} ms on CPU {best.cpu} inside its sleep call"
    elif best is not None:
        stood = f"CPU {best.cpu}, where the {' and '.join(best_who)} ran, stood still only {best_ms:.1f} ms"
    else:
        stood = "no CPU where they ran stood still"
    if elsewhere is not None:
        stood += f" (CPU {elsewhere.cpu} stood still {elsewhere_ms:.1f} ms while none of them ran there)"
    unwatched = own_cpus - evidence.watched
    if unwatched:
        stood += f" (CPUs {sorted(unwatched)} unwatched)"
    return False, f"{stood} {span} of the loss, {weighed}; {text}"


# Names that moved to the modules above, for callers not switched yet.
MOVED = {"MachineRule": "machine_watch", "StallProbe": "stall_probe", "KeepAwake": "keep_awake",
         "read_stat": "thread_sampler", "roles_in_creation_order": "thread_sampler",
         "one_stall_everywhere": "machine_rule_fixtures"}


def __getattr__(name):
    if name in MOVED:
        import importlib
        return getattr(importlib.import_module(MOVED[name]), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
