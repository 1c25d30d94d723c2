"""The stream checker finds what it is there to find: a stream made here, byte by
byte as the encoder makes it, is clean; each fault put into it is reported with
its kind, and a missed margin is the machine's only when the encoder's
real-time threads waited for a CPU."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from caption_sender import caption_bytes  # noqa: E402
from stream_check import StreamCheck  # noqa: E402

NULL = bytes([0x47, 0x1F, 0xFF, 0x10]) + b"\xff" * 184
PTS0 = 60 * 90000 + 20 * 3003


def pts_field(marker, v):
    return bytes([marker << 4 | ((v >> 30) & 7) << 1 | 1, (v >> 22) & 0xFF, ((v >> 15) & 0x7F) << 1 | 1,
                  (v >> 7) & 0xFF, (v & 0x7F) << 1 | 1])


def pcr_packet(pcr, cc):
    base, ext = pcr // 300, pcr % 300
    return (bytes([0x47, 0x01, 0x00, 0x20 | cc, 183, 0x10, (base >> 25) & 0xFF, (base >> 17) & 0xFF,
                   (base >> 9) & 0xFF, (base >> 1) & 0xFF, (base & 1) << 7 | 0x7E | ext >> 8, ext & 0xFF])
            + b"\xff" * 176)


class Maker:
    """Records and datagrams as the encoder and the driver make them (NTSC, field split)."""

    def __init__(self):
        self.sei_first = False
        self.cc = {}
        self.records = []   # [kind, seq, pts, block]
        self.last_pts = 0
        self.seq = 0
        self.rec_pts = 0
        self.pcr_at = []    # record index -> PCR to put into its first null packet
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

    def access_unit(self, pts, caption=None):
        self.last_pts = pts
        sei = b""
        if caption is not None:
            cc = caption_bytes(caption)
            sei = (bytes.fromhex("00000001060447b5003147413934" "03d4ff") + bytes([0xFC, cc[0], cc[1], 0xFD, cc[2],
                   cc[3]]) + bytes.fromhex("f88080") * 18 + b"\xff")
        aud = b"\x00\x00\x00\x01\x09\xf0"
        # The encoder puts the caption SEI right behind the access unit delimiter.
        es = (sei + aud if self.sei_first else aud + sei) + bytes(range(256)) * 3
        dts, self.prev_pts = self.prev_pts, pts
        pes = b"\0\0\1\xe0\0\0\x80\xc0\x0a" + pts_field(3, pts) + pts_field(1, dts) + es
        self.pcr_at.append((len(self.records), (pts - 90000) * 300))
        self.write(0, self.packets(0x100, pes))
        f1 = f"0x{cc[0] & 0x7F:02x}{cc[1] & 0x7F:02x}" if caption else None
        f2 = f"0x{cc[2] & 0x7F:02x}{cc[3] & 0x7F:02x}" if caption else None
        doc = ("<?xml version=\"1.0\" ?>\n<Encoder>\n"
               + "".join(f"<Fault Name=\"{n}\" Value=\"false\"/>\n" for n in ("Video Loss", "Audio Loss"))
               + f"<Attribute Name=\"PTS\" Value=\"{pts}\" Type=\"LongLong\"/>\n"
               + (f"<Attribute Name=\"CC608 Field1\" Value=\"{f1}\" Type=\"Integer\"/>\n"
                  f"<Attribute Name=\"CC608 Field2\" Value=\"{f2}\" Type=\"Integer\"/>\n" if caption else "")
               + "</Encoder>\n").encode()
        self.write(2, self.packets(0x264, b"\0\0\1\xbd" + (len(doc) + 8).to_bytes(2, "big") + b"\x80\x80\x05"
                                   + pts_field(2, pts) + doc))

    def audio(self, pts):
        frame = b"\xff\xfd\xa4\x00" + bytes(572)
        self.write(1, self.packets(0x200, b"\0\0\1\xc0" + (len(frame) + 8).to_bytes(2, "big") + b"\x80\x80\x05"
                                   + pts_field(2, pts) + frame))

    def stream(self, pictures=60, step=None, caption=None, audio_step=None, sei_first=False):
        """Pictures with both fields, an audio frame whenever one is due, a caption
        on every other access unit; step(i), caption(i) and audio_step(j) change them;
        sei_first puts the caption SEI in front of the delimiter."""
        self.sei_first = sei_first
        pts, audio_pts, n, j = PTS0, PTS0 - 3000, 0, 0
        for i in range(pictures):
            if i:
                pts += step(i) if step else 1501
            for field in range(2):
                if field:
                    pts += 1502
                n += 1
                self.access_unit(pts, (caption(n) if caption else (n + 1) // 2) if n % 2 else None)
                while audio_pts < pts:
                    self.audio(audio_pts)
                    j += 1
                    audio_pts += audio_step(j) if audio_step else 2160
        return self

    def datagrams(self):
        """The blocks as the driver sends them, a PCR in the first null packet of
        each access unit's first record."""
        pcrs = dict(self.pcr_at)
        # The driver's own PCR datagram before the first record.
        out = [pcr_packet((PTS0 - 90000) * 300 - 27000 * 30, 15) + NULL * 6]
        for i, (_, _, _, block) in enumerate(self.records):
            if i in pcrs:
                k = block.find(NULL)
                assert k >= 0 and k % 188 == 0
                cc = block[k - 188 + 3] & 15 if block[k - 188 + 1] & 0x1F == 1 else 0
                block = block[:k] + pcr_packet(pcrs[i], cc) + block[k + 188:]
            out.append(block)
        return out


