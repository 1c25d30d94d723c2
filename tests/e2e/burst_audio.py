"""Whether the audio around a flash's burst arrived whole, judged from the PTS
of the decoded audio frames: the frames whose PTS lies from two frames before
the burst's first sample to 1 + LOSS_SHOWS_FRAMES frames after it must be
there, each a frame after the one before.

"A frame after" is the stream checker's audio step (stream_check_audio's
one_frame): 2160 to one 90 kHz tick. The reader takes a record's clock from
the FIFO's 27 MHz stamps, in which the extension's bit 0 doubles as base bit
32, so a stamp is the clock or the tick after it; where a record's first
sample lies on the last tick before a 90 kHz one, that tick moves its PTS on
by one, and the steps around it are 2161 and 2159 with nothing lost. A loss
of the reader is rounded up to whole packets of the FIFO (198 sample frames,
371 ticks), and the audio thread loses whole frames (2160 ticks): either
leaves a step far outside the tolerance.

The reader takes up a jump of the stamps (samples lost) once three stamps in
a row agree on it (LOSS_SHOWS_FRAMES): a loss before the burst shows that far
after it."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../tools"))
from stream_check_audio import AUDIO_STEP, one_frame  # noqa: E402

RATE = 48000
LOSS_SHOWS_FRAMES = 3


def around_burst(pts, expected):
    """pts: the decoded audio frames' PTS in order; expected: the PTS of the
    burst's first sample. Returns (span, lost): the indices of the frames
    around it, and None when they arrived whole, else the sample frames lost
    among them (the steps' excess over a frame, 0 for too few frames or a
    step too short)."""
    span = [k for k, p in enumerate(pts)
            if expected - 2 * AUDIO_STEP <= p <= expected + (1 + LOSS_SHOWS_FRAMES) * AUDIO_STEP]
    steps = [pts[k + 1] - pts[k] for k in span[:-1]]
    broken = [s for s in steps if not one_frame(s)]
    if len(span) >= 3 + LOSS_SHOWS_FRAMES and not broken:
        return span, None
    return span, sum(max(0, s - AUDIO_STEP) for s in steps) * RATE / 90000
