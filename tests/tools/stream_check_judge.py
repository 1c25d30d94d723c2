"""The stream checker's judgement: the board clock that dates each finding, the
findings (Events) and the missed real-time margins, judged by the machine rule.

Every finding is an Event with a kind and a severity:
  error    a fault of the system, the board or the driver: the run fails;
  machine  a real-time margin missed while the machine took that time from the
           thread the margin belongs to (a CPU that stood still where it ran):
           what a loaded machine does to a real-time device; counted and
           reported, never an error;
  note     a real-time margin missed where margins are not judged (an encoder
           built to find races, too slow to keep real time): reported with the
           rule's evidence, never an error.
Whose a missed margin was is asked of `machine(kind, wall, margin_ms, loss_ms,
picture_ms=)`, the rule of tests/tools/machine_rule.py (MachineRule.judge), with
the margin and the loss beyond it in wall-clock ms, the loss's date and the
picture period in wall-clock ms (the date's error is counted in pictures): it
answers (the machine's?, its evidence). Without one, every missed margin is an
error.

Thresholds:
  SETTLE_S  how long (wall clock) after a missed margin it is judged: the rule
            looks that far past it for its cause.
"""
from dataclasses import dataclass

import machine_rule
from ts_read import PTS_MOD, signed_mod

SETTLE_S = machine_rule.SETTLE_S


@dataclass
class Event:
    kind: str
    severity: str       # error, machine, note
    board_s: float      # board seconds since the first access unit
    detail: str


class BoardClock:
    """Board time, from the video PTS (seconds since the first access unit), and
    the wall-clock time of a board time: that of the stream's least delayed
    access unit, since the checker itself may be late."""

    def __init__(self, time_scale):
        self.time_scale = time_scale
        self.first_pts = None
        self.last_video_pts = 0   # the most recent video PES PTS in the records
        self.wall_base = None     # wall-clock time of the first access unit, had it come without delay
        self.wall = 0.0           # wall-clock time of the input being read

    def access_unit(self, pts):
        """An access unit of this PTS was read (at self.wall)."""
        self.last_video_pts = pts
        if self.first_pts is None:
            self.first_pts = pts
        base = self.wall - self.board_s() / self.time_scale
        self.wall_base = base if self.wall_base is None else min(self.wall_base, base)

    def board_s(self):
        """Board seconds of the most recent access unit."""
        if self.first_pts is None:
            return 0.0
        return ((self.last_video_pts - self.first_pts) % PTS_MOD) / 90000

    def board_s_of(self, pts):
        """Board seconds since the first access unit of a 90 kHz time."""
        if self.first_pts is None:
            return 0.0
        return signed_mod(pts - self.first_pts, PTS_MOD) / 90000

    def wall_of(self, board_s):
        if self.wall_base is None:
            return self.wall
        return self.wall_base + board_s / self.time_scale


class Judge:
    """The findings of a run, dated by the board clock."""

    def __init__(self, clock, machine=None, log=print, judge_margins=True, picture_ms=None):
        self.clock = clock
        self.judge_margins = judge_margins
        self.picture_ms = picture_ms
        self.machine = machine or (lambda kind, wall, margin_ms, loss_ms, picture_ms=None:
                                   (False, "nothing watched the machine"))
        self.log = log
        self.events = []
        self.pending = []         # missed margins not judged yet

    def report(self, kind, severity, detail, board_s=None):
        e = Event(kind, severity, round(self.clock.board_s() if board_s is None else board_s, 3), detail)
        self.events.append(e)
        self.log(f"soak event: {e.severity} {e.kind} at {e.board_s:.3f} s: {e.detail}")

    def margin_missed(self, kind, detail, margin_ms, loss_ms, board_s=None):
        """A real-time margin of margin_ms was missed by loss_ms (both wall-clock
        ms), dated board_s (by default where the stream is now): whose it was,
        the machine's or the encoder's, is for the rule (machine) to say, a
        little later (SETTLE_S), since the rule looks a little past it."""
        board_s = self.clock.board_s() if board_s is None else board_s
        self.pending.append((board_s, kind, detail, margin_ms, loss_ms))

    def settle(self, wall, all_of_them=False):
        """Judges the missed margins that are old enough (all of them at the end)."""
        wall_of = self.clock.wall_of
        while self.pending and (all_of_them or wall_of(self.pending[0][0]) + SETTLE_S <= wall):
            board_s, kind, detail, margin_ms, loss_ms = self.pending.pop(0)
            theirs, why = self.machine(kind, wall_of(board_s), margin_ms, loss_ms, picture_ms=self.picture_ms)
            verdict = "machine" if theirs else "error"
            self.report(kind, verdict if self.judge_margins else "note", f"{detail}; {why}", board_s)

    def errors(self):
        return [e for e in self.events if e.severity == "error"]

    def count(self, severity):
        out = {}
        for e in self.events:
            if e.severity == severity:
                out[e.kind] = out.get(e.kind, 0) + 1
        return out