def run(maker, records=None, datagrams=None, waited_ms=0.0):
    events = []
    check = StreamCheck("NTSC", field_split=True, cpu_wait=lambda t0, t1: (waited_ms, "stub"),
                        log=events.append)
    recs = records if records is not None else [bytes([k, s]) + p.to_bytes(8, "little") + b
                                                 for k, s, p, b in maker.records]
    for i, r in enumerate(recs):
        check.feed_record(r, i * 0.001)
    for i, d in enumerate(datagrams if datagrams is not None else maker.datagrams()):
        check.feed_datagram(d, i * 0.001)
    check.finish()
    return check, events


def with_record(maker, index, change):
    recs = [bytes([k, s]) + p.to_bytes(8, "little") + b for k, s, p, b in maker.records]
    recs[index] = change(bytearray(recs[index]))
    return recs


class StreamCheckFinds(unittest.TestCase):
    def kinds(self, check):
        return sorted({(e.kind, e.severity) for e in check.events})

    def test_a_clean_stream_has_no_event(self):
        m = Maker().stream()
        check, log = run(m)
        self.assertEqual(check.events, [], log)
        self.assertEqual((check.access_units, check.captions, check.status_docs), (120, 60, 120))
        self.assertEqual(check.matched, len(m.records))
        self.assertGreater(check.audio_frames, 70)

    def test_records_of_null_packets_and_the_drivers_own_pcr_datagrams(self):
        m = Maker().stream(pictures=10)
        k = [i for i, r in enumerate(m.records) if r[0] == 2][5] + 1  # after a status document
        m.records.insert(k, [2, m.records[k - 1][1] + 1, m.records[k - 1][2], NULL * 7])
        m.pcr_at = [(i + (i >= k), v) for i, v in m.pcr_at]
        grams = m.datagrams()
        video_cc = [b[i + 3] & 15 for _, _, _, b in m.records[:k] for i in range(0, 1316, 188)
                    if b[i + 1] & 0x1F == 1 and b[i + 2] == 0]
        pcr = pcr_packet(max(v for i, v in m.pcr_at if i < k) + 27000, video_cc[-1])
        for with_pcr in (False, True):
            with self.subTest(with_pcr=with_pcr):
                # The null record on the wire as it was, or with the driver's PCR in
                # it; before it, one of the driver's own PCR datagrams.
                null_gram = pcr + NULL * 6 if with_pcr else NULL * 7
                wire = grams[:k + 1] + [pcr + NULL * 6, null_gram] + grams[k + 2:]
                check, log = run(m, datagrams=wire)
                self.assertEqual(check.events, [], log)
                self.assertEqual((check.matched, check.pcr_datagrams), (len(m.records), 2))

    def test_each_fault_is_reported_with_its_kind(self):
        def flip_cc(r):
            r[10 + 3] ^= 0x01  # the first packet's continuity counter
            return bytes(r)

        def set_byte(at, v):
            def change(r):
                r[at] = v
                return bytes(r)
            return change

        m = Maker().stream()
        video = 10 * 9  # a record of a later access unit's video
        while m.records[video][0] != 0 or m.records[video][1] != 0:
            video += 1
        audio = [i for i, r in enumerate(m.records) if r[0] == 1][10]
        cases = [
            ("continuity counter", with_record(m, video, flip_cc), None, ("continuity", "error")),
            ("record seq", with_record(m, video + 1, set_byte(1, 5)), None, ("record-seq", "error")),
            ("record kind", with_record(m, audio, set_byte(0, 0)), None, ("record-kind", "error")),
            ("record pts", with_record(m, video, set_byte(2, m.records[video][2] + 1 & 0xFF)), None,
             ("record-pts", "error")),
        ]
        grams = m.datagrams()
        cases.append(("record not sent", None, grams[:50] + grams[51:], ("wire-lost", "error")))
        cases.append(("datagram changed", None, grams[:50] + [grams[50][:100] + bytes([grams[50][100] ^ 0xFF]) + grams[50][101:]]
                      + grams[51:], ("wire-extra", "error")))
        for name, recs, dgrams, expected in cases:
            with self.subTest(name):
                check, log = run(m, recs, dgrams)
                self.assertIn(expected, self.kinds(check), log)
                self.assertTrue(all(e.severity == "error" for e in check.events), log)

    def test_stream_faults(self):
        cases = [
            # name, maker arguments, records to drop (kind, nth), expected (kind, severity)
            ("field step", dict(step=lambda i: 1500 if i == 30 else 1501), ("video-pts-step", "error")),
            ("caption skipped", dict(caption=lambda n: (n + 1) // 2 + (3 if n > 40 else 0)),
             ("caption-lost", "error")),
            ("caption back", dict(caption=lambda n: (n + 1) // 2 - (2 if n == 41 else 0)),
             ("caption-order", "error")),
            ("audio step short", dict(audio_step=lambda j: 2000 if j == 30 else 2160), ("audio-pts-step", "error")),
            ("caption SEI in front of the delimiter", dict(sei_first=True), ("caption-sei", "error")),
        ]
        for name, args, expected in cases:
            with self.subTest(name):
                check, log = run(Maker().stream(**args))
                self.assertIn(expected, self.kinds(check), log)

    def test_a_missing_status_document(self):
        m = Maker().stream()
        k = [i for i, r in enumerate(m.records) if r[0] == 2][20]
        del m.records[k]
        m.pcr_at = [(i - (i > k), v) for i, v in m.pcr_at]
        check, log = run(m)
        self.assertIn(("status-missing", "error"), self.kinds(check), log)

    def test_missed_margins_are_the_machine_only_when_it_took_the_cpu(self):
        cases = [
            ("missed picture", dict(step=lambda i: 1501 + (3003 if i == 30 else 0)), "missed-picture"),
            ("audio overflow", dict(audio_step=lambda j: 2160 + 742 if j == 30 else 2160), "audio-overflow"),
            ("caption ring overflow", dict(caption=lambda n: (n + 1) // 2 + (7 if n > 40 else 0)),
             "caption-ring-overflow"),
        ]
        for name, args, kind in cases:
            for waited, severity in ((1.0, "error"), (1000.0, "machine")):
                with self.subTest(name, waited=waited):
                    check, log = run(Maker().stream(**args), waited_ms=waited)
                    # (a missed picture leaves a PCR gap too: no record meanwhile)
                    self.assertIn((kind, severity), self.kinds(check), log)
                    self.assertEqual({e.severity for e in check.events}, {severity}, log)
        check, _ = run(Maker().stream(step=lambda i: 1501 + (3003 if i == 30 else 0)), waited_ms=1000)
        self.assertEqual(check.lost_access_units, 2)

    def test_pcr_gaps(self):
        m = Maker().stream()
        # No PCR for the access units 41 to 44: 83 ms without one.
        m.pcr_at = m.pcr_at[:40] + m.pcr_at[44:]
        check, log = run(m)
        self.assertEqual(self.kinds(check), [("pcr-gap", "error")], log)
        self.assertIn("83.4 ms between PCRs", log[0])

    def test_pcr_gaps_in_the_drivers_own_datagrams(self):
        # The driver's own PCR datagrams after the last record: 100 ms late ones
        # are judged once the stream goes on, and only noted once it has ended.
        m = Maker().stream(pictures=20)
        last = max(v for _, v in m.pcr_at)
        own = [pcr_packet(last + 27000 * t, 0) + NULL * 6 for t in (30, 130)]
        grams = m.datagrams()
        cases = [
            ("while the stream goes on", grams[:-1] + own + grams[-1:], [("pcr-gap", "error")]),
            ("after the stream's last datagram", grams + own, [("pcr-gap-at-end", "known")]),
        ]
        for name, datagrams, expected in cases:
            with self.subTest(name):
                check, log = run(m, datagrams=datagrams)
                self.assertEqual([k for k in self.kinds(check) if k[0].startswith("pcr-gap")], expected, log)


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
    first access unit on."""

    def psi_events(self, datagrams, waited_ms=0.0):
        check = StreamCheck("NTSC", cpu_wait=lambda t0, t1: (waited_ms, "stub"), log=lambda _: None)
        for i, d in enumerate(datagrams):
            check.feed_datagram(d, i * 0.001)
        check.finish()
        return check, [(e.kind, e.severity, e.detail.split(" (")[0]) for e in check.events
                       if e.kind.startswith("psi")]

    def test_psi_interval(self):
        def stream(tables, end_ms=2100):
            """The header at 0 ms, the driver's own PCRs every 40 ms while the
            encoder starts, then an access unit every 33 ms from 600 ms on, each
            datagram with a PCR of its moment; tables(t) names the tables in
            front of the access unit at t."""
            return ([wire(0, "PAT PMT")] + [wire(t) for t in range(40, 600, 40)]
                    + [wire(t, tables(t), video=True) for t in range(600, end_ms + 1, 33)])

        def every_99(t, table="PAT PMT", until=2100, gap=(0, 0)):
            return table if (t - 600) % 99 == 0 and t < until and not gap[0] < t < gap[1] else ""

        start = ("psi-interval-at-start", "known", "600.0 ms from the PAT of the stream header to the first "
                                                   "access unit")
        start_pmt = (start[0], start[1], start[2].replace("PAT", "PMT"))
        cases = [
            # name, tables, time taken by the machine, expected events
            ("every 99 ms", lambda t: every_99(t), 0.0, [start, start_pmt]),
            ("594 ms without", lambda t: every_99(t, gap=(798, 1392)), 0.0,
             [start, start_pmt, ("psi-interval", "error", "594.0 ms between PATs"),
              ("psi-interval", "error", "594.0 ms between PMTs")]),
            ("the same while the machine took the CPU", lambda t: every_99(t, gap=(798, 1392)), 1000.0,
             [start, start_pmt, ("psi-interval", "machine", "594.0 ms between PATs"),
              ("psi-interval", "machine", "594.0 ms between PMTs")]),
            ("a PMT missing", lambda t: "PAT" + (" PMT" if t != 996 else "") if every_99(t) else "", 0.0,
             [start, start_pmt]),
            ("the PMT alone every 198 ms", lambda t: every_99(t, "PAT") + (" PMT" if (t - 600) % 198 == 0 else ""),
             0.0, [start, start_pmt]),
            ("the PMT alone every 594 ms", lambda t: every_99(t, "PAT") + (" PMT" if (t - 600) % 594 == 0 else ""),
             0.0, [start, start_pmt] + [("psi-interval", "error", "594.0 ms between PMTs")] * 2),
            ("none after 1491 ms", lambda t: every_99(t, until=1500), 0.0,
             [start, start_pmt, ("psi-interval", "error", "594.0 ms between PATs up to the stream's end"),
              ("psi-interval", "error", "594.0 ms between PMTs up to the stream's end")]),
            ("none after the header", lambda t: "", 0.0,
             [start, start_pmt, ("psi-interval", "error", "1485.0 ms from the first access unit to the next PAT up to "
                                                          "the stream's end"),
              ("psi-interval", "error", "1485.0 ms from the first access unit to the next PMT up to the stream's "
                                        "end")]),
            ("none with the first access unit", lambda t: every_99(t) if t > 600 else "", 0.0,
             [start, start_pmt]),
            ("the first 594 ms after it", lambda t: every_99(t) if t >= 1194 else "", 0.0,
             [start, start_pmt, ("psi-interval", "error", "594.0 ms from the first access unit to the next PAT"),
              ("psi-interval", "error", "594.0 ms from the first access unit to the next PMT")]),
        ]
        for name, tables, waited, expected in cases:
            with self.subTest(name):
                check, events = self.psi_events(stream(tables), waited)
                self.assertEqual(sorted(events), sorted(expected))
        check, _ = self.psi_events(stream(lambda t: every_99(t)))
        self.assertEqual(check.max_psi_interval, 99 * 27000)
        # A datagram without a PCR is timed by the last one.
        check, events = self.psi_events(stream(lambda t: every_99(t))[:-1] + [wire(2100, "PAT PMT", True, False)])
        self.assertEqual(check.max_psi_interval, 99 * 27000)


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
                sei = (bytes.fromhex("00000001060447b5003147413934" "03d4ff") + bytes([0xFC, cc[0], cc[1], 0xFD, cc[2],
                       cc[3]]) + bytes.fromhex("f88080") * 18 + b"\xff\x80")
                body = b"".join(sei if u == "SEI" else u for u in units)
                check = StreamCheck("NTSC", log=lambda _: None)
                check.caption_last = n - 1
                check.access_unit(PTS0, PTS0 - 3003, body)
                self.assertEqual([e.kind for e in check.events], ["caption-sei"] * misplaced,
                                 [e.detail for e in check.events])
                self.assertEqual((check.captions, check.au_caption), (1, cc))


if __name__ == "__main__":
    unittest.main(verbosity=2)
