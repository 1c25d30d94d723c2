"""The stream checker finds what it is there to find: a stream made here, byte by
byte as the encoder makes it, is clean; each fault put into it gives exactly
the events of its kind and severity; a missed margin is the machine's only
when the machine rule finds a CPU that stood still long enough near the loss,
so each loss is handed to the rule with its own margin and time; and each
threshold holds at its edge. stream_check_mutate.py proves that removing any
check, changing its severity, moving a threshold or dating a loss elsewhere
turns this test red."""
import os
import sys
import unittest
from collections import Counter

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from caption_sender import caption_bytes  # noqa: E402
import machine_rule  # noqa: E402
from machine_rule_fixtures import all_queued_on_cpu0  # noqa: E402
from stream_check import StreamCheck  # noqa: E402
from stream_check_captions import CAPTION_SEI_HEAD  # noqa: E402
from ts_read import pts_of  # noqa: E402

NULL = bytes([0x47, 0x1F, 0xFF, 0x10]) + b"\xff" * 184
PTS0 = 60 * 90000 + 20 * 3003


def pts_field(marker, v):
    return bytes([marker << 4 | ((v >> 30) & 7) << 1 | 1, (v >> 22) & 0xFF, ((v >> 15) & 0x7F) << 1 | 1,
                  (v >> 7) & 0xFF, (v & 0x7F) << 1 | 1])


def pcr_packet(pcr, discontinuity=False, cc=0):
    base, ext = pcr // 300, pcr % 300
    return (bytes([0x47, 0x01, 0x00, 0x20 | cc, 183, 0x90 if discontinuity else 0x10, (base >> 25) & 0xFF, (base >> 17) & 0xFF,
                   (base >> 9) & 0xFF, (base >> 1) & 0xFF, (base & 1) << 7 | 0x7E | ext >> 8, ext & 0xFF])
            + b"\xff" * 176)


AUD = b"\x00\x00\x00\x01\x09\xf0"
AUDIO_FRAME = b"\xff\xfd\xa4\x00" + bytes(572)


def caption_sei(cc):
    return CAPTION_SEI_HEAD + bytes([0xFC, cc[0], cc[1], 0xFD, cc[2], cc[3]]) + bytes.fromhex("f88080") * 18 + b"\xff"


def video_es(sei, sei_first=False):
    """An access unit as the encoder writes it: the caption SEI right behind the
    access unit delimiter (sei_first: in front of it), then the picture."""
    return (sei + AUD if sei_first else AUD + sei) + bytes(range(256)) * 3


def status_xml(pts, f1=None, f2=None):
    return ("<?xml version=\"1.0\" ?>\n<Encoder>\n"
            + "".join(f"<Fault Name=\"{n}\" Value=\"false\"/>\n" for n in ("Video Loss", "Audio Loss"))
            + f"<Attribute Name=\"PTS\" Value=\"{pts}\" Type=\"LongLong\"/>\n"
            + (f"<Attribute Name=\"CC608 Field1\" Value=\"{f1}\" Type=\"Integer\"/>\n"
               f"<Attribute Name=\"CC608 Field2\" Value=\"{f2}\" Type=\"Integer\"/>\n" if f1 else "")
            + "</Encoder>\n").encode()


def cc_fields(cc):
    return f"0x{cc[0] & 0x7F:02x}{cc[1] & 0x7F:02x}", f"0x{cc[2] & 0x7F:02x}{cc[3] & 0x7F:02x}"


