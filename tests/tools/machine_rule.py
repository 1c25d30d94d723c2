"""Whose a missed real-time margin was: the machine's or the encoder's.

A real-time margin that the encoder misses (a picture the capture lost, an audio
FIFO overflow, a full caption ring, a late PCR, an audio frame released late) is
the machine's only for time the machine took from the thread the margin
belongs to, and only when that time covers the loss:

    audio FIFO overflow, repeated audio PTS    the FIFO reader
    missed picture, access unit late           the capture and the video thread
    PCR gap                                    the driver's PCR timer and the writers
                                               (the video and the audio thread; before
                                               the first access unit the capture thread,
                                               which writes the start's tables under the
                                               same locks: "pcr-gap-at-start")
    caption ring overflow                      the caption receiver and the video thread
    PAT/PMT interval                           the video thread (the tables go out with
                                               its access units); an interval that began
                                               before the first access unit, the capture
                                               thread, which sends the tables while it
                                               skips the first pictures, and the video
                                               thread, whose first access unit ends the
                                               last of them ("psi-interval-at-start")
    audio frame released late                  the audio thread

What counts
-----------
Only time a responsible thread could not run, and only time the machine took:

  queued  the thread was ready to run (woken, or pre-empted) and not running,
          queued on a CPU, while that CPU stood still;
  held    the thread was on a CPU inside its sleep call (below).

A sleep call is a thread's wait for a time: clock_nanosleep (the reader's poll
pause), or a futex wait with a timeout on the monotonic clock, a condition
variable's timed wait, as the driver's PCR timer waits for its next PCR and the
capture for its next picture. A lock's wait has no timeout and is none: the
encoder's own locks are never an excuse (sched_record.py).

Time asleep counts for nothing: a stall of a CPU delays a sleeping thread only
if its wake-up lands there during the stall, and from then on it is queued. A
wake-up that a thread's own timer brings (its sleep call's) is due at the
timer's expiry, on the CPU that armed it, where its handler runs: a thread
woken later than that counts as queued on that CPU from the expiry (so, as any
queued time, only for the part that CPU stood still). A wait that a wake-up
ended before its timer expired (a notify) was not kept from anything: its
timer counts nothing. The scheduler's record
gives both (sched_record.py): each runnable stretch (from the thread's wake-up or
its pre-emption to its switch onto a CPU, on the CPU it was queued on) and each
hold. Stretches that meet, with no moment between them where the thread ran (a
move while queued, a queued thread switched onto a CPU inside its sleep call),
are one: what they count adds up, across CPUs. Stretches that do not meet do not
add: a thread that ran in between emptied its buffer. The verdict names the
stretch (from, to, its CPUs).

When a CPU stood still is the probe's. `cpu_stall_probe` keeps one
top-priority thread on every CPU the encoder may use (the affinity both
inherit), which sleeps a millisecond at a time; when it wakes late it tells how
much of the lateness it waited behind another task (its own run-queue wait,
queued). Through its lateness, from when it was due to when it ran, the CPU did
one of two things: it ran another task while the probe waited (queued ms of
it), or it stood still: nothing of this machine ran there although a timer was
due (a virtual machine's host took the CPU away or woke it late from a halt). So
of o ms that a thread spent queued on that CPU inside the probe's lateness, at
least o - queued the CPU stood still: that bound is what counts (per stall, the
thread's stretches inside it taken together), never more. Outside the lateness
the CPU is not known to have stood still, and counts nothing.

A thread held in the kernel: back on its CPU after its sleep, inside the call
still, the thread (a) spins until its timer's handler has ended on the CPU where
the timer was, which stood still inside the handler, or (b) stands still with
its own CPU, which the host paused just as the thread came back (soak on 8 CPUs:
the reader, asleep for 0.5 ms, returning 20-33 ms later, sampled in the kernel's
timer cancel throughout; awake soak: 100 ms later, with one sample in all that
time). The probe on that CPU waits behind the thread all that time and counts it
as a run-queue wait, so the stall is seen nowhere else. The whole hold counts.

Lost events prove nothing: where the kernel dropped events of the record, no
hold, runnable stretch or place is taken from it (sched_record.py); a stretch
that meets a lost stretch of the record (`gaps`, on any CPU: a move or a wake-up
is written by the CPU that makes it, so a responsible thread may have been
anywhere) is not counted, and a verdict whose window holds one says that events
were lost.

Without the record (no tracefs: not root, or soak.sh under --map-root-user) a
thread's CPU is taken from /proc/PID/task/TID/stat ("processor") and its
run-queue wait from its schedstat, sampled every SAMPLE_S. A stall (the time
its CPU stood still, inside the window) counts for a thread seen on that CPU in
the samples around it only as far as the thread's run-queue wait from the
sample before the stall to the one after covers it: a thread asleep there
waited nothing, and a stall of its CPU took nothing from it. The verdict then
says "(sampled)". The probe sleeps PROBE_PERIOD_MS at a time, so a CPU that
stood still S ms made it late by at least S - PROBE_PERIOD_MS: there, and only
there, NEED is lowered by PROBE_PERIOD_MS.

Run-queue waits of their own are never evidence. Most of them are the encoder's
own doing (the reader, at the top priority, wakes 2000 times a second and
pre-empts the video thread each time; the video thread holds the DSP and the
output locks the audio thread waits for), and a wait behind another process is
rare for a real-time thread and not told apart here. They are shown beside each
verdict, with what the encoder's other threads ran on the same CPUs meanwhile,
to say where the time went.

What a loss needs
-----------------
A missed margin comes with the loss's size and the margin of the buffer it
overran, both in wall-clock ms (a faster time scale shrinks both). A thread
that runs again empties its buffer at once, so what it could not run does not
add up across the times it ran: one stretch (above), inside the loss's window,
must count at least NEED, what that thread would have needed to be kept from
running for the loss to happen: the margin's own arithmetic.

  audio-overflow       The FIFO holds 1024 entries that come in packets of 200
                       (sync, stamp, 198 sample frames at 48 kHz): its margin is
                       1024 x 198/200 / 48 = 21.12 ms (fifo_margin_ms). The reader
                       empties it at every poll, one every READER_POLL_MS, so it
                       loses its first entry once kept from running the margin
                       less that poll pause; every entry after takes its own time.
                       Its resync rounds a loss up to whole packets (the packet
                       the gap cuts, and the rest up to the next sync word): up to
                       two packets more than the FIFO dropped.
                       loss = lost sample frames / 48000 s.
                         NEED = margin + max(0, loss - 2 packets) - READER_POLL_MS
                         one packet (198 frames): 21.12 - 0.5 = 20.62 ms
                         at time scale 4: 5.28 - 0.5 = 4.78 ms
  audio-pts-repeated   the same reader, nothing lost: the same NEED with no loss.
  missed-picture       The capture owns CAPTURE_BUFFERS buffers: one with the video
  au-late              thread, the rest waiting in the device. It puts a buffer back
                       only once the video thread handed it back, so the two are
                       held together. A picture is lost when it starts with no
                       buffer waiting: held from the end of its work on the picture
                       in hand (up to a period of it), the waiting buffers last
                       their periods less that one, each further picture a period
                       more. margin = picture period P, loss = lost pictures x P.
                         NEED = (CAPTURE_BUFFERS - 2) P + (k - 1) P = loss + margin
                         one picture at 30000/1001: 66.7 ms; 60 pictures: 2035 ms
  pcr-gap              The driver's timer sends a PCR of its own three quarters of
                       its interval I after the last (a record carries one from half
                       the interval on, but only the timer is sure to). A gap G
                       held the timer, or a writer holding the driver's lock it
                       waits for, G - 3/4 I. margin = I / 4, loss = G - I.
                         NEED = loss + margin
                         a 2 s gap at 40 ms: 1970 ms
  caption-ring-overflow  The ring holds CAPTION_RING_SLOTS captions; the receiver
                       brings one a picture, the video thread takes one a picture.
                       Either held, they pile up: the seventh comes six periods
                       into the hold and empties the ring with it (seven lost);
                       seven more, seven periods more. margin = 6 P, loss =
                       lost captions x P.
                         NEED = margin + max(0, loss - 7 P)
  psi-interval         The tables go out every 100 ms of video (with the video
                       thread's access units; at the start the capture thread's
                       every third skipped picture): a gap over 500 ms held their
                       writer gap - 100 ms. margin = 400 ms, loss = gap - 500 ms.
                         NEED = loss + margin
  audio-release-late   the road held up its margin and the loss beyond:
                         NEED = loss + margin
Read the other way, for the pauses of the whole virtual machine (14-67 ms
every 120 s in the soaks): a reader kept from running P ms loses nothing for P
under 20.6 ms and at most P - 20.6 ms and two packets' rounding beyond; a video
thread no picture for P under 66.7 ms; the PCR goes late past 40 ms for P over
10 ms. A caller that gives no loss (the older form) is judged for the least
loss of its kind.

The window
----------
Every loss is dated by a board time (a PTS or a PCR) turned into wall-clock time
through the stream's least delayed access unit. The stretch that caused it began
at most LOOKBACK (its margin and the loss's own length; for pictures the waiting
buffers' periods and the loss) before the date, and, as the date may be late,
the spread of the read times that mapping rests on before that (SPREAD_S,
measured on a soak at time scale 1); it ended by the time the date's own error
allows, which depends on how the date is made (DATED_BY):

  video  missed-picture, au-late, caption-ring-overflow, audio-release-late:
         by the PTS of the first access unit after the loss (for a release, of
         the access unit it was due with). The board hands a picture over at its
         end, which is the PTS the encoder gives it (its stamp plus one period),
         so no access unit is read before the wall time of its PTS and the least
         delayed one never maps a board time early. The first picture after a
         loss found a buffer waiting at its start, a period before its PTS: the
         hold had ended by then. The window ends at the date.
  audio  audio-overflow, audio-pts-repeated: by the PTS of the first audio frame
         after the gap, the board clock at its first sample frame, counted back
         from the first packet stamp inside it over the sample frames before that
         stamp, which may be the gap's own: up to one audio frame (1152 sample
         frames, 24 ms) before the reader came back. The window ends one picture
         period after the date (33.4 ms NTSC, 40 ms PAL, covering the frame).
  pcr    pcr-gap, psi-interval: by the PCR that ended the gap on the driver's
         counter, plus the second it runs behind the PTS. The video thread seeds
         the counter one second behind the PTS of the access unit it writes, at
         the earliest at that PTS's wall time; the counter then runs behind the
         board clock by what that write was late beyond the least delayed access
         unit, within the access units' spread (99 in 100 within 29.9 ms at
         SPREAD_S's measure): the window ends one picture period after the date.

A caller that does not give the picture period (picture_ms) is judged with the
longest, PAL's 40 ms at time scale 1. Only the part of a stretch inside the
window counts.

The modules that gather the evidence, each its own concern:
  thread_sampler.py   the encoder's threads, told apart, and their /proc figures
  sched_record.py     where each thread was, its runnable stretches and holds
                      (the scheduler's record)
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
PROBE_PERIOD_MS = 1.0     # the probe's sleep: a sampled stall may be this much longer than it saw
PICTURE_MS_LONGEST = 40.0  # PAL's picture period at time scale 1: the date's error where none is given

# The audio FIFO: entries, entries a packet, sample frames a packet, frames a second.
FIFO_ENTRIES, PACKET_ENTRIES, PACKET_FRAMES, AUDIO_RATE = 1024, 200, 198, 48000
READER_POLL_MS = 0.5      # the reader's pause between two polls of the FIFO
CAPTURE_BUFFERS = 4       # the capture's buffers: one with the video thread
CAPTION_RING_SLOTS = 6    # a seventh caption empties the ring and is lost with it

RESPONSIBLE = {
    "audio-overflow": ("reader",),
    "audio-pts-repeated": ("reader",),
    "missed-picture": ("capture", "video"),
    "au-late": ("capture", "video"),
    "pcr-gap": ("pcr timer", "video", "audio"),
    "pcr-gap-at-start": ("pcr timer", "capture", "video", "audio"),
    "caption-ring-overflow": ("caption receiver", "video"),
    "psi-interval": ("video",),
    "psi-interval-at-start": ("capture", "video"),
    "audio-release-late": ("audio",),
}
# How each kind's date is made: by a video PTS, an audio PTS or a PCR (the header).
DATED_BY = {
    "audio-overflow": "audio",
    "audio-pts-repeated": "audio",
    "missed-picture": "video",
    "au-late": "video",
    "pcr-gap": "pcr",
    "caption-ring-overflow": "video",
    "psi-interval": "pcr",
    "audio-release-late": "video",
}
# How many picture periods after its date a loss's stretch may have ended.
DATE_EARLY_PICTURES = {"video": 0, "audio": 1, "pcr": 1}


def fifo_margin_ms(time_scale=1.0):
    """How long the audio FIFO holds the sample frames that fill it (wall ms):
    the reader's margin."""
    return FIFO_ENTRIES * PACKET_FRAMES / PACKET_ENTRIES / AUDIO_RATE * 1000 / time_scale


