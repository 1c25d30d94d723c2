"""A streaming checker of the encoder's output, fed as the stream arrives.

Two inputs, each checked on its own and against the other:
- the records the system wrote to the streaming driver (the board's record log:
  the 10-byte header, then the transport stream block): the header's kind, seq
  and pts rules, and the transport stream the system made (continuity counters,
  video and audio PTS steps, one XML status document per access unit with the
  access unit's PTS, captions in the order they were sent);
- the datagrams the driver sent (received on loopback): their size and packets,
  the continuity counters with the driver's PCR packets in place, the PCR
  interval, the PAT and PMT interval (at most 0.5 s of the program clock, as
  TR 101 290 asks, from the first access unit on), and that no access unit is
  presented before its own clock.

Every finding is an Event with a kind and a severity:
  error    a fault of the system, the board or the driver: the run fails;
  machine  a real-time margin missed while the machine took that time from the
           thread the margin belongs to (a CPU that stood still where it ran):
           what a loaded machine does to a real-time device; counted and
           reported, never an error.
Nothing is put down to a known limit: the driver keeps its own PCR timer from
the first record written to the close, so a PCR gap before the first access
unit or after the stream's last datagram is a missed margin like any other.
Whose a missed margin was is asked of `machine(kind, wall, margin_ms)`, the
rule of tests/tools/machine_rule.py (MachineRule.judge), which answers
(the machine's?, its evidence). Without one, every missed margin is an error.
"""
import re
import xml.etree.ElementTree as ElementTree
from collections import deque
from dataclasses import dataclass

import machine_rule
from caption_sender import caption_number
from ts_read import (NULL_PID, PCR_MOD, PTS_MOD, cc_of, has_payload, packets, payload_of, pcr_of, pes_header,
                     pes_start, pid_of, signed_mod, unit_start)

VIDEO_PID = 0x100
AUDIO_PIDS = (0x200, 0x201)
STATUS_PID = 0x264
PSI_PIDS = (0x0000, 0x0FFF)
RECORD_HEADER = 10
BLOCK = 1316
AUDIO_STEP = 2160           # 1152 sample frames at 48 kHz, 90 kHz units
AUDIO_TICKS_PER_SAMPLE = 1.875
CAPTION_RING_SLOTS = 6      # a full ring is emptied: 7 captions go at once
SETTLE_S = machine_rule.SETTLE_S  # how long after a missed margin it is judged
PSI_INTERVAL = 27000000 // 2  # a PAT and a PMT at least every 0.5 s of the program clock
PSI_PERIOD = 27000000 // 10   # the encoder repeats them every 100 ms of video PTS

# The caption SEI in an access unit, up to its first triple.
CAPTION_SEI_HEAD = bytes.fromhex("00000001060447b5003147413934" "03d4ff")
# A start code with its leading zero bytes, and the NAL unit header behind it.
START_CODE = re.compile(rb"\x00{2,}\x01(.)", re.S)
NAL_SPS, NAL_PPS, NAL_AUD = 7, 8, 9


def next_start_code(body, pos):
    """Where the next start code, with its leading zero bytes, begins (the end when none)."""
    i = body.find(b"\x00\x00\x01", pos)
    if i < 0:
        return len(body)
    while i > pos and body[i - 1] == 0:
        i -= 1
    return i


def caption_sei_place(au):
    """Where a caption SEI belongs in an access unit that carries none: behind
    a leading access unit delimiter and the SPS and PPS that follow it (AUD,
    SPS, PPS, SEI, slices), else at its front."""
    at = 0
    m = START_CODE.match(au, at)
    if m and m.group(1)[0] & 0x1F == NAL_AUD:
        at = next_start_code(au, m.end())
        m = START_CODE.match(au, at)
    while m and m.group(1)[0] & 0x1F in (NAL_SPS, NAL_PPS):
        at = next_start_code(au, m.end())
        m = START_CODE.match(au, at)
    return at


def caption_sei_at(body):
    """(where the caption SEI starts, where it belongs), or None when the access
    unit carries none."""
    at = body.find(CAPTION_SEI_HEAD)
    if at < 0:
        return None
    end = next_start_code(body, at + len(CAPTION_SEI_HEAD))
    return at, caption_sei_place(body[:at] + body[end:])


