"""The stream checker's record rules: what the system wrote to the streaming
driver, one record at a time (the board's record log: a 10-byte header, then
the transport stream block).

The header: kind (0 video and PSI, 1 audio, 2 status; one kind a record), seq
(0 where the pts changes, otherwise one on from the previous record) and pts
(little-endian: the PTS of the most recent video PES, 0 before the first). The
block: seven packets with sync bytes, on the stream's PIDs only.

Reports: record-size, record-seq, record-kind, record-pts, sync, pid, and the
block's continuity (records) and PES (stream_check_ts)."""
from stream_check_ts import AUDIO_PIDS, BLOCK, PSI_PIDS, STATUS_PID, VIDEO_PID, PidCounters
from ts_read import NULL_PID, packets, pid_of

RECORD_HEADER = 10


class RecordRules:
    """Checks each record; its block goes to block(bytes) (the wire's match) and
    its packets to packet(p, pid) (the PES assembly)."""

    def __init__(self, report, clock, block, packet):
        self.report = report
        self.clock = clock
        self.block = block
        self.packet = packet
        self.records = 0
        self.rec_pts = None       # header pts of the previous record
        self.rec_seq = None
        self.counters = PidCounters(report, "records")

    def feed(self, rec):
        self.records += 1
        n = self.records
        if len(rec) != RECORD_HEADER + BLOCK:
            self.report("record-size", "error", f"record {n}: {len(rec)} bytes")
            if len(rec) <= RECORD_HEADER:
                return
        kind, seq = rec[0], rec[1]
        pts = int.from_bytes(rec[2:10], "little")
        prev_pts = 0 if self.rec_pts is None else self.rec_pts
        prev_seq = 0 if self.rec_seq is None else self.rec_seq
        want_seq = 0 if pts != prev_pts else (prev_seq + 1) & 0xFF
        if seq != want_seq:
            self.report("record-seq", "error", f"record {n}: seq {seq}, expected {want_seq} (pts {pts})")
        self.rec_pts, self.rec_seq = pts, seq
        self.block(bytes(rec[RECORD_HEADER:]))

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
            self.counters.packet(p, pid)
            self.packet(p, pid)
        if len(kinds) > 1:
            self.report("record-kind", "error", f"record {n}: packets of kinds {sorted(kinds)} in one record")
        elif kinds and kind not in kinds:
            self.report("record-kind", "error", f"record {n}: kind {kind}, its packets are of kind {kinds.pop()}")
        last = self.clock.last_video_pts
        if pts != last:
            self.report("record-pts", "error", f"record {n}: pts {pts}, the last video PES has {last}")