def kind_of(kind):
    """The kind a margin's kind is judged as (a kind with a qualifier, such as
    "pcr-gap-at-end", is its kind's; "-at-start" kinds are their own), or None."""
    for k in sorted(RESPONSIBLE, key=len, reverse=True):
        if kind == k or kind.startswith(k + "-"):
            return k
    return None


def base_kind(kind):
    """The kind whose arithmetic and date a kind has ("pcr-gap-at-start": "pcr-gap")."""
    k = kind_of(kind)
    return k[:-len("-at-start")] if k and k.endswith("-at-start") else k


def responsible(kind):
    """The roles of the threads a margin of this kind belongs to."""
    return RESPONSIBLE.get(kind_of(kind), ())


def need_ms(kind, margin_ms, loss_ms=0.0):
    """How long a responsible thread must have been kept from running for a loss
    of loss_ms beyond a margin of margin_ms: the margin's own arithmetic (the
    module's header)."""
    k = base_kind(kind)
    if k in ("audio-overflow", "audio-pts-repeated"):
        packet_ms = margin_ms * PACKET_ENTRIES / FIFO_ENTRIES
        return margin_ms + max(0.0, loss_ms - 2 * packet_ms) - READER_POLL_MS
    if k in ("missed-picture", "au-late"):
        picture = margin_ms
        return (CAPTURE_BUFFERS - 2) * picture + max(0.0, loss_ms - picture)
    if k == "caption-ring-overflow":
        picture = margin_ms / CAPTION_RING_SLOTS
        return margin_ms + max(0.0, loss_ms - (CAPTION_RING_SLOTS + 1) * picture)
    return margin_ms + loss_ms