class Maker:
    """Records and datagrams as the encoder and the driver make them (NTSC,
    field split unless told otherwise)."""

    def __init__(self, field_split=True):
        self.field_split = field_split
        self.cc = {}
        self.records = []   # [kind, seq, pts, block]
        self.last_pts = 0
        self.seq = 0
        self.rec_pts = 0
        self.pcr_at = []    # (record index, PCR to put into its first null packet, discontinuity)
        self.prev_pts = PTS0 - 3003

    def packets(self, pid, data):
        out, first = [], True
        while data or first:
            n = min(len(data), 184)
            cc = self.cc.get(pid, 15) + 1 & 15
            self.cc[pid] = cc
            head = bytes([0x47, (0x40 if first else 0) | pid >> 8, pid & 0xFF])
            if n < 184:  # the last packet: stuffing in an adaptation field
                stuff = 184 - n - 1
                af = bytes([stuff]) + (bytes([0]) + b"\xff" * (stuff - 1) if stuff else b"")
                out.append(head + bytes([0x30 | cc]) + af + data[:n])
            else:
                out.append(head + bytes([0x10 | cc]) + data[:n])
            data, first = data[n:], False
        return out

    def write(self, kind, packets):
        for i in range(0, len(packets), 7):
            block = b"".join(packets[i:i + 7])
            block += NULL * ((1316 - len(block)) // 188)
            self.seq = 0 if self.last_pts != self.rec_pts else self.seq + 1 & 0xFF
            self.rec_pts = self.last_pts
            self.records.append([kind, self.seq, self.last_pts, block])

    def access_unit(self, pts, cc=None, sei_first=False, status=None):
        """One access unit and its status document; cc: its four caption bytes;
        status(pts, f1, f2) -> (PES PTS, document) changes the document (None:
        there is none)."""
        self.last_pts = pts
        dts, self.prev_pts = self.prev_pts, pts
        es = video_es(caption_sei(cc) if cc is not None else b"", sei_first)
        pes = b"\0\0\1\xe0\0\0\x80\xc0\x0a" + pts_field(3, pts) + pts_field(1, dts) + es
        self.pcr_at.append((len(self.records), (pts - 90000) * 300, False))
        self.write(0, self.packets(0x100, pes))
        f1, f2 = cc_fields(cc) if cc is not None else (None, None)
        doc = status(pts, f1, f2) if status else (pts, status_xml(pts, f1, f2))
        if doc is not None:
            self.status_pes(*doc)

    def status_pes(self, pts, doc):
        self.write(2, self.packets(0x264, b"\0\0\1\xbd" + (len(doc) + 8).to_bytes(2, "big") + b"\x80\x80\x05"
                                   + pts_field(2, pts) + doc))

    def audio(self, pts, frame=AUDIO_FRAME):
        self.write(1, self.packets(0x200, b"\0\0\1\xc0" + (len(frame) + 8).to_bytes(2, "big") + b"\x80\x80\x05"
                                   + pts_field(2, pts) + frame))

    def stream(self, pictures=20, step=None, field_step=None, caption=None, audio_step=None, audio_frame=None,
               sei_first=False, dts=None, status=None):
        """Pictures (both fields with the field split), an audio frame whenever
        one is due, a caption on every other access unit. step(i) and
        field_step(i) change the PTS steps of picture i, caption(n) the caption
        (a number, or bytes) of access unit n, audio_step(j) and audio_frame(j)
        audio frame j, dts(n) the DTS of access unit n, status(n) its status
        document (a function of pts, f1, f2 giving the PES PTS and the document);
        sei_first puts the caption SEI in front of the delimiter."""
        pts, audio_pts, n, j = PTS0, PTS0 - 3000, 0, 0
        for i in range(pictures):
            if i:
                pts += step(i) if step else (1501 if self.field_split else 3003)
            for field in range(2 if self.field_split else 1):
                if field:
                    pts += field_step(i) if field_step else 1502
                n += 1
                c = (caption(n) if caption else (n + 1) // 2) if n % 2 else None
                cc = caption_bytes(c) if isinstance(c, int) else c
                d = dts(n) if dts else None
                self.access_unit(pts, cc, sei_first, status(n) if status else None)
                if d is not None:
                    self.set_dts(-1, d)
                while audio_pts < pts:
                    self.audio(audio_pts, audio_frame(j) if audio_frame else AUDIO_FRAME)
                    j += 1
                    audio_pts += audio_step(j) if audio_step else 2160
        return self

    def set_dts(self, au, dts):
        """Changes the DTS of access unit au (its first video record)."""
        k = [r for r, _, _ in self.pcr_at][au]
        block = bytearray(self.records[k][3])
        block[4 + 14:4 + 19] = pts_field(1, dts)
        self.records[k][3] = bytes(block)

    def datagrams(self, own_pcr=True):
        """The blocks as the driver sends them, a PCR in the first null packet of
        each access unit's first record; before the first record, one of the
        driver's own PCR datagrams (own_pcr)."""
        pcrs = {i: (v, disc) for i, v, disc in self.pcr_at}
        out = [pcr_packet((PTS0 - 90000) * 300 - 27000 * 30, cc=15) + NULL * 6] if own_pcr else []
        for i, (_, _, _, block) in enumerate(self.records):
            if i in pcrs:
                k = block.find(NULL)
                assert k >= 0 and k % 188 == 0
                cc = block[k - 188 + 3] & 15 if block[k - 188 + 1] & 0x1F == 1 else 0
                block = block[:k] + pcr_packet(*pcrs[i], cc=cc) + block[k + 188:]
            out.append(block)
        return out


def record_bytes(maker):
    return [bytes([k, s]) + p.to_bytes(8, "little") + b for k, s, p, b in maker.records]


T0 = 100.0      # wall-clock time (s) of the first access unit in every run
# The time scale of the runs that place the machine's stalls in time: a board
# ten times slower than the wall clock, so that losses a tenth of a board second
# apart are a second apart on the wall clock, farther than the rule looks.
SLOW = 0.1


def board_wall(pts, time_scale=1.0):
    """The wall-clock time at which the run writes what is due at PTS (90 kHz)."""
    return T0 + (pts - PTS0) / 90000 / time_scale


def evidence(stalls):
    """What the machine rule saw: every thread of the encoder queued on CPU 0
    all the time, which stood still for each (wall s, ms) of stalls, up to that time."""
    return all_queued_on_cpu0([machine_rule.Stall(0, end - ms / 1000, ms, 0.0) for end, ms in sorted(stalls)])


def checker(stalls=(), time_scale=1.0, field_split=True, log=None, judge_margins=True):
    e = evidence(stalls)
    return StreamCheck("NTSC", field_split=field_split, time_scale=time_scale, log=log or (lambda _: None),
                       machine=lambda kind, wall, margin, loss, picture_ms=None: machine_rule.judge(
                           e, kind, wall, margin, loss, picture_ms=picture_ms),
                       judge_margins=judge_margins)


def feed_records(check, records, time_scale):
    """Each record when its board time comes (a record before the first access
    unit at the first); gives the wall-clock time of each."""
    walls = []
    for r in records:
        walls.append(board_wall(max(PTS0, int.from_bytes(r[2:10], "little")), time_scale))
        check.feed_record(r, walls[-1])
    return walls


def run(maker, records=None, datagrams=None, stalls=(), time_scale=1.0, drop=None, judge_margins=True):
    """Feeds the records, then the datagrams; stalls: (wall s, ms) of the
    machine; drop=(n, count): the receiving socket lost count datagrams before
    datagram n."""
    events = []
    check = checker(stalls, time_scale, maker.field_split, events.append, judge_margins)
    walls = feed_records(check, records if records is not None else record_bytes(maker), time_scale)
    for i, d in enumerate(datagrams if datagrams is not None else maker.datagrams()):
        if drop and drop[0] == i:
            check.receiver_dropped(drop[1])
        check.feed_datagram(d, walls[min(i, len(walls) - 1)])
    check.finish()
    return check, events


def with_record(maker, index, change):
    recs = record_bytes(maker)
    recs[index] = change(bytearray(recs[index]))
    return recs


def nth_record(m, kind, nth, first_of_pes=False):
    """Index of the nth record of a kind (0 video, 1 audio, 2 status), counting
    only those that begin a PES when first_of_pes."""
    return [i for i, r in enumerate(m.records) if r[0] == kind and (not first_of_pes or r[3][1] & 0x40)][nth]


def change_block(m, index, change):
    """Changes a record's block before the driver sends it: both inputs show it."""
    block = bytearray(m.records[index][3])
    change(block)
    m.records[index][3] = bytes(block)
    return m


def last_null(m, kind):
    """(record index, offset) of the last null packet of a record of the kind
    with at least two, late in the stream."""
    for i in range(len(m.records) - 1, 0, -1):
        k, _, _, block = m.records[i]
        if k == kind and block[-188:] == NULL and block[-376:-188] == NULL:
            return i, len(block) - 188
    raise AssertionError("no such record")


def put_packet(m, kind, packet):
    i, at = last_null(m, kind)
    return change_block(m, i, lambda b: b.__setitem__(slice(at, at + 188), packet))


def extra_record(m, kind, packets):
    """Records that the encoder writes after the stream, on their own."""
    m.write(kind, packets)
    return m


def audio_pes(m, pts, head_flags=b"\x80\x80\x05", length=None, body=AUDIO_FRAME):
    """The packets of one audio PES on PID 0x200, its header as given."""
    length = len(body) + 8 if length is None else length
    return m.packets(0x200, b"\0\0\1\xc0" + length.to_bytes(2, "big") + head_flags + pts_field(2, pts) + body)


def next_audio_pts(m):
    last = [r for r in m.records if r[0] == 1 and r[3][1] & 0x40][-1]
    return pts_of(last[3][4 + 9:4 + 14]) + 2160


def set_pcr(m, au, pcr=None, discontinuity=False):
    """Changes the PCR that the driver puts into access unit au's first record."""
    i, v, _ = m.pcr_at[au]
    m.pcr_at[au] = (i, v if pcr is None else pcr, discontinuity)
    return m


def xml_status(change, au=21):
    """A status hook for one access unit: change(pts, f1, f2) -> (PES PTS,
    document), or None for none."""
    return lambda n: change if n == au else None


def own_pcrs(m, *after_ms):
    """Datagrams of the driver's own (PCR and six null packets), after_ms after
    the last access unit's PCR."""
    last = max(v for _, v, _ in m.pcr_at)
    return [pcr_packet(last + 27000 * t, cc=m.cc[0x100]) + NULL * 6 for t in after_ms]


def without_datagram(grams, n):
    return grams[:n] + grams[n + 1:]


def faulty_streams():
    """(name, run arguments, events expected: {(kind, severity): count}). One row
    at least for every check the checker makes; each row gives the exact events,
    so that a check that no longer fires, or fires with another severity, fails it."""
    M = Maker
    rows = []

    def row(name, expected, maker, **kw):
        rows.append((name, dict(maker=maker, **kw), expected))

    # ---- records ----
    m = M().stream()
    v = nth_record(m, 0, 8, first_of_pes=True)
    # In the records and on the wire, each at the packet and at the one after it.
    row("continuity counter", {("continuity", "error"): 4},
        change_block(M().stream(), v, lambda b: b.__setitem__(3, b[3] ^ 0x01)))
    row("record of a header only", {("record-size", "error"): 1}, m,
        records=record_bytes(m)[:v] + [bytes(10)] + record_bytes(m)[v:])
    row("record seq", {("record-seq", "error"): 1}, m, records=with_record(m, v + 1, lambda r: r[:1] + b"\x05" + r[2:]))
    row("record kind of its packets", {("record-kind", "error"): 1}, m,
        records=with_record(m, nth_record(m, 1, 5), lambda r: b"\x00" + r[1:]))
    row("record pts (its seq is then wrong too)", {("record-pts", "error"): 1, ("record-seq", "error"): 1}, m,
        records=with_record(m, v, lambda r: r[:2] + bytes([r[2] ^ 1]) + r[3:]))
    m = M().stream()
    row("packet without sync byte (in the record and on the wire)", {("sync", "error"): 2},
        change_block(m, last_null(m, 1)[0], lambda b: b.__setitem__(len(b) - 188, 0x48)))
    row("packet on a PID of no stream", {("pid", "error"): 1},
        put_packet(M().stream(), 1, bytes([0x47, 0x03, 0x00, 0x20, 183, 0]) + b"\xff" * 182))
    row("record of two kinds", {("record-kind", "error"): 1},
        put_packet(M().stream(), 1, bytes([0x47, 0x00, 0x00, 0x20, 183, 0]) + b"\xff" * 182))

    # ---- PES ----
    m = M().stream()
    row("PES without PTS", {("pes", "error"): 1},
        extra_record(m, 1, audio_pes(m, next_audio_pts(m), head_flags=b"\x80\x00\x05", body=AUDIO_FRAME[:100])))
    m = M().stream()
    row("PES without a length", {("pes", "error"): 1},
        extra_record(m, 1, audio_pes(m, next_audio_pts(m), length=0, body=AUDIO_FRAME[:100])))
    m = M().stream()
    row("payload outside a PES", {("pes", "error"): 1},
        extra_record(m, 1, [bytes([0x47, 0x02, 0x00, 0x10 | (m.cc[0x200] + 1) & 15]) + bytes(184)]))
    m = M().stream()
    head = b"\0\0\1\xc0\x00\x0c\x80\x80\x05" + pts_field(2, next_audio_pts(m))
    m.cc[0x200] += 1
    row("bytes past the PES length", {("pes", "error"): 1},
        extra_record(m, 1, [bytes([0x47, 0x42, 0x00, 0x10 | m.cc[0x200] & 15]) + head + AUDIO_FRAME[:184 - len(head)]]))
    m = M().stream()
    row("PES unfinished at the end", {("pes", "error"): 1},
        extra_record(m, 1, audio_pes(m, next_audio_pts(m), length=2000)[:1]))

    # ---- access units and their documents ----
    row("access unit without its status document", {("status-missing", "error"): 1},
        M().stream(status=xml_status(lambda pts, f1, f2: None)))
    row("last access unit without its status document", {("status-missing", "error"): 1},
        M().stream(status=xml_status(lambda pts, f1, f2: None, au=40)))
    row("DTS not the previous PTS", {("video-dts", "error"): 1}, M().stream(dts=lambda n: PTS0 if n == 21 else None))
    row("caption SEI in front of the delimiter", {("caption-sei", "error"): 20}, M().stream(sei_first=True))
    m = M().stream()
    row("caption triple without its marker", {("caption-sei", "error"): 1, ("caption-lost", "error"): 1,
                                               ("status-cc", "error"): 1},
        change_block(m, nth_record(m, 0, 10, first_of_pes=True),
                     lambda b: b.__setitem__(b.find(CAPTION_SEI_HEAD) + len(CAPTION_SEI_HEAD), 0xFB)))
    row("picture step (frames)", {("video-pts-step", "error"): 1},
        M(field_split=False).stream(step=lambda i: 3000 if i == 10 else 3003))
    row("field step", {("video-pts-step", "error"): 1}, M().stream(field_step=lambda i: 1503 if i == 10 else 1502))
    row("step to the next picture", {("video-pts-step", "error"): 1},
        M().stream(step=lambda i: 1500 if i == 10 else 1501))
    m = M().stream()
    m.status_pes(m.last_pts, status_xml(m.last_pts))
    row("status document without its access unit", {("status-extra", "error"): 1}, m)
    row("status document PES on another PTS", {("status-pts", "error"): 1},
        M().stream(status=xml_status(lambda pts, f1, f2: (pts + 1, status_xml(pts + 1, f1, f2)))))
    row("status document that says another PTS", {("status-pts", "error"): 1},
        M().stream(status=xml_status(lambda pts, f1, f2: (pts, status_xml(pts + 1, f1, f2)))))
    row("status document that does not parse", {("status-xml", "error"): 1},
        M().stream(status=xml_status(lambda pts, f1, f2: (pts, status_xml(pts, f1, f2)[:-3]))))
    row("status document with captions the access unit lacks", {("status-cc", "error"): 1},
        M().stream(status=lambda n: (lambda pts, f1, f2: (pts, status_xml(pts, "0x1111", "0x2222"))) if n == 22
                   else None))
    # The first access unit's document may tell of captions from before the stream.
    row("first access unit's document with captions it does not carry", {},
        M().stream(caption=lambda n: None if n == 1 else (n - 1) // 2,
                   status=lambda n: (lambda pts, f1, f2: (pts, status_xml(pts, "0x1111", "0x2222"))) if n == 1
                   else None))
    row("status document with other captions", {("status-cc", "error"): 1},
        M().stream(status=xml_status(lambda pts, f1, f2: (pts, status_xml(pts, f1, "0x2222")))))

    # ---- captions ----
    row("caption bytes never sent (the caption is lost)", {("caption-bytes", "error"): 1, ("caption-lost", "error"): 1},
        M().stream(caption=lambda n: bytes(4) if n == 21 else (n + 1) // 2))
    row("caption skipped", {("caption-lost", "error"): 1},
        M().stream(caption=lambda n: (n + 1) // 2 + (3 if n > 20 else 0)))
    # Seven lost at once are a full ring's (a missed margin); six or eight are not.
    for lost in (6, 8):
        row(f"{lost} captions skipped", {("caption-lost", "error"): 1},
            M().stream(caption=lambda n, lost=lost: (n + 1) // 2 + (lost if n > 20 else 0)))
    row("caption back", {("caption-order", "error"): 1, ("caption-lost", "error"): 1},
        M().stream(caption=lambda n: (n + 1) // 2 - (2 if n == 21 else 0)))

    # ---- audio ----
    row("audio frame without its header", {("audio-frame", "error"): 1},
        M().stream(audio_frame=lambda j: bytes(576) if j == 10 else AUDIO_FRAME))
    row("audio step short", {("audio-pts-step", "error"): 1},
        M().stream(audio_step=lambda j: 2000 if j == 10 else 2160))
    # 27 MHz stamps rounded to 90 kHz: a step one tick off is no fault.
    row("audio steps one tick long and short", {},
        M().stream(audio_step=lambda j: {10: 2161, 11: 2159}.get(j, 2160)))
    row("audio step two ticks long", {("audio-overflow", "error"): 1},
        M().stream(audio_step=lambda j: 2162 if j == 10 else 2160))
    row("audio PTS repeated, then a step of two frames", {("audio-pts-repeated", "error"): 1},
        M().stream(audio_step=lambda j: {10: 0, 11: 4320}.get(j, 2160)))
    row("audio PTS repeated, then a step of one frame", {("audio-pts-repeated", "error"): 1,
                                                         ("audio-pts-step", "error"): 1},
        M().stream(audio_step=lambda j: {10: 0}.get(j, 2160)))

    # ---- the wire ----
    m = M().stream()
    grams = m.datagrams()
    row("datagram of another size", {("datagram-size", "error"): 1, ("wire-extra", "error"): 1}, m,
        datagrams=grams + [NULL * 5])
    row("record not sent", {("wire-lost", "error"): 1, ("continuity", "error"): 1}, m,
        datagrams=without_datagram(grams, 30))
    row("datagram changed", {("wire-extra", "error"): 1, ("wire-lost", "error"): 1}, m,
        datagrams=grams[:30] + [grams[30][:100] + bytes([grams[30][100] ^ 0xFF]) + grams[30][101:]] + grams[31:])
    row("last records not sent", {("wire-lost", "error"): 1}, m, datagrams=grams[:-2])
    row("datagram after the stream that no record carried", {("wire-extra", "error"): 1}, m,
        datagrams=grams + [NULL * 7])
    # The wire checks start again: no continuity error, but no PCR yet either.
    row("receiver lost datagrams", {("receiver-drop", "error"): 1, ("wire-lost", "error"): 1,
                                    ("pts-before-clock", "error"): 1}, m,
        datagrams=without_datagram(grams, 30), drop=(30, 1))
    row("access unit before any PCR", {("pts-before-clock", "error"): 1}, m, datagrams=m.datagrams(own_pcr=False))
    row("access unit before its clock", {("au-late", "error"): 1},
        set_pcr(set_pcr(M().stream(), 10, (PTS0 + 10 * 1501 + 9 * 1502 + 4000) * 300, True), 11, None, True))
    row("PCR back without discontinuity", {("pcr-backwards", "error"): 1, ("pcr-gap", "error"): 1},
        set_pcr(M().stream(), 10, (PTS0 - 90000) * 300))
    row("PCR back with discontinuity", {}, set_pcr(set_pcr(M().stream(), 10, (PTS0 - 90000) * 300, True), 11, None, True))
    m = M().stream()
    m.pcr_at = m.pcr_at[:10] + m.pcr_at[14:]
    row("PCR gap", {("pcr-gap", "error"): 1}, m)
    m = M().stream()
    # The interval (40 ms) at its edge, in the driver's own datagrams.
    row("PCR gap of the interval", {}, m, datagrams=m.datagrams()[:-1] + own_pcrs(m, 30, 70) + m.datagrams()[-1:])
    row("PCR gap a millisecond over the interval", {("pcr-gap", "error"): 1}, m,
        datagrams=m.datagrams()[:-1] + own_pcrs(m, 30, 71) + m.datagrams()[-1:])
    row("PCR gap in the driver's own datagrams", {("pcr-gap", "error"): 1}, m,
        datagrams=m.datagrams()[:-1] + own_pcrs(m, 30, 130) + m.datagrams()[-1:])
    row("PCR gap after the stream's last datagram", {("pcr-gap", "error"): 1}, m,
        datagrams=m.datagrams() + own_pcrs(m, 30, 130))
    first = (PTS0 - 90000) * 300
    row("PCR gap before the first access unit", {("pcr-gap-at-start", "error"): 1}, m,
        datagrams=[pcr_packet(first - 27000 * 130, cc=15) + NULL * 6] + m.datagrams())
    # A gap is the start's when it began before the first access unit, wherever it ended.
    row("PCR gap up to the first access unit's datagram", {("pcr-gap-at-start", "error"): 1}, m,
        datagrams=[pcr_packet(first - 27000 * 60, cc=15) + NULL * 6] + m.datagrams(own_pcr=False))
    m = M().stream()
    m.pcr_at = m.pcr_at[:1] + m.pcr_at[3:]
    row("PCR gap from the first access unit's datagram", {("pcr-gap", "error"): 1}, m)
    return rows


# The margins the checker hands to the machine rule (ms of the board clock),
# written out here.
PICTURE_MS = 3003 / 90
PCR_MARGIN_MS = 40 / 4                      # the driver's own PCR comes a quarter interval early
FIFO_MARGIN_MS = 1024 * 198 / 200 / 48      # the FIFO's entries less their packets' sync and stamp
RING_MS = 6 * PICTURE_MS                    # the caption ring's six slots
PSI_MARGIN_MS = 500 - 100                   # the longest interval less the encoder's period
CLOCK_MS = 1000                             # the program clock runs a second behind the pictures' stamps


def verdicts(losses, stall):
    """{(kind, severity): count} of losses [(kind, wall s, margin ms, loss ms)]
    with one stall (end wall s, ms) where every thread runs: the machine's where
    the part of the stall inside the loss's window covers what the rule wants
    for that loss."""
    out = Counter()
    for kind, wall, margin_ms, loss_ms in losses:
        t0, t1 = machine_rule.window(kind, wall, margin_ms, loss_ms)
        inside = max(0.0, min(t1, stall[0]) - max(t0, stall[0] - stall[1] / 1000)) * 1000
        theirs = inside >= machine_rule.need_ms(kind, margin_ms, loss_ms)
        out[(kind, "machine" if theirs else "error")] += 1
    return dict(out)


def margin_cases():
    """(name, maker, datagrams, losses [(kind, wall s, margin ms, loss ms)]) of
    each missed margin the checker hands to the rule, on a board running SLOW."""
    def field(picture, second=0):
        return PTS0 + picture * 3003 + second * 1502

    def audio(frame):
        return PTS0 - 3000 + frame * 2160
    cases = [
        # name, stream, field split, losses [(kind, PTS it is dated at, margin ms, loss ms)], datagrams
        ("3 pictures missed", dict(step=lambda i: 1501 + (3 * 3003 if i == 10 else 0)), True,
         [("missed-picture", field(13), PICTURE_MS, 3 * PICTURE_MS),
          ("pcr-gap", field(13), PCR_MARGIN_MS, (4 * 3003 - 1502) / 90 - 40)], None),
        ("3 pictures missed (frames)", dict(step=lambda i: 3003 * (4 if i == 10 else 1)), False,
         [("missed-picture", field(13), PICTURE_MS, 3 * PICTURE_MS),
          ("pcr-gap", field(13), PCR_MARGIN_MS, 4 * 3003 / 90 - 40)], None),
        ("audio overflow of 1200 sample frames", dict(audio_step=lambda j: 2160 + 2250 if j == 10 else 2160), True,
         [("audio-overflow", audio(10) + 2250, FIFO_MARGIN_MS, 1200 / 48)], None),
        ("audio PTS repeated", dict(audio_step=lambda j: {10: 0, 11: 4320}.get(j, 2160)), True,
         [("audio-pts-repeated", audio(9), FIFO_MARGIN_MS, 0.0)], None),
        ("caption ring overflow, 14 lost", dict(caption=lambda n: (n + 1) // 2 + (14 if n > 20 else 0)), True,
         [("caption-ring-overflow", field(10), RING_MS, 14 * PICTURE_MS)], None),
        ("PCR gap of 100 ms in the driver's own datagrams", {}, True,
         [("pcr-gap", field(19, 1) + 130 * 90, PCR_MARGIN_MS, 100 - 40)],
         lambda m: m.datagrams()[:-1] + own_pcrs(m, 30, 130) + m.datagrams()[-1:]),
        # The clock set 2.5 s on at access unit 10 (a discontinuity), back at 11.
        ("access unit on the wire 1.5 s after its clock", {}, True,
         [("au-late", field(5), CLOCK_MS, 1500)],
         lambda m: set_pcr(set_pcr(m, 10, (field(5) + 135000) * 300, True), 11, None, True).datagrams()),
    ]
    out = []
    for name, args, field_split, losses, datagrams in cases:
        m = Maker(field_split).stream(**args)
        out.append((name, m, datagrams(m) if datagrams else None,
                    [(kind, board_wall(pts, SLOW), margin_ms / SLOW, loss_ms / SLOW)
                     for kind, pts, margin_ms, loss_ms in losses]))
    return out


def margin_rows():
    """(name, run arguments, events expected) of each missed margin with one
    stall on the CPU where every thread runs: ending at the loss, a little
    longer and a little shorter than the rule wants for the margin and the loss
    handed to it, and long enough but a second after the loss. The board runs
    SLOW, so that a loss dated at another time misses the stall."""
    rows = []
    for name, m, grams, losses in margin_cases():
        kind, wall, margin_ms, loss_ms = losses[0]
        need = machine_rule.need_ms(kind, margin_ms, loss_ms)
        for what, stall in (("a stall up to the loss just long enough", (wall, need * 1.01)),
                            ("a stall up to the loss a little too short", (wall, need * 0.99)),
                            ("a long stall a second after the loss", (wall + 1.0 + need * 10 / 1000, need * 10))):
            rows.append((f"{name}, {what}", dict(maker=m, datagrams=grams, stalls=[stall], time_scale=SLOW),
                         verdicts(losses, stall)))
    return rows


class StreamCheckFinds(unittest.TestCase):
    def events(self, check):
        return dict(Counter((e.kind, e.severity) for e in check.events))

    def test_a_clean_stream_has_no_event(self):
        for field_split in (True, False):
            with self.subTest(field_split=field_split):
                m = Maker(field_split).stream(pictures=60)
                check, log = run(m)
                self.assertEqual(check.events, [], log)
                self.assertEqual((check.access_units, check.captions, check.status_docs),
                                 (120, 60, 120) if field_split else (60, 30, 60))
                self.assertEqual(check.matched, len(m.records))
                self.assertGreater(check.audio_frames, 70)

    def test_records_of_null_packets_and_the_drivers_own_pcr_datagrams(self):
        m = Maker().stream(pictures=10)
        k = [i for i, r in enumerate(m.records) if r[0] == 2][5] + 1  # after a status document
        m.records.insert(k, [2, m.records[k - 1][1] + 1, m.records[k - 1][2], NULL * 7])
        m.pcr_at = [(i + (i >= k), v, d) for i, v, d in m.pcr_at]
        grams = m.datagrams()
        video_cc = [b[i + 3] & 15 for _, _, _, b in m.records[:k] for i in range(0, 1316, 188)
                    if b[i + 1] & 0x1F == 1 and b[i + 2] == 0]
        pcr = pcr_packet(max(v for i, v, _ in m.pcr_at if i < k) + 27000, cc=video_cc[-1])
        for with_pcr in (False, True):
            with self.subTest(with_pcr=with_pcr):
                # The null record on the wire as it was, or with the driver's PCR in
                # it; before it, one of the driver's own PCR datagrams.
                null_gram = pcr + NULL * 6 if with_pcr else NULL * 7
                wire = grams[:k + 1] + [pcr + NULL * 6, null_gram] + grams[k + 2:]
                check, log = run(m, datagrams=wire)
                self.assertEqual(check.events, [], log)
                self.assertEqual((check.matched, check.pcr_datagrams), (len(m.records), 2))

    def test_every_check_fires_on_its_fault(self):
        for name, args, expected in faulty_streams():
            with self.subTest(name):
                check, log = run(**args)
                self.assertEqual(self.events(check), expected, "\n".join(log))

    def test_each_missed_margin_handed_to_the_rule_with_its_margin_and_time(self):
        for name, args, expected in margin_rows():
            with self.subTest(name):
                check, log = run(**args)
                self.assertEqual(self.events(check), expected, "\n".join(log))

    def test_the_rule_is_told_the_picture_period(self):
        """A loss dated by an audio PTS or a PCR may have been caused up to a
        picture period after its date, which the checker tells the rule: NTSC's
        on a board running SLOW, 333.7 ms of the wall clock. A stall whose first
        NEED ms and a little more lie within that period after the date is the
        machine's; a little less, the encoder's."""
        period_ms = 3003 / 90 / SLOW
        for name, m, grams, losses in margin_cases():
            if len(losses) != 1 or losses[0][0] not in ("audio-overflow", "audio-pts-repeated", "pcr-gap"):
                continue
            kind, wall, margin_ms, loss_ms = losses[0]
            need = machine_rule.need_ms(kind, margin_ms, loss_ms)
            for inside, severity in ((need * 1.01, "machine"), (need * 0.99, "error")):
                with self.subTest(name, severity=severity):
                    # From NEED before the window's end to 100 ms past it.
                    stall = (wall + (period_ms + 100) / 1000, inside + 100)
                    check, log = run(m, datagrams=grams, stalls=[stall], time_scale=SLOW)
                    self.assertEqual(self.events(check), {(kind, severity): 1}, "\n".join(log))

    def test_missed_margins_noted_where_they_are_not_judged(self):
        # A missed margin is a note, with the rule's evidence, whatever the rule says.
        m = Maker().stream(step=lambda i: 1501 + (3003 if i == 10 else 0))
        loss = board_wall(PTS0 + 11 * 3003)
        for stall in ((loss, 1000.0), (loss - 2.0, 1000.0)):
            with self.subTest(stall=stall):
                check, log = run(m, stalls=[stall], judge_margins=False)
                self.assertEqual(self.events(check), {("missed-picture", "note"): 1, ("pcr-gap", "note"): 1}, log)
                self.assertEqual(check.errors(), [])

    def test_a_missed_margin_is_judged_once_the_rule_has_looked_past_it(self):
        # Judged SETTLE_S (0.5 s) after the loss's wall-clock time, not before.
        loss = board_wall(PTS0 + 11 * 3003)
        for after, judged in ((0.49, False), (0.51, True)):
            with self.subTest(after=after):
                check = checker()
                feed_records(check, record_bytes(Maker().stream(step=lambda i: 1501 + (3003 if i == 10 else 0))),
                             1.0)
                check.settle(loss + after)
                self.assertEqual([e.kind for e in check.events], ["missed-picture"] * judged)

    def test_what_a_fault_costs(self):
        cases = [
            # name, maker, figure, expected
            ("missed picture", Maker().stream(step=lambda i: 1501 + (3003 if i == 10 else 0)),
             lambda c: c.lost_access_units, 2),
            ("missed picture (frames)", Maker(False).stream(step=lambda i: 3003 * (3 if i == 10 else 1)),
             lambda c: c.lost_access_units, 2),
            ("audio overflow", Maker().stream(audio_step=lambda j: 2160 + 742 if j == 10 else 2160),
             lambda c: c.audio_lost_samples, 396),
            ("captions lost", Maker().stream(caption=lambda n: (n + 1) // 2 + (7 if n > 20 else 0)),
             lambda c: c.captions_lost, 7),
        ]
        for name, m, figure, expected in cases:
            with self.subTest(name):
                check, _ = run(m)
                self.assertEqual(figure(check), expected)


PAT = bytes([0x47, 0x40, 0x00, 0x10, 0x00]) + bytes.fromhex("00b00d0001c100000001efff3690e23d") + b"\xff" * 167
PMT = bytes([0x47, 0x4F, 0xFF, 0x10, 0x00]) + bytes.fromhex("02b0100001c10000e100f0001be100f000") + b"\xff" * 166


def wire(at_ms, psi="", video=False, pcr=True):
    """One datagram at_ms into the stream: PAT and/or PMT ("PAT", "PMT",
    "PAT PMT"), the first packet of an access unit, a PCR of that moment."""
    t = PTS0 - 90000 + at_ms * 90  # the program clock runs a second behind the PTS
    ps = [PAT] * ("PAT" in psi) + [PMT] * ("PMT" in psi)
    if video:
        ps.append(bytes([0x47, 0x41, 0x00, 0x10]) + b"\0\0\1\xe0\0\0\x80\xc0\x0a" + pts_field(3, t + 90000)
                  + pts_field(1, t + 87000) + b"\0" * 165)
    if pcr:
        ps.append(pcr_packet(t * 300, 0))
    return b"".join(ps) + NULL * (7 - len(ps))


class PsiInterval(unittest.TestCase):
    """The PAT and the PMT at most 0.5 s apart on the program clock, from the
    stream header on: the start is an interval like any other."""

    def psi_events(self, datagrams, first_ms, stalls=()):
        """The PSI events of the datagrams [(at ms, datagram)], fed as they
        come on a board running SLOW; the first access unit's record (at
        first_ms) dates the board clock."""
        check = checker(stalls, SLOW)
        m = Maker()
        m.access_unit(PTS0 + first_ms * 90)
        check.feed_record(record_bytes(m)[0], T0)
        for at_ms, d in datagrams:
            check.feed_datagram(d, T0 + (at_ms - first_ms) / 1000 / SLOW)
        check.finish()
        return check, [(e.kind, e.severity, e.detail.split(" (")[0]) for e in check.events
                       if e.kind.startswith("psi")]

    def test_psi_interval(self):
        def stream(tables, first=396, end_ms=2100):
            """The header at 0 ms, the driver's own PCRs every 40 ms while the
            encoder starts, then an access unit every 33 ms from `first` on,
            each datagram with a PCR of its moment; tables(t) names the tables
            in front of the access unit at t."""
            return ([(0, wire(0, "PAT PMT"))] + [(t, wire(t)) for t in range(40, first, 40)]
                    + [(t, wire(t, tables(t), video=True)) for t in range(first, end_ms + 1, 33)])

        def every_99(first=396, table="PAT PMT", until=2100, gap=(0, 0)):
            return lambda t: table if (t - first) % 99 == 0 and t < until and not gap[0] < t < gap[1] else ""

        def both(detail, kind="psi-interval"):
            return [(kind, "error", detail + " between PATs"),
                    (kind, "error", detail + " between PMTs")]

        cases = [
            # name, first access unit (ms), tables, expected events
            ("every 99 ms", 396, every_99(), []),
            ("the start 495 ms", 495, every_99(495), []),
            # The start's tables are the capture thread's: an interval from them is its too.
            ("the start 528 ms", 528, every_99(528), both("528.0 ms", "psi-interval-at-start")),
            ("the first access unit without them, the start 495 ms", 396,
             lambda t: every_99()(t) if t > 396 else "", []),
            ("495 ms without", 396, every_99(gap=(693, 1188)), []),
            ("528 ms without", 396, lambda t: "PAT PMT" if t in (396, 429) or t >= 957 else "", both("528.0 ms")),
            ("a PMT missing", 396, lambda t: "PAT" + (" PMT" if t != 990 else "") if every_99()(t) else "", []),
            ("the PMT alone every 198 ms", 396,
             lambda t: every_99(table="PAT")(t) + (" PMT" if (t - 396) % 198 == 0 else ""), []),
            ("the PMT alone every 594 ms", 396,
             lambda t: every_99(table="PAT")(t) + (" PMT" if (t - 396) % 594 == 0 else ""),
             [("psi-interval", "error", "594.0 ms between PMTs")] * 2),
            ("none after 1485 ms", 396, every_99(until=1486),
             [("psi-interval", "error", "594.0 ms between PATs up to the stream's end"),
              ("psi-interval", "error", "594.0 ms between PMTs up to the stream's end")]),
            ("none after the header", 396, lambda t: "",
             [("psi-interval-at-start", "error", "2079.0 ms between PATs up to the stream's end"),
              ("psi-interval-at-start", "error", "2079.0 ms between PMTs up to the stream's end")]),
        ]
        for name, first, tables, expected in cases:
            with self.subTest(name):
                check, events = self.psi_events(stream(tables, first), first)
                self.assertEqual(sorted(events), sorted(expected))
        check, _ = self.psi_events(stream(every_99()), 396)
        self.assertEqual(check.max_psi_interval, 396 * 27000)
        # A datagram without a PCR is timed by the last one.
        check, _ = self.psi_events(stream(every_99(), first=33)[:-1] + [(2100, wire(2100, "PAT PMT", True, False))], 33)
        self.assertEqual(check.max_psi_interval, 99 * 27000)

    def test_a_late_table_is_the_machines_only_for_a_stall_at_it(self):
        # 990 ms without, up to 1419 ms: a margin of 400 ms missed by 490 ms there.
        datagrams = ([(0, wire(0, "PAT PMT"))] + [(t, wire(t)) for t in range(40, 396, 40)]
                     + [(t, wire(t, "PAT PMT" if t in (396, 429) or t >= 1419 else "", video=True))
                        for t in range(396, 2100, 33)])
        loss = T0 + (1419 - 396) / 1000 / SLOW
        need = machine_rule.need_ms("psi-interval", PSI_MARGIN_MS / SLOW, 490 / SLOW)
        for what, stall, severity in (("just long enough", (loss, need * 1.01), "machine"),
                                      ("a little too short", (loss, need * 0.99), "error"),
                                      ("long enough, a second after", (loss + 1.0 + need * 10 / 1000, need * 10),
                                       "error")):
            with self.subTest(what):
                _, events = self.psi_events(datagrams, 396, [stall])
                self.assertEqual(sorted(events), [("psi-interval", severity, "990.0 ms between PATs"),
                                                  ("psi-interval", severity, "990.0 ms between PMTs")])


class CaptionSeiPlace(unittest.TestCase):
    """The caption SEI behind the access unit delimiter and the parameter sets
    that follow it: anywhere else it is reported, and its caption still read."""

    def test_caption_sei_place(self):
        aud, sps, pps = b"\0\0\0\1\x09\xf0", b"\0\0\0\1\x67\x64\x00\x1e\xac", b"\0\0\0\1\x68\xee\x3c\x80"
        sps1, slice_ = b"\0\0\1\x27\x4d\x40", b"\0\0\1\x65\x88\x84" + bytes(range(1, 100))
        own_sei = b"\0\0\0\1\x06\x05\x01\x00\x80"
        cases = [
            # name, NAL units with "SEI" where the caption SEI goes, misplaced
            ("delimiter, SPS, PPS, SEI", [aud, sps, pps, "SEI", slice_], False),
            ("delimiter, SEI", [aud, "SEI", slice_], False),
            ("SPS, PPS, SEI without a delimiter", [sps, pps, "SEI", slice_], False),
            ("SEI first", ["SEI", slice_], False),
            ("before the encoder's own SEI", [aud, sps1, pps, "SEI", own_sei, slice_], False),
            ("zero bytes between the units", [aud, b"\0\0", sps, pps, b"\0", "SEI", slice_], False),
            ("between the delimiter and the SPS", [aud, "SEI", sps, pps, slice_], True),
            ("between the SPS and the PPS", [aud, sps, "SEI", pps, slice_], True),
            ("in front of the delimiter", ["SEI", aud, slice_], True),
            ("in front of the SPS without a delimiter", ["SEI", sps, pps, slice_], True),
            ("behind the slice", [aud, slice_, "SEI"], True),
        ]
        for n, (name, units, misplaced) in enumerate(cases, 1):
            with self.subTest(name):
                cc = caption_bytes(n)
                sei = caption_sei(cc) + b"\x80"
                body = b"".join(sei if u == "SEI" else u for u in units)
                check = StreamCheck("NTSC", log=lambda _: None)
                check.caption_track.caption_last = n - 1
                check.video.access_unit(PTS0, PTS0 - 3003, body)
                self.assertEqual([e.kind for e in check.events], ["caption-sei"] * misplaced,
                                 [e.detail for e in check.events])
                self.assertEqual((check.captions, check.caption_track.au_caption), (1, cc))


if __name__ == "__main__":
    unittest.main(verbosity=2)
