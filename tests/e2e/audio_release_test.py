"""The audio release rule of the end-to-end tests fires where it must: a frame
released before the video clock passed it, or later than two pictures after."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from audio_release import RELEASE_AFTER, release_misses  # noqa: E402

PERIOD = 3003
PICTURES = 60


def stream(shift=None, audio_first=None):
    """Picture n publishes the clock n x PERIOD (its PTS one period on); audio
    frame j (PTS j x 2160) is written after the first picture whose clock passes
    its PTS + RELEASE_AFTER, or shift[j] pictures after that one; audio_first:
    the PTS of a frame written before the first picture."""
    shift = shift or {}
    after = {}
    j = 0
    while j * 2160 + RELEASE_AFTER < (PICTURES - 4) * PERIOD:
        due = (j * 2160 + RELEASE_AFTER) // PERIOD + 1
        after.setdefault(due + shift.get(j, 0), []).append(j * 2160)
        j += 1
    pes = [] if audio_first is None else [(False, audio_first)]
    for n in range(PICTURES):
        pes.append((True, n * PERIOD + PERIOD))
        pes += [(False, a) for a in after.get(n, [])]
    return pes


class Release(unittest.TestCase):
    def test_rows(self):
        rows = [
            # name, stream, early faults, late frames
            ("each frame after the picture that passed it", stream(), 0, 0),
            ("a frame held back one picture more (a wait on the DSP)", stream({30: 1}), 0, 0),
            ("a frame held back two pictures more", stream({30: 2}), 0, 1),
            # (the picture after it may have been captured, its clock published,
            # before the frame left: only the one before that shows it early)
            ("a frame written a picture before its release point", stream({30: -1}), 0, 0),
            ("a frame written two pictures before its release point", stream({30: -2}), 1, 0),
            # (the first picture's clock, 0, had not passed it, or had passed it:
            # the first picture was published before the frame left)
            ("a frame before the first access unit, early", stream(audio_first=0), 1, 0),
            ("a frame before the first access unit whose clock had passed it",
             stream(audio_first=-RELEASE_AFTER - 1), 0, 0),
        ]
        for name, pes, early, late in rows:
            with self.subTest(name):
                faults, late_ones, windows = release_misses(pes, lambda pts: pts - PERIOD, PERIOD)
                self.assertEqual((len(faults), len(late_ones)), (early, late), (faults, late_ones))
                self.assertGreater(len(windows), 40)


if __name__ == "__main__":
    unittest.main(verbosity=2)