def lookback_ms(kind, margin_ms, loss_ms=0.0):
    """How long before its date the stretch behind a loss may have begun."""
    if base_kind(kind) in ("missed-picture", "au-late"):
        return (CAPTURE_BUFFERS - 1) * margin_ms + loss_ms
    return margin_ms + loss_ms


def date_error_ms(kind, picture_ms=None):
    """How long after its date the stretch behind a loss may have ended."""
    pictures = DATE_EARLY_PICTURES[DATED_BY.get(base_kind(kind), "pcr")]
    return pictures * (PICTURE_MS_LONGEST if picture_ms is None else picture_ms)


def window(kind, wall, margin_ms, loss_ms=0.0, picture_ms=None):
    """(from, to) wall-clock s in which the stretch behind a loss dated `wall` lies."""
    return (wall - lookback_ms(kind, margin_ms, loss_ms) / 1000 - SPREAD_S,
            wall + date_error_ms(kind, picture_ms) / 1000)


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
class Sample:
    wall: float
    threads: dict = field(default_factory=dict)   # tid -> (cpu, waited ns, ran ns)


@dataclass
class Stretch:
    """Stretches of one thread that meet: what it could not run of them."""
    tid: int
    start: float
    end: float
    cpus: set = field(default_factory=set)
    queued_ms: float = 0.0    # queued on a CPU while it stood still, inside the window
    held_ms: float = 0.0      # held in the kernel inside its sleep call, inside the window
    lost: bool = False        # meets a stretch of the record that lost events

    @property
    def counted_ms(self):
        return 0.0 if self.lost else self.queued_ms + self.held_ms


