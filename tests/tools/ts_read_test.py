"""The transport-stream reader of the test tools, byte by byte: the fields it
reads, and the short or damaged packets on which it gives None instead."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ts_read as ts  # noqa: E402

# The encoder's PAT (transport_stream_id 1, program 1 with its PMT on 0xFFF).
PAT = bytes.fromhex("474000100000B00D0001C100000001EFFF3690E23D") + b"\xff" * 167
# A PCR packet on PID 0x100: base 0x123456789, extension 0x123, discontinuity set.
PCR_PACKET = bytes.fromhex("47010020" "07" "90" "91a2b3c4ff23") + b"\xff" * 176
# A video PES head on PID 0x100 with PTS 0x1ABCDEF12 and DTS 3003 before it,
# after an adaptation field of 2 bytes; then the elementary stream.
PES_PACKET = (bytes.fromhex("474100" "35" "01" "00" "000001e00000" "80c00a" "3daf37de25" "1daf37c6af")
              + bytes(range(160)))
ES_AFTER = bytes(range(160))


def packet(pid, cc, payload, start=False):
    """A packet of 184 payload bytes (padded with 0xff) on pid."""
    return bytes([0x47, (0x40 if start else 0) | pid >> 8, pid & 0xFF, 0x10 | cc]) + payload.ljust(184, b"\xff")


class Fields(unittest.TestCase):
    def test_header_fields(self):
        cases = [
            # name, packet, (pid, unit start, payload, cc, payload bytes)
            ("PAT", PAT, (0, True, True, 0, PAT[4:])),
            ("PCR only", PCR_PACKET, (0x100, False, False, 0, b"")),
            ("PES start behind an adaptation field", PES_PACKET, (0x100, True, True, 5, PES_PACKET[6:])),
            ("null", bytes([0x47, 0x1F, 0xFF, 0x1F]) + bytes(184), (ts.NULL_PID, False, True, 15, bytes(184))),
        ]
        for name, p, want in cases:
            with self.subTest(name):
                self.assertEqual((ts.pid_of(p), ts.unit_start(p), ts.has_payload(p), ts.cc_of(p), ts.payload_of(p)),
                                 want)

    def test_pcr(self):
        no_flag = bytearray(PCR_PACKET)
        no_flag[5] = 0x80  # discontinuity, but no PCR flag
        short = bytearray(PCR_PACKET)
        short[4] = 6       # an adaptation field too short for a PCR
        clean = bytearray(PCR_PACKET)
        clean[5] = 0x10
        cases = [
            ("PCR with discontinuity", PCR_PACKET, (0x123456789 * 300 + 0x123, True)),
            ("PCR", bytes(clean), (0x123456789 * 300 + 0x123, False)),
            ("no PCR flag", bytes(no_flag), None),
            ("field too short", bytes(short), None),
            ("no adaptation field", PAT, None),
        ]
        for name, p, want in cases:
            with self.subTest(name):
                self.assertEqual(ts.pcr_of(p), want)

    def test_timestamps(self):
        cases = [
            ("one second", "2100 05bf 21", 90000),
            ("top bits", "3daf37de25", 0x1ABCDEF12),
            ("markers are not value", "2000 04bf 20", 90000),
            ("largest", "2fff ffff ff", (1 << 33) - 1),
        ]
        for name, hex_field, want in cases:
            with self.subTest(name):
                self.assertEqual(ts.pts_of(bytes.fromhex(hex_field)), want)
        self.assertEqual([ts.signed_mod(v, 100) for v in (49, 50, -1, 101, 149)], [49, -50, -1, 1, 49])

    def test_pes_header(self):
        pes = ts.pes_start(PES_PACKET)
        self.assertEqual((pes.stream_id, pes.length, pes.header_length, pes.pts, pes.dts, pes.body),
                         (0xE0, 0, 10, 0x1ABCDEF12, 0x1ABCDEF12 - 3003, ES_AFTER))
        self.assertIsNone(pes.body_length)
        audio = ts.pes_header(bytes.fromhex("000001c0000c808005" "2100 05bf 21") + b"\xff\xfd\xa4\x00")
        self.assertEqual((audio.pts, audio.dts, audio.body_length, audio.body), (90000, None, 4, b"\xff\xfd\xa4\x00"))
        no_pts = ts.pes_header(bytes.fromhex("000001bd0008" "8000 00") + b"abc")
        self.assertEqual((no_pts.pts, no_pts.dts, no_pts.body), (None, None, b"abc"))
        for name, payload in (("no start code", bytes.fromhex("000002e00000 80c00a") + bytes(10)),
                              ("header past the end", bytes.fromhex("000001e00000 80c00a") + bytes(9)),
                              ("shorter than a header", bytes.fromhex("000001e000"))):
            with self.subTest(name):
                self.assertIsNone(ts.pes_header(payload))
        continuation = bytearray(PES_PACKET)
        continuation[1] &= ~0x40
        self.assertIsNone(ts.pes_start(bytes(continuation)))

    def test_pes_across_packets_and_pids(self):
        head = bytes.fromhex("000001e00000 80800a") + bytes.fromhex("2100 05bf 21") + bytes(5)
        audio = bytes.fromhex("000001c0000c 808005") + bytes.fromhex("2100 0b7e 41") + b"mp2!"
        data = b"".join([
            packet(0x100, 0, b"before any start"),          # skipped: no PES begun
            packet(0x100, 1, head + b"first", start=True),
            packet(0x200, 0, audio, start=True),
            packet(0x100, 2, b"rest"),
            packet(0x100, 3, bytes.fromhex("000001e00000 8000 00") + b"second", start=True),  # no PTS
            b"\x47\x01\x00",                                 # a partial packet at the end
        ])
        self.assertEqual([o for o, _ in ts.packets(data)], [0, 188, 376, 564, 752])
        self.assertEqual(ts.pes_pts_of(data, {0x100, 0x200}), [(0x100, 90000), (0x200, 180000)])
        self.assertEqual(ts.pes_pts(data, 0x100), [90000])
        first, second = ts.pes_payloads(data, 0x100)
        self.assertEqual(first, (b"first".ljust(184 - len(head), b"\xff")) + b"rest".ljust(184, b"\xff"))
        self.assertTrue(second.startswith(b"second\xff"))
        self.assertEqual(ts.pes_payloads(data, 0x200), [b"mp2!".ljust(184 - 14, b"\xff")])


class Sections(unittest.TestCase):
    def test_sections(self):
        pointer = bytearray(PAT)
        pointer[4:5] = b"\x02\xaa\xbb"  # two bytes of a previous section ahead
        del pointer[188:]
        damaged = bytearray(PAT)
        damaged[15] ^= 0x01            # the PMT PID
        too_long = bytearray(PAT)
        too_long[6] = 0xB1             # section length 269: past the packet
        cases = [
            ("PAT", PAT, (0x00, PAT[5:21], True)),
            ("behind a pointer field", bytes(pointer), (0x00, PAT[5:21], True)),
            ("a CRC that does not hold", bytes(damaged), (0x00, bytes(damaged[5:21]), False)),
        ]
        for name, p, want in cases:
            with self.subTest(name):
                s = ts.section_start(p)
                self.assertEqual((s.table_id, s.data, s.crc_ok), want)
        not_start = bytearray(PAT)
        not_start[1] &= ~0x40
        for name, p in (("no unit start", not_start), ("past the packet", too_long)):
            with self.subTest(name):
                self.assertIsNone(ts.section_start(bytes(p)))
        self.assertEqual(ts.crc32_mpeg(PAT[5:17]), 0x3690E23D)


if __name__ == "__main__":
    unittest.main(verbosity=2)
