"""The stream checker's view of the transport stream the system makes: its
PIDs, the continuity counters of every PID, and the PES packets gathered from
the packets (a video PES is read from its first packet; an audio frame or a
status document once its PES_packet_length is complete).

Reports: continuity (a counter that did not move on by one, or repeat without
payload), pes (a PES without start code, PTS or length, payload outside a PES,
bytes past its length, a PES unfinished at the end)."""
from ts_read import NULL_PID, cc_of, has_payload, payload_of, pes_header, unit_start

VIDEO_PID = 0x100
AUDIO_PIDS = (0x200, 0x201)
STATUS_PID = 0x264
PSI_PIDS = (0x0000, 0x0FFF)
BLOCK = 1316                # seven packets: one record's block, one datagram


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


class PesAssembly:
    """Gathers the PES packets of the records' packets and hands each on:
    access_unit(pts, dts, body) at a video PES's first packet, audio_frame(pts,
    body) and status_document(pts, body) once their PES is whole."""

    def __init__(self, report, access_unit, audio_frame, status_document):
        self.report = report
        self.access_unit = access_unit
        self.audio_frame = audio_frame
        self.status_document = status_document
        self.pes = {}             # pid -> [pts, bytes, length] of a PES being gathered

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

    def finish(self):
        if self.pes:
            self.report("pes", "error", f"unfinished PES on PIDs {[hex(p) for p in self.pes]}")
