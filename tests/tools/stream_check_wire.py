"""The stream checker's wire: the datagrams the driver sent (received on
loopback), timed by the program clock they carry.

- Each datagram is one block; its packets have sync bytes, and the continuity
  counters hold with the driver's PCR packets in place.
- A PCR at least every interval (board.conf pcr_interval): a longer gap is a
  missed margin of the driver's PCR timer and the writers. The driver sends a
  PCR of its own a quarter of the interval early (PCR_MARGIN): that is its
  margin. Its timer runs from the first record written to the close, so a gap
  before the first access unit or after the stream's last datagram counts too.
  A gap that began before the first access unit on the wire (its first PCR
  came before the access unit's first packet), wherever it ended, is
  pcr-gap-at-start: the capture thread writes the start's tables then, under
  the locks the timer waits for, so it answers for it too.
- A PAT and a PMT at most PSI_INTERVAL apart on the program clock, as TR 101
  290 asks, from the stream header on, the start as any other interval: the
  encoder repeats them every PSI_PERIOD of video, so their writer's margin is
  the difference. The writer is the video thread, with its access units, from
  the first access unit on; before it, the capture thread, which sends them
  every third picture it skips at the start: an interval that began before the
  first access unit on the wire is psi-interval-at-start, the capture's and the
  video thread's (whose first access unit ends the last of them).
- No access unit is presented before the program clock reaches it: the clock
  runs CLOCK_BEHIND_PTS behind the pictures' stamps, so one that reaches the
  wire later took longer than that from the capture (a missed margin of the
  capture and the video thread).

Thresholds:
  PCR_INTERVAL_MS   the driver's PCR interval unless told (board.conf's default)
  PCR_MARGIN        the part of the PCR interval the driver's own PCR comes early
  PSI_INTERVAL      the longest PAT or PMT interval, 27 MHz
  PSI_PERIOD        the encoder's repetition of the tables, 27 MHz
  CLOCK_BEHIND_PTS  how far the driver's program clock runs behind the PTS,
                    90 kHz: dates the wire's losses on the board clock

Reports: datagram-size, sync, continuity (wire), pcr-backwards,
pts-before-clock (an access unit before any PCR), receiver-drop, and the
missed margins pcr-gap(-at-start), psi-interval(-at-start) and au-late."""
from stream_check_match import pcr_only
from stream_check_ts import BLOCK, PSI_PIDS, VIDEO_PID, PidCounters
from ts_read import PCR_MOD, packets, pcr_of, pes_start, pid_of, signed_mod

PCR_INTERVAL_MS = 40
PCR_MARGIN = 1 / 4
PSI_INTERVAL = 27000000 // 2  # a PAT and a PMT at least every 0.5 s of the program clock
PSI_PERIOD = 27000000 // 10   # the encoder repeats them every 100 ms of video PTS
CLOCK_BEHIND_PTS = 90000


