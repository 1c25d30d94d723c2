"""The road test's rule for the audio around a flash's burst fires where it
must: a frame missing or a step a tick beyond the stamps' rounding breaks it,
the rounding itself does not."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from burst_audio import around_burst  # noqa: E402

BURST = 100 * 2160 + 700  # the burst's first sample, inside audio frame 100


def frames(step=None, missing=(), count=120):
    """PTS of audio frames 0..count-1, 2160 apart, less the `missing` ones;
    step: {j: ticks} moves frame j and every later one on by that many."""
    out, shift = [], 0
    for j in range(count):
        shift += (step or {}).get(j, 0)
        if j not in missing:
            out.append(j * 2160 + shift)
    return out


class AroundBurst(unittest.TestCase):
    def test_rows(self):
        rows = [
            # name, frames, lost sample frames (None: whole)
            ("every frame a frame after the one before", frames(), None),
            # (a record's first sample on the last tick before a 90 kHz one)
            ("one frame's PTS a tick late: steps 2161 and 2159", frames({101: 1, 102: -1}), None),
            ("a tick early: steps 2159 and 2161", frames({101: -1, 102: 1}), None),
            ("a step of 2162", frames({101: 2}), 2 * 48000 / 90000),
            ("a step of 2158", frames({101: -2}), 0),
            ("a frame missing (the audio thread's loss)", frames(missing={101}), 1152),
            ("a packet of the FIFO lost, shown in the span's first step", frames({100: 371}), 371 * 48000 / 90000),
            ("the same loss shown a frame earlier: before the span", frames({99: 371}), None),
            ("a packet of the FIFO lost, shown in the step into the span's last frame",
             frames({104: 371}), 371 * 48000 / 90000),
            ("the same loss shown a frame later: outside the span", frames({105: 371}), None),
            ("a repeated PTS", frames({101: -2160}), 0),
            ("the audio ends two frames after the burst", frames(count=103), 0),
        ]
        for name, pts, lost in rows:
            with self.subTest(name):
                span, got = around_burst(pts, BURST)
                self.assertEqual(got, lost)
                self.assertTrue(all(BURST - 2 * 2160 <= pts[k] <= BURST + 4 * 2160 for k in span))

    def test_span(self):
        # The frames whose PTS lies from two frames before the burst's first
        # sample to four after it: frame 100 holds it.
        span, lost = around_burst(frames(), BURST)
        self.assertEqual((span, lost), (list(range(99, 105)), None))


if __name__ == "__main__":
    unittest.main(verbosity=2)
