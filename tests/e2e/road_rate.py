"""The video bit rate that `-b` asks for, as a receiver measures it: the bytes
of the access units in the sent stream over the span of their timestamps, for
ten seconds of video from the first second on (past the start, whose first
pictures the rate control cannot know yet). The board's detail pattern gives
the encoder's rate control pictures that need the bits; the colour bars need
almost none."""
import unittest

import harness
import road_util as ru

VIDEO_PID = 0x100
SKIP = 90000          # video before the measured span, 90 kHz
SPAN = 10 * 90000     # the measured span of video
TOLERANCE = 0.15      # of the rate asked for, either way


def video_rate(ts, skip=SKIP, span=SPAN):
    """The video rate (bit/s) of a sent stream: the bytes of the access units
    whose PTS lies in [start, start + span), over the span, where start is
    `skip` after the first PTS (90 kHz). None when the stream ends before
    start + span."""
    pts = ru.pes_pts(ts, VIDEO_PID)
    aus = ru.pes_payloads(ts, VIDEO_PID)
    assert len(pts) == len(aus), (len(pts), len(aus))
    if not pts or pts[-1] - pts[0] < skip + span:
        return None
    start = pts[0] + skip
    return sum(len(au) for p, au in zip(pts, aus) if start <= p < start + span) * 8 * 90000 / span


def rate_fault(measured, wanted):
    """Why the measured rate is not the rate asked for, or None within TOLERANCE."""
    if measured is None:
        return "less video than the measured span"
    if abs(measured - wanted) > TOLERANCE * wanted:
        return f"video at {measured:.0f} bit/s, asked for {wanted} (+-{TOLERANCE:.0%})"
    return None


class RateJudgement(unittest.TestCase):
    """The judgement on made-up streams: its edges and what it must catch."""

    def test_edges(self):
        cases = [  # measured, wanted, within
            (1000000, 1000000, True),
            (850000, 1000000, True),
            (849999, 1000000, False),
            (1150000, 1000000, True),
            (1150001, 1000000, False),
            (27000, 4000000, False),  # the colour bars: a rate control that has no work to do
            (None, 1000000, False),
        ]
        for measured, wanted, within in cases:
            with self.subTest(measured=measured, wanted=wanted):
                self.assertEqual(rate_fault(measured, wanted) is None, within, rate_fault(measured, wanted))

    def test_rate_counts_access_units_within_the_span(self):
        # Access units 3003 apart, of 1000 bytes from the 30th on, 500 before it:
        # 300 of 1000 bytes within the 10 s from the 30th on (PTS 90090; the
        # 330th, PTS 990990, is beyond them).
        def pes(pts, body):
            b = bytes([0x21 | (pts >> 29) & 0x0E, pts >> 22 & 0xFF, (pts >> 14 & 0xFE) | 1, pts >> 7 & 0xFF,
                       (pts << 1 & 0xFE) | 1])
            return b"\0\0\1\xe0\0\0\x80\x80\x05" + b + body

        def packets(payload):
            out = b""
            for k in range(0, len(payload), 184):
                chunk = payload[k:k + 184]
                head = bytes([0x47, (0x40 if k == 0 else 0) | 0x01, 0x00, 0x10])
                if len(chunk) < 184:  # stuffing in an adaptation field
                    stuff = 184 - len(chunk) - 1
                    head = bytes([0x47, head[1], 0x00, 0x30, stuff]) + (b"\0" + b"\xff" * (stuff - 1) if stuff else b"")
                out += head + chunk
            return out
        ts = b"".join(packets(pes(3003 * n, b"\xAB" * (500 if n < 30 else 1000))) for n in range(332))
        self.assertEqual(video_rate(ts, skip=30 * 3003), 300 * 1000 * 8 / 10)
        self.assertEqual(video_rate(ts, skip=29 * 3003), (500 + 299 * 1000) * 8 / 10)
        # The stream must reach the span's end: its last PTS is 331 x 3003.
        self.assertIsNotNone(video_rate(ts, skip=331 * 3003 - SPAN))
        self.assertIsNone(video_rate(ts, skip=331 * 3003 - SPAN + 1))


class VideoRate(unittest.TestCase):
    def measured_rate(self, pattern, bit_rate):
        """Runs the encoder on the pattern at bit_rate until the stream holds
        the measured span and a second more; the rate of the stream."""
        # Twice real time: the detail keeps the encoder busier than other road tests.
        board = ru.streaming_board(conf=f"pattern = {pattern}\n", cfg="bob_alg_en 0\n",
                                   time_scale=max(1, ru.TIME_SCALE // 2))
        self.addCleanup(board.cleanup)
        pictures = (SKIP + SPAN) // 3003 + 30

        def actions(p):
            console = ru.Console(board)
            ru.wait_for_access_units(board, pictures, process=p)
            console.send("encoder quit")
            console.close()
        r = ru.run_with(board, ["-v", "clip.264", "-b", str(bit_rate)], actions)
        self.assertEqual(r.status, 0, r.stdout[-2000:] + r.stderr[-2000:])
        rate = video_rate(board.read(ru.CAPTURE))
        print(f"\n{self._testMethodName}: pattern {pattern}, -b {bit_rate}: video at {rate:.0f} bit/s")
        return rate

    def test_detail_comes_at_the_rate_asked_for(self):
        for bit_rate in (1000000, 4000000):
            with self.subTest(bit_rate=bit_rate):
                rate = self.measured_rate("detail", bit_rate)
                self.assertIsNone(rate_fault(rate, bit_rate))

    def test_colour_bars_stay_far_below_it(self):
        # The bars are so easy to code that no rate is reached: the judgement
        # must tell this stream from one at the rate asked for.
        rate = self.measured_rate("bars", 4000000)
        self.assertLess(rate, 200000)
        self.assertIsNotNone(rate_fault(rate, 4000000))


if __name__ == "__main__":
    harness.main()