@dataclass
class Event:
    kind: str
    severity: str       # error, machine
    board_s: float      # board seconds since the first access unit
    detail: str


@dataclass
class Standard:
    period: int         # picture period, 90 kHz
    first_field: int    # field 0 to field 1 of one picture, 90 kHz


STANDARDS = {"NTSC": Standard(3003, 1502), "PAL": Standard(3600, 1800)}


class PidCounters:
    """Continuity counters of every PID but the null PID. A packet with payload
    moves its PID's counter on by one; one without payload repeats it."""

    def __init__(self, report, where):
        self.last = {}
        self.report = report
        self.where = where

    def packet(self, p, pid):
        if pid == NULL_PID:
            return
        cc = cc_of(p)
        payload = has_payload(p)
        last = self.last.get(pid)
        if last is not None:
            want = (last + 1) & 0x0F if payload else last
            if cc != want:
                self.report("continuity", "error",
                            f"{self.where}: PID 0x{pid:x} counter {cc}, expected {want}")
        self.last[pid] = cc

    def forget(self):
        self.last.clear()


class StreamCheck:
    def __init__(self, standard="NTSC", field_split=True, pcr_interval_ms=40, time_scale=1.0,
                 machine=None, net_counters=None, log=print):
        self.std = STANDARDS[standard]
        self.field_split = field_split
        self.pcr_interval = pcr_interval_ms * 27000
        self.time_scale = time_scale
        self.machine = machine or (lambda kind, wall, margin_ms: (False, "nothing watched the machine"))
        self.net_counters = net_counters or (lambda: "")
        self.log = log
        self.events = []
        self.pending = []         # missed margins not judged yet
        # PCR gaps over the interval (gap, PCR) whose board time is not known
        # yet: those before the first access unit in the records.
        self.late_pcrs = []
        self.wall_base = None     # wall-clock time of the first access unit, had it come without delay
        self.wall = 0.0
        # Records.
        self.records = 0
        self.rec_pts = None       # header pts of the previous record
        self.rec_seq = None
        self.last_video_pts = 0   # the most recent video PES PTS in the records
        self.rec_cc = PidCounters(self.report, "records")
        self.pes = {}             # pid -> [pts, bytes, length] of a PES being gathered
        # Access units.
        self.first_pts = None
        self.access_units = 0
        self.lost_access_units = 0
        self.field_phase = 0      # 0: the next access unit is a picture's first field
        self.au_wall = None       # wall-clock time of the previous access unit
        self.max_au_wall_gap = 0.0
        self.au_gap_since_caption = 0.0  # longest wall-clock gap between access units since the last caption
        self.await_status = None  # PTS of the access unit whose status document is due
        self.status_docs = 0
        # Audio.
        self.audio_frames = 0
        self.audio_pts = None
        self.audio_lost_samples = 0
        self.audio_repeats = 0    # frames in a row that repeated the PTS before them
        # Captions.
        self.captions = 0
        self.caption_last = 0
        self.captions_lost = 0
        self.au_caption = None    # caption bytes of the access unit awaiting its document
        # The wire.
        self.datagrams = 0
        self.pcr_datagrams = 0
        self.wire_cc = PidCounters(self.report, "wire")
        self.pcr = None           # last PCR on the wire
        self.pcrs = 0
        self.max_pcr_gap = 0
        self.wire_video_seen = False
        self.psi_at = {}          # PSI PID -> (PCR of its last section on the wire, after the first access unit)
        self.stream_pcr = None    # the program clock at the last datagram of the stream (not the driver's own)
        self.first_au_pcr = None  # the program clock at the first access unit's datagram
        self.max_psi_interval = 0
        self.unmatched_records = deque()    # payloads not seen on the wire yet
        self.unmatched_datagrams = deque()  # datagrams whose record is not read yet
        self.matched = 0
        self.min_pts_lead = None  # PTS - PCR of access units on the wire, 27 MHz
        self.max_pts_lead = None

    # ---- events ------------------------------------------------------------

    def board_s(self):
        if self.first_pts is None:
            return 0.0
        return ((self.last_video_pts - self.first_pts) % PTS_MOD) / 90000

    def board_s_of(self, pts):
        """Board seconds since the first access unit of a 90 kHz time."""
        if self.first_pts is None:
            return 0.0
        return signed_mod(pts - self.first_pts, PTS_MOD) / 90000

    def report(self, kind, severity, detail, board_s=None):
        e = Event(kind, severity, round(self.board_s() if board_s is None else board_s, 3), detail)
        self.events.append(e)
        self.log(f"soak event: {e.severity} {e.kind} at {e.board_s:.3f} s: {e.detail}")

    def margin_missed(self, kind, detail, margin_ms, board_s=None):
        """A real-time margin was missed at board_s (by default where the stream
        is now): whose it was, the machine's or the encoder's, is for the rule
        (machine) to say. The wall-clock time of board_s is that of the stream's
        least delayed access unit, since the checker itself may be late; judged a
        little later (SETTLE_S), since the rule looks a little past it."""
        self.pending.append((self.board_s() if board_s is None else board_s, kind, detail, margin_ms))

    def wall_of(self, board_s):
        if self.wall_base is None:
            return self.wall
        return self.wall_base + board_s / self.time_scale

    def settle(self, wall, all_of_them=False):
        """Judges the missed margins that are old enough (all of them at the end)."""
        while self.pending and (all_of_them or self.wall_of(self.pending[0][0]) + SETTLE_S <= wall):
            board_s, kind, detail, margin_ms = self.pending.pop(0)
            theirs, why = self.machine(kind, self.wall_of(board_s), margin_ms)
            self.report(kind, "machine" if theirs else "error", f"{detail}; {why}", board_s)

    def errors(self):
        return [e for e in self.events if e.severity == "error"]

    def count(self, severity):
        out = {}
        for e in self.events:
            if e.severity == severity:
                out[e.kind] = out.get(e.kind, 0) + 1
        return out

    # ---- records -----------------------------------------------------------

    def feed_record(self, rec, wall):
        self.wall = wall
        self.records += 1
        n = self.records
        if len(rec) != RECORD_HEADER + BLOCK:
            self.report("record-size", "error", f"record {n}: {len(rec)} bytes")
            if len(rec) <= RECORD_HEADER:
                return
        kind, seq = rec[0], rec[1]
        pts = int.from_bytes(rec[2:10], "little")
        # seq: 0 where the pts changes, otherwise one on from the previous record.
        prev_pts = 0 if self.rec_pts is None else self.rec_pts
        prev_seq = 0 if self.rec_seq is None else self.rec_seq
        want_seq = 0 if pts != prev_pts else (prev_seq + 1) & 0xFF
        if seq != want_seq:
            self.report("record-seq", "error", f"record {n}: seq {seq}, expected {want_seq} (pts {pts})")
        self.rec_pts, self.rec_seq = pts, seq
        self.unmatched_records.append(bytes(rec[RECORD_HEADER:]))
        self.match()

        kinds = set()
        for i, p in packets(rec, RECORD_HEADER):
            if p[0] != 0x47:
                self.report("sync", "error", f"record {n}: packet at {i - RECORD_HEADER} without sync byte")
                continue
            pid = pid_of(p)
            if pid == NULL_PID:
                continue
            if pid == VIDEO_PID or pid in PSI_PIDS:
                kinds.add(0)
            elif pid in AUDIO_PIDS:
                kinds.add(1)
            elif pid == STATUS_PID:
                kinds.add(2)
            else:
                self.report("pid", "error", f"record {n}: packet on PID 0x{pid:x}")
            self.rec_cc.packet(p, pid)
            self.packet(p, pid)
        if len(kinds) > 1:
            self.report("record-kind", "error", f"record {n}: packets of kinds {sorted(kinds)} in one record")
        elif kinds and kind not in kinds:
            self.report("record-kind", "error", f"record {n}: kind {kind}, its packets are of kind {kinds.pop()}")
        # The header carries the PTS of the most recent video PES (0 before the first).
        if pts != self.last_video_pts:
            self.report("record-pts", "error",
                        f"record {n}: pts {pts}, the last video PES has {self.last_video_pts}")

    def packet(self, p, pid):
        if not has_payload(p):
            return
        payload = payload_of(p)
        if unit_start(p):
            if pid in PSI_PIDS:
                return
            pes = pes_header(payload)
            if pes is None or pes.pts is None:
                self.report("pes", "error", f"PID 0x{pid:x}: a PES without start code or PTS")
                return
            if pid == VIDEO_PID:
                self.access_unit(pes.pts, pes.dts, pes.body)
                return
            if not pes.length:
                self.report("pes", "error", f"PID 0x{pid:x}: PES without a length")
                return
            self.pes[pid] = [pes.pts, bytearray(pes.body), pes.body_length]
        elif pid in PSI_PIDS or pid == VIDEO_PID:
            return
        elif pid in self.pes:
            self.pes[pid][1] += payload
        else:
            self.report("pes", "error", f"PID 0x{pid:x}: payload outside a PES")
            return
        pts, body, length = self.pes.get(pid, (None, b"", 1))
        if len(body) >= length:
            del self.pes[pid]
            if len(body) > length:  # the rest of the last packet must be stuffing
                self.report("pes", "error", f"PID 0x{pid:x}: {len(body) - length} bytes past the PES length")
            if pid == STATUS_PID:
                self.status_document(pts, bytes(body[:length]))
            else:
                self.audio_frame(pts, bytes(body[:length]))

    # ---- access units ------------------------------------------------------

    def access_unit(self, pts, dts, body):
        if self.await_status is not None:
            self.report("status-missing", "error", f"access unit {self.await_status} has no status document")
        wall_gap = 0.0 if self.au_wall is None else self.wall - self.au_wall
        self.max_au_wall_gap = max(self.max_au_wall_gap, wall_gap)
        self.au_gap_since_caption = max(self.au_gap_since_caption, wall_gap)
        self.au_wall = self.wall
        prev = self.last_video_pts if self.first_pts is not None else None
        self.last_video_pts = pts
        if self.first_pts is None:
            self.first_pts = pts
            self.judge_late_pcrs()
        self.access_units += 1
        base = self.wall - self.board_s() / self.time_scale
        self.wall_base = base if self.wall_base is None else min(self.wall_base, base)
        if prev is not None:
            if dts != prev:
                self.report("video-dts", "error", f"DTS {dts}, the previous access unit's PTS is {prev}")
            self.video_step((pts - prev) % PTS_MOD)
        self.await_status = pts
        self.au_caption = None
        sei = caption_sei_at(body)
        if sei is not None:
            at, place = sei
            if at < place or body[place:at].strip(b"\0"):
                self.report("caption-sei", "error", f"caption SEI at byte {at} of the access unit, it belongs at "
                                                    f"byte {place} (behind the delimiter and parameter sets)")
            t = body[at + len(CAPTION_SEI_HEAD):at + len(CAPTION_SEI_HEAD) + 6]
            if len(t) < 6 or t[0] != 0xFC or t[3] != 0xFD:
                self.report("caption-sei", "error", f"caption triples {t.hex()}")
            else:
                self.caption(bytes([t[1], t[2], t[4], t[5]]))

    def video_step(self, step):
        std = self.std
        if not self.field_split:
            if step % std.period == 0 and step > 0:
                self.missed_pictures(step // std.period - 1, step)
            else:
                self.report("video-pts-step", "error", f"step {step}, expected {std.period}")
            return
        second_field = std.period - std.first_field
        if self.field_phase == 0:  # this access unit is the picture's second field
            self.field_phase = 1
            if step != std.first_field:
                self.report("video-pts-step", "error", f"field step {step}, expected {std.first_field}")
            return
        self.field_phase = 0
        if step >= second_field and (step - second_field) % std.period == 0:
            self.missed_pictures((step - second_field) // std.period, step)
        else:
            self.report("video-pts-step", "error", f"step {step} to the next picture, expected {second_field}")

    def missed_pictures(self, k, step):
        if k == 0:
            return
        lost = k * (2 if self.field_split else 1)
        self.lost_access_units += lost
        margin_ms = self.std.period / 90 / self.time_scale
        self.margin_missed("missed-picture", f"{k} picture(s) missed (PTS step {step}, {lost} access units)",
                           margin_ms)

    def status_document(self, pts, body):
        self.status_docs += 1
        if self.await_status is None:
            self.report("status-extra", "error", f"status document (PTS {pts}) without its access unit")
            return
        if pts != self.await_status:
            self.report("status-pts", "error", f"status document PTS {pts}, access unit {self.await_status}")
        self.await_status = None
        try:
            root = ElementTree.fromstring(body)
        except ElementTree.ParseError as e:
            self.report("status-xml", "error", f"status document of {pts} does not parse: {e}")
            return
        items = {el.get("Name"): el.get("Value") for el in root}
        if items.get("PTS") != str(pts):
            self.report("status-pts", "error", f"status document says PTS {items.get('PTS')}, its PES {pts}")
        cc = self.au_caption
        want = None if cc is None else (f"0x{cc[0] & 0x7F:02x}{cc[1] & 0x7F:02x}",
                                         f"0x{cc[2] & 0x7F:02x}{cc[3] & 0x7F:02x}")
        got = (items.get("CC608 Field1"), items.get("CC608 Field2"))
        if cc is None and got != (None, None) and self.access_units > 1:
            self.report("status-cc", "error", f"status document of {pts} reports captions {got} the access "
                                              "unit does not carry")
        if cc is not None and got != want:
            self.report("status-cc", "error", f"status document of {pts}: captions {got}, the SEI carries {want}")

    # ---- captions ----------------------------------------------------------

    def caption(self, cc):
        self.au_caption = cc
        n = caption_number(cc)
        if n is None:
            self.report("caption-bytes", "error", f"caption bytes {cc.hex()} were never sent")
            return
        self.captions += 1
        gap = n - self.caption_last - 1
        if gap < 0:
            self.report("caption-order", "error", f"caption {n} after caption {self.caption_last}")
            return
        self.caption_last = n
        au_gap, self.au_gap_since_caption = self.au_gap_since_caption, 0.0
        if gap == 0:
            return
        self.captions_lost += gap
        # The ring of waiting captions holds six; a seventh empties it and is lost with them.
        if gap % (CAPTION_RING_SLOTS + 1) == 0:
            margin_ms = CAPTION_RING_SLOTS * self.std.period / 90 / self.time_scale
            self.margin_missed("caption-ring-overflow",
                               f"captions {n - gap} to {n - 1} lost with a full ring (the access units "
                               f"came up to {au_gap * 1000:.0f} ms apart meanwhile)", margin_ms)
        else:
            self.report("caption-lost", "error", f"captions {n - gap} to {n - 1} lost")

    # ---- audio -------------------------------------------------------------

    def audio_frame(self, pts, body):
        self.audio_frames += 1
        if len(body) < 4 or body[0] != 0xFF or body[1] & 0xE0 != 0xE0:
            self.report("audio-frame", "error", f"audio PES at {pts} does not start with a frame header")
        prev, self.audio_pts = self.audio_pts, pts
        if prev is None:
            return
        step = (pts - prev) % PTS_MOD
        if abs(step - AUDIO_STEP) <= 1 and not self.audio_repeats:  # 27 MHz stamps rounded to 90 kHz
            return
        if step == 0:
            # A record that completed no stamp of the FIFO keeps the PTS of the one
            # before: the reader found a whole record's samples waiting, it was late.
            self.audio_repeats += 1
            self.margin_missed("audio-pts-repeated", f"audio frame at {pts} has the previous frame's PTS",
                               1024 / 48 / self.time_scale, self.board_s_of(pts))
            return
        if self.audio_repeats and step == AUDIO_STEP * (self.audio_repeats + 1):
            self.audio_repeats = 0
            return
        self.audio_repeats = 0
        if step > AUDIO_STEP:
            lost = round((step - AUDIO_STEP) / AUDIO_TICKS_PER_SAMPLE)
            self.audio_lost_samples += lost
            fifo_ms = 1024 / 48 / self.time_scale * 198 / 200  # sample frames the FIFO holds
            self.margin_missed("audio-overflow", f"PTS step {step}: about {lost} sample frames lost", fifo_ms,
                               self.board_s_of(pts))
        else:
            self.report("audio-pts-step", "error", f"audio PTS step {step}, expected {AUDIO_STEP}")

    # ---- the wire ----------------------------------------------------------

    def feed_datagram(self, d, wall):
        self.wall = wall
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
            self.wire_cc.packet(p, pid)
            if pid != VIDEO_PID:
                continue
            pcr = pcr_of(p)
            if pcr is not None:
                self.wire_pcr(*pcr)
            pes = pes_start(p)
            if pes is not None and pes.pts is not None:
                self.wire_access_unit(pes.pts)
        if self.wire_video_seen and self.first_au_pcr is None:
            self.first_au_pcr = self.pcr
        for pid in PSI_PIDS:
            if pid in pids:
                self.wire_psi(pid)
        if not self.pcr_only(d):
            self.stream_pcr = self.pcr
        self.unmatched_datagrams.append(bytes(d))
        self.match()

    @staticmethod
    def carries(record, datagram):
        """True when the datagram is the record's block, with a PCR packet of the
        driver at most in place of a null packet."""
        if record == datagram:
            return True
        if len(record) != len(datagram):
            return False
        for i in range(0, len(record), 188):
            r, d = record[i:i + 188], datagram[i:i + 188]
            if r != d and not (pid_of(r) == NULL_PID and pid_of(d) == VIDEO_PID and not has_payload(d)):
                return False
        return True

    @staticmethod
    def describe(block):
        return "packets " + " ".join(f"{pid_of(p):x}/{p[3]:02x}" for _, p in packets(block))

    @staticmethod
    def pcr_only(d):
        """A PCR packet and six null packets: the driver's own datagram, or a
        record of null packets that the driver gave a PCR."""
        return (len(d) == BLOCK and pid_of(d) == VIDEO_PID and not has_payload(d)
                and all(pid_of(p) == NULL_PID for _, p in packets(d, 188)))

    def match(self, final=False):
        """Pairs each datagram with its record, in order: a record that never
        reaches the wire, or a datagram that no record carried, is an error.
        The driver's own PCR datagrams stand before a record, or alone."""
        recs, grams = self.unmatched_records, self.unmatched_datagrams
        while grams:
            if self.pcr_only(grams[0]):
                null_record = recs and all(pid_of(p) == NULL_PID for _, p in packets(recs[0]))
                if not recs or null_record:
                    if not final and (not recs or len(grams) < 2):
                        return  # which one it is shows with what comes next
                    if not recs or grams[1] == recs[0]:
                        grams.popleft()
                        self.pcr_datagrams += 1
                        continue
                else:
                    grams.popleft()
                    self.pcr_datagrams += 1
                    continue
            if not recs:
                return
            if self.carries(recs[0], grams[0]):
                recs.popleft()
                grams.popleft()
                self.matched += 1
                continue
            k = next((i for i, r in enumerate(recs) if self.carries(r, grams[0])), None)
            if k is not None:
                lost = "; ".join(self.describe(r) for r in list(recs)[:k])
                self.report("wire-lost", "error", f"{k} record(s) after record {self.matched} never reached "
                                                  f"the wire ({lost}); {self.net_counters()}")
                for _ in range(k):
                    recs.popleft()
                continue
            if len(recs) < 256 and not final:
                return  # its record may not be read yet
            self.report("wire-extra", "error", f"a datagram after record {self.matched} that no record carried")
            grams.popleft()

    def wire_pcr(self, pcr, discontinuity):
        self.pcrs += 1
        prev, self.pcr = self.pcr, pcr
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
            # The driver's timer runs from its first record to the close, at
            # the start and after the stream's last datagram as well.
            self.late_pcrs.append((gap, pcr))
            self.judge_late_pcrs()

    def judge_late_pcrs(self, at_end=False):
        """Hands the PCR gaps over the interval to the judge once their board time
        is known (the first access unit's PTS; at the end, without one, now)."""
        if self.first_pts is None and not at_end:
            return
        for gap, pcr in self.late_pcrs:
            # The driver sends a PCR of its own a quarter of the interval early: that is its margin.
            self.margin_missed("pcr-gap", f"{gap / 27000:.1f} ms between PCRs (interval "
                                          f"{self.pcr_interval / 27000:.0f} ms)",
                               self.pcr_interval / 27000 / 4 / self.time_scale,
                               self.board_s_of(pcr // 300 + 90000))  # the clock runs a second behind the PTS
        self.late_pcrs = []

    def wire_psi(self, pid, end=False):
        """A PAT or PMT on the wire, timed by the program clock of its datagram
        (the last PCR when it carries none): at most PSI_INTERVAL after the one
        before on its PID. The stream is judged from its first access unit on:
        before it the encoder is starting and writes nothing, so an interval
        from the stream header is measured from the first access unit, and the
        time before is noted. With end, the stream has ended: the interval up
        to its last datagram."""
        if self.pcr is None:
            return
        now = self.stream_pcr if end else self.pcr
        prev = self.psi_at.get(pid)
        if not end:
            self.psi_at[pid] = (now, self.wire_video_seen)
        if prev is None or now is None:
            return
        table = "PAT" if pid == 0 else "PMT"
        since, what = prev[0], f"between {table}s"
        if not prev[1]:
            first = self.first_au_pcr if self.first_au_pcr is not None else now
            start = (first - prev[0]) % PCR_MOD
            if start > PSI_INTERVAL and start < PCR_MOD // 2:
                self.report("psi-interval-at-start", "known", f"{start / 27000:.1f} ms from the {table} of the "
                                                              "stream header to the first access unit")
            if self.first_au_pcr is None:
                return
            since, what = self.first_au_pcr, f"from the first access unit to the next {table}"
        gap = (now - since) % PCR_MOD
        if gap > PCR_MOD // 2:
            return  # the driver's clock was set back
        self.max_psi_interval = max(self.max_psi_interval, gap)
        if gap > PSI_INTERVAL:
            # The tables come with the video: late only when the video thread was.
            detail = f"{gap / 27000:.1f} ms {what}" + (" up to the stream's end" if end else "")
            self.margin_missed("psi-interval", f"{detail} (at most {PSI_INTERVAL / 27000:.0f} ms)",
                               (PSI_INTERVAL - PSI_PERIOD) / 27000 / self.time_scale,
                               self.board_s_of(now // 300 + 90000))

    def wire_access_unit(self, pts):
        self.wire_video_seen = True
        if self.pcr is None:
            self.report("pts-before-clock", "error", f"access unit {pts} before any PCR")
            return
        lead = signed_mod(pts * 300 - self.pcr, PCR_MOD)
        self.min_pts_lead = lead if self.min_pts_lead is None else min(self.min_pts_lead, lead)
        self.max_pts_lead = lead if self.max_pts_lead is None else max(self.max_pts_lead, lead)
        if lead <= 0:
            self.report("pts-before-clock", "error", f"access unit {pts} presented {-lead / 27000:.1f} ms "
                                                     "before the program clock reaches it")

    def receiver_dropped(self, count):
        """The receiving socket lost datagrams (the checker fell behind): the wire
        checks restart from the next datagram."""
        self.report("receiver-drop", "error", f"{count} datagram(s) lost by the checker's socket")
        self.wire_cc.forget()
        self.pcr = None
        self.psi_at.clear()

    # ---- the end -----------------------------------------------------------

    def finish(self):
        """Checks that need the whole run: every record reached the wire."""
        if self.await_status is not None:
            self.report("status-missing", "error", f"access unit {self.await_status} has no status document")
        if self.pes:
            self.report("pes", "error", f"unfinished PES on PIDs {[hex(p) for p in self.pes]}")
        self.judge_late_pcrs(at_end=True)
        for pid in PSI_PIDS:
            self.wire_psi(pid, end=True)
        self.match(final=True)
        if self.unmatched_records:
            self.report("wire-lost", "error", f"the last {len(self.unmatched_records)} record(s) never reached "
                                              "the wire")
        if self.unmatched_datagrams:
            self.report("wire-extra", "error", f"{len(self.unmatched_datagrams)} datagram(s) that no record "
                                               "carried")
        self.settle(self.wall, all_of_them=True)