def overlap_s(a, b, c, d):
    return max(0.0, min(b, d) - max(a, c))


class Evidence:
    """What the rule judges from: samples of the encoder's threads (their CPU,
    run-queue wait and run time), which role each plays, the scheduler's record
    (places, runnable stretches, holds, and the stretches it lost), and the CPU
    stalls."""

    def __init__(self):
        self.samples = []   # Sample, in time order
        self.roles = {}     # tid -> role
        self.record_since = None  # s from which the scheduler's record is complete (None: no record)
        self.places = {}    # tid -> [(s, CPU)] from the scheduler's record, each a change of CPU
        self.runnable = []  # (tid, CPU, from, to): queued on the CPU, ready and not running
        self.holds = []     # (tid, CPU, from, to): a thread held in the kernel inside its sleep call
        self.gaps = []      # (CPU, from, to or None): a stretch of the record that lost events
        self.stalls = []    # Stall
        self.watched = set()  # CPUs the probe watches

    def forget_before(self, wall):
        while self.samples and self.samples[0].wall < wall:
            self.samples.pop(0)
        while self.stalls and self.stalls[0].start < wall:
            self.stalls.pop(0)
        for kept in (self.holds, self.runnable):   # thousands a second: cut at once
            n = 0
            while n < len(kept) and kept[n][3] < wall:
                n += 1
            del kept[:n]
        while self.gaps and self.gaps[0][2] is not None and self.gaps[0][2] < wall:
            self.gaps.pop(0)
        for steps in self.places.values():
            keep = max(0, sum(1 for t, _ in steps if t <= wall) - 1)
            del steps[:keep]

    def recorded(self, t0):
        """Whether the scheduler's record reaches back to t0."""
        return self.record_since is not None and self.record_since <= t0

    def could_not_run(self, tid, t0, t1):
        """[Stretch] of the thread, from the record: its runnable stretches and
        holds that reach into [t0, t1], those that meet joined, each with what it
        counts inside."""
        parts = sorted([(a, b, cpu, "queued") for t, cpu, a, b in self.runnable if t == tid and a <= t1 and b >= t0]
                       + [(a, b, cpu, "held") for t, cpu, a, b in self.holds if t == tid and a <= t1 and b >= t0])
        chains = []
        for a, b, cpu, how in parts:
            if not chains or a > chains[-1][-1][1]:
                chains.append([])
            chains[-1].append((a, b, cpu, how))
        out = []
        for chain in chains:
            s = Stretch(tid, chain[0][0], max(b for _, b, _, _ in chain), {cpu for _, _, cpu, _ in chain})
            if s.end <= t0 or s.start >= t1:
                continue
            in_stall = {}   # stall index -> s the thread was queued on its CPU inside its lateness
            for a, b, cpu, how in chain:
                a, b = max(a, t0), min(b, t1)
                if b <= a:
                    continue
                if how == "held":
                    s.held_ms += (b - a) * 1000
                    continue
                for i, st in enumerate(self.stalls):
                    if st.cpu == cpu:
                        in_stall[i] = in_stall.get(i, 0.0) + overlap_s(a, b, *st.span())
            s.queued_ms = sum(max(0.0, o * 1000 - self.stalls[i].queued_ms) for i, o in in_stall.items())
            s.lost = any(a <= s.end and (b is None or b >= s.start) for _, a, b in self.gaps)
            out.append(s)
        return out

    def stretches(self, tid, t0, t1):
        """[(from, to, CPU)] of the thread within [t0, t1], from the record's places."""
        steps = self.places.get(tid, [])
        out = []
        for (a, cpu), (b, _) in zip(steps, steps[1:] + [(float("inf"), None)]):
            a, b = max(a, t0), min(b, t1)
            if a < b:
                out.append((a, b, cpu))
        return out

    def around(self, tid, t0, t1):
        """The thread's samples from the last at or before t0 to the first at or
        after t1 (from its first, or to its last, where there is none)."""
        idx = [i for i, s in enumerate(self.samples) if tid in s.threads]
        if not idx:
            return []
        lo = max([i for i in idx if self.samples[i].wall <= t0], default=idx[0])
        hi = min([i for i in idx if self.samples[i].wall >= t1], default=idx[-1])
        return [self.samples[i].threads[tid] for i in idx if lo <= i <= hi]

    def cpus_of(self, tid, t0, t1):
        """The CPUs the thread was on within [t0, t1]: from the scheduler's
        record, or, without one, those it was seen on in the samples around."""
        if self.recorded(t0):
            return {cpu for _, _, cpu in self.stretches(tid, t0, t1)}
        return {cpu for cpu, _, _ in self.around(tid, t0, t1)}

    def waited_around(self, tid, t0, t1):
        """ms the thread waited for a CPU in the samples around [t0, t1]."""
        seen = self.around(tid, t0, t1)
        return (seen[-1][1] - seen[0][1]) / 1e6 if len(seen) >= 2 else 0.0

    def delta(self, tid, t0, t1):
        """(waited ms, ran ms) of the thread within [t0, t1], as far as sampled."""
        inside = [s for s in self.samples if t0 - SAMPLE_S <= s.wall <= t1 + SAMPLE_S and tid in s.threads]
        if len(inside) < 2:
            return 0.0, 0.0
        a, b = inside[0].threads[tid], inside[-1].threads[tid]
        return (b[1] - a[1]) / 1e6, (b[2] - a[2]) / 1e6