class Wire:
    """The datagrams; each also goes to datagram(bytes) (the wire's match)."""

    def __init__(self, report, margin_missed, clock, pcr_interval_ms, datagram):
        self.report = report
        self.margin_missed = margin_missed
        self.clock = clock
        self.pcr_interval = pcr_interval_ms * 27000
        self.datagram = datagram
        self.datagrams = 0
        self.counters = PidCounters(report, "wire")
        self.pcr = None           # last PCR on the wire
        self.pcr_at_start = False  # whether it came before the first access unit on the wire
        self.pcrs = 0
        self.max_pcr_gap = 0
        # PCR gaps over the interval (gap, PCR) whose board time is not known
        # yet: those before the first access unit in the records.
        self.late_pcrs = []
        self.psi_at = {}          # PSI PID -> (PCR of its last section on the wire, sent before any access unit?)
        self.access_units = 0     # access units on the wire
        self.stream_pcr = None    # the program clock at the last datagram of the stream (not the driver's own)
        self.max_psi_interval = 0
        self.min_pts_lead = None  # PTS - PCR of access units on the wire, 27 MHz
        self.max_pts_lead = None

    def feed(self, d):
        self.datagrams += 1
        if len(d) != BLOCK:
            self.report("datagram-size", "error", f"datagram {self.datagrams}: {len(d)} bytes")
        pids = []
        for _, p in packets(d):
            if p[0] != 0x47:
                self.report("sync", "error", f"datagram {self.datagrams}: packet without sync byte")
                continue
            pid = pid_of(p)
            pids.append(pid)
            self.counters.packet(p, pid)
            if pid != VIDEO_PID:
                continue
            pcr = pcr_of(p)
            if pcr is not None:
                self.wire_pcr(*pcr)
            pes = pes_start(p)
            if pes is not None and pes.pts is not None:
                self.access_unit(pes.pts)
        for pid in PSI_PIDS:
            if pid in pids:
                self.psi(pid)
        if not pcr_only(d):
            self.stream_pcr = self.pcr
        self.datagram(d)

    def wire_pcr(self, pcr, discontinuity):
        self.pcrs += 1
        prev, self.pcr = self.pcr, pcr
        began_at_start, self.pcr_at_start = self.pcr_at_start, self.access_units == 0
        if discontinuity:
            self.psi_at.clear()  # PSI intervals measured on the old clock end here
        if prev is None or discontinuity:
            return
        gap = (pcr - prev) % PCR_MOD
        if gap > PCR_MOD // 2:
            self.report("pcr-backwards", "error", f"PCR went back {PCR_MOD - gap} ticks without discontinuity")
            return
        self.max_pcr_gap = max(self.max_pcr_gap, gap)
        if gap > self.pcr_interval:
            self.late_pcrs.append((gap, pcr, "pcr-gap-at-start" if began_at_start else "pcr-gap"))
            self.judge_late_pcrs()

    def judge_late_pcrs(self, at_end=False):
        """Hands the PCR gaps over the interval to the judge once their board time
        is known (the first access unit's PTS; at the end, without one, now)."""
        if self.clock.first_pts is None and not at_end:
            return
        for gap, pcr, kind in self.late_pcrs:
            scale = 27000 * self.clock.time_scale  # 27 MHz ticks to wall-clock ms
            self.margin_missed(kind, f"{gap / 27000:.1f} ms between PCRs (interval "
                                          f"{self.pcr_interval / 27000:.0f} ms)",
                               self.pcr_interval * PCR_MARGIN / scale, (gap - self.pcr_interval) / scale,
                               self.clock.board_s_of(pcr // 300 + CLOCK_BEHIND_PTS))
        self.late_pcrs = []

    def psi(self, pid, end=False):
        """A PAT or PMT on the wire, timed by the program clock of its datagram
        (the last PCR when it carries none): at most PSI_INTERVAL after the one
        before on its PID, from the stream header on. With end, the stream has
        ended: the interval up to its last datagram."""
        if self.pcr is None:
            return
        now = self.stream_pcr if end else self.pcr
        prev, at_start = self.psi_at.get(pid, (None, False))
        if not end:
            self.psi_at[pid] = (now, self.access_units == 0)
        if prev is None or now is None:
            return
        gap = (now - prev) % PCR_MOD
        if gap > PCR_MOD // 2:
            return  # the driver's clock was set back
        self.max_psi_interval = max(self.max_psi_interval, gap)
        if gap > PSI_INTERVAL:
            # The tables come with the video, late only when the video thread was;
            # from the start's (the capture thread's), when the capture or the video thread was.
            table = "PAT" if pid == 0 else "PMT"
            detail = f"{gap / 27000:.1f} ms between {table}s" + (" up to the stream's end" if end else "")
            scale = 27000 * self.clock.time_scale  # 27 MHz ticks to wall-clock ms
            self.margin_missed("psi-interval-at-start" if at_start else "psi-interval",
                               f"{detail} (at most {PSI_INTERVAL / 27000:.0f} ms)",
                               (PSI_INTERVAL - PSI_PERIOD) / scale, (gap - PSI_INTERVAL) / scale,
                               self.clock.board_s_of(now // 300 + CLOCK_BEHIND_PTS))

    def access_unit(self, pts):
        self.access_units += 1
        if self.pcr is None:
            self.report("pts-before-clock", "error", f"access unit {pts} before any PCR")
            return
        lead = signed_mod(pts * 300 - self.pcr, PCR_MOD)
        self.min_pts_lead = lead if self.min_pts_lead is None else min(self.min_pts_lead, lead)
        self.max_pts_lead = lead if self.max_pts_lead is None else max(self.max_pts_lead, lead)
        if lead <= 0:
            scale = 27000 * self.clock.time_scale  # 27 MHz ticks to wall-clock ms
            self.margin_missed("au-late", f"access unit {pts} presented {-lead / 27000:.1f} ms before the program "
                                          "clock reaches it", CLOCK_BEHIND_PTS * 300 / scale, -lead / scale,
                               self.clock.board_s_of(pts))

    def receiver_dropped(self, count):
        """The receiving socket lost datagrams (the checker fell behind): the wire
        checks restart from the next datagram."""
        self.report("receiver-drop", "error", f"{count} datagram(s) lost by the checker's socket")
        self.counters.forget()
        self.pcr = None
        self.psi_at.clear()

    def finish(self):
        self.judge_late_pcrs(at_end=True)
        for pid in PSI_PIDS:
            self.psi(pid, end=True)