def cpu_list(cpus):
    return ",".join(map(str, sorted(cpus))) or "?"


def judge(evidence, kind, wall, margin_ms, loss_ms=None, within=None, picture_ms=None):
    """(the machine's?, what the evidence says) of a loss of loss_ms (wall ms;
    None: the least of its kind) beyond a margin of margin_ms, of `kind`, dated
    `wall` (monotonic s). `within` = (from, to) s replaces the kind's window;
    picture_ms, the picture period in wall ms, sets the date's error."""
    loss = 0.0 if loss_ms is None else max(0.0, loss_ms)
    t0, t1 = within or window(kind, wall, margin_ms, loss, picture_ms)
    roles = responsible(kind)
    if not roles:
        return False, f"no thread of the encoder is known to own a margin of kind {kind}"
    tids = sorted(t for t, r in evidence.roles.items() if r in roles)
    if not tids:
        return False, f"none of its threads ({', '.join(roles)}) was found in the encoder"
    recorded = evidence.recorded(t0)
    need = need_ms(kind, margin_ms, loss) - (0.0 if recorded else PROBE_PERIOD_MS)
    weighed = f"{need:.1f} ms needed for {'the least loss' if loss_ms is None else f'a loss of {loss:.1f} ms'}" \
              f" beyond {margin_ms:.1f} ms"
    span = f"{t0 - wall:+.3f} to {t1 - wall:+.3f} s"
    where = {t: evidence.cpus_of(t, t0, t1) for t in tids}
    own_cpus = set().union(*where.values())
    parts = []
    for t in tids:
        waited, ran = evidence.delta(t, t0, t1)
        how = "" if recorded else " (sampled)"
        parts.append(f"the {evidence.roles[t]} ({t}) on CPU {cpu_list(where[t])}{how} "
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
    unwatched = own_cpus - evidence.watched
    if unwatched:
        text += f"; CPUs {sorted(unwatched)} unwatched"
    if recorded:
        return judge_recorded(evidence, tids, wall, t0, t1, need, weighed, span, text)
    return judge_sampled(evidence, tids, wall, t0, t1, need, weighed, span, text)


def judge_recorded(evidence, tids, wall, t0, t1, need, weighed, span, text):
    """The verdict from the scheduler's record: the longest stretch a
    responsible thread could not run must count NEED."""
    best, lost_best = None, None
    for tid in tids:
        for s in evidence.could_not_run(tid, t0, t1):
            if s.lost:
                if lost_best is None or s.queued_ms + s.held_ms > lost_best.queued_ms + lost_best.held_ms:
                    lost_best = s
            elif s.counted_ms > 0 and (best is None or s.counted_ms > best.counted_ms):
                best = s
    if best is not None:
        how = []
        if best.held_ms > 0:
            how.append(f"held in the kernel inside its sleep call {best.held_ms:.1f} ms")
        if best.queued_ms > 0:
            how.append(f"queued on a CPU that stood still {best.queued_ms:.1f} ms")
        said = (f"the {evidence.roles[best.tid]} ({best.tid}) could not run {best.counted_ms:.1f} ms "
                f"({' and '.join(how)}) from {best.start - wall:+.3f} to {best.end - wall:+.3f} s of the loss "
                f"on CPU {cpu_list(best.cpus)}")
        if best.counted_ms >= need:
            return True, f"{said} ({weighed}), window {span}; {text}"
        stood = f"only {said}"
    else:
        stood = "no responsible thread was queued on a CPU that stood still or held in its sleep call"
    stall, stall_ms, who = None, 0.0, None
    for st in evidence.stalls:
        a, b = st.span()
        inside = min(st.still_ms, overlap_s(a, b, t0, t1) * 1000)
        if inside > stall_ms:
            stall, stall_ms = st, inside
    if stall is not None:
        a, b = stall.span()
        who = [evidence.roles[t] for t in tids if stall.cpu in evidence.cpus_of(t, max(a, t0), min(b, t1))]
        stood += (f" (CPU {stall.cpu} stood still {stall_ms:.1f} ms from {stall.start - wall:+.3f} s, "
                  + (f"the {' and '.join(who)} on it but not queued" if who else "none of them on it") + ")")
    gaps = [(c, a, b) for c, a, b in evidence.gaps if a < t1 and (b is None or b > t0)]
    if gaps:
        stood += " (the scheduler's record lost events " + ", ".join(
            f"on CPU {c} from {a - wall:+.3f} to {'the end' if b is None else f'{b - wall:+.3f} s'}"
            for c, a, b in gaps) + ": they prove nothing"
        if lost_best is not None:
            stood += f", nor does the {evidence.roles[lost_best.tid]}'s stretch from " \
                     f"{lost_best.start - wall:+.3f} to {lost_best.end - wall:+.3f} s that meets them"
        stood += ")"
    return False, f"{stood}, window {span}, {weighed}; {text}"


def judge_sampled(evidence, tids, wall, t0, t1, need, weighed, span, text):
    """The verdict without the record: a stall where the samples put a
    responsible thread, as far as the thread's run-queue wait around it covers
    it, must count NEED (less the probe's period)."""
    best, best_ms, best_inside, best_who = None, 0.0, 0.0, None
    elsewhere, elsewhere_ms = None, 0.0
    for s in evidence.stalls:
        a, b = s.span()
        a, b = max(a, t0), min(b, t1)
        if b <= a or s.still_ms <= 0:
            continue
        inside = min(s.still_ms, (b - a) * 1000)
        there = [t for t in tids if s.cpu in evidence.cpus_of(t, a, b)]
        if not there:
            if elsewhere is None or inside > elsewhere_ms:
                elsewhere, elsewhere_ms = s, inside
            continue
        took = {t: min(inside, evidence.waited_around(t, a, b)) for t in there}
        most = max(took.values())
        if best is None or (most, inside) > (best_ms, best_inside):
            best, best_ms, best_inside = s, most, inside
            best_who = [evidence.roles[t] for t in there if took[t] == most]
    if best is not None:
        said = (f"CPU {best.cpu} stood still {best_inside:.1f} ms where the {' and '.join(best_who)} ran "
                f"(sampled), which waited for a CPU {best_ms:.1f} ms around it")
        if best_ms >= need:
            return True, f"{said} ({weighed}), window {span}; {text}"
        stood = f"only {said}"
    else:
        stood = "no CPU where they ran stood still"
    if elsewhere is not None:
        stood += f" (CPU {elsewhere.cpu} stood still {elsewhere_ms:.1f} ms while none of them ran there)"
    return False, f"{stood}, window {span}, {weighed}; {text}"
