"""The stream checker's audio: one MPEG-1 Layer II frame a PES, each 1152
sample frames at 48 kHz (AUDIO_STEP) after the one before.

The PTS comes from the FIFO's 27 MHz stamps, rounded to 90 kHz: a step one
tick off is no fault (STEP_TOLERANCE). A record that completed no stamp keeps
the PTS of the one before: the reader found a whole record's samples waiting,
it was late (a missed margin of the FIFO reader, nothing lost); the step after
such repeats is as many frames long. A longer step is samples the FIFO lost,
overflowing (a missed margin of the reader, with the lost sample frames). The
reader's margin is the time the FIFO holds (machine_rule.fifo_margin_ms). A
shorter step is a fault.

Thresholds:
  STEP_TOLERANCE   ticks (90 kHz) a step may be off its length
  FIFO_MARGIN_MS   how long the FIFO holds the sample frames that fill it (ms
                   at time scale 1): the reader's margin

Reports: audio-frame, audio-pts-step, and the missed margins audio-pts-repeated
and audio-overflow."""
import machine_rule
from ts_read import PTS_MOD

AUDIO_STEP = 2160           # 1152 sample frames at 48 kHz, 90 kHz units
AUDIO_TICKS_PER_SAMPLE = 1.875
STEP_TOLERANCE = 1
FIFO_MARGIN_MS = machine_rule.fifo_margin_ms()


def one_frame(step):
    """Whether an audio PTS step (90 kHz) is one frame's, to the stamps' rounding."""
    return abs(step - AUDIO_STEP) <= STEP_TOLERANCE


class Audio:
    def __init__(self, report, margin_missed, clock):
        self.report = report
        self.margin_missed = margin_missed
        self.clock = clock
        self.audio_frames = 0
        self.audio_pts = None
        self.audio_lost_samples = 0
        self.audio_repeats = 0    # frames in a row that repeated the PTS before them

    def frame(self, pts, body):
        self.audio_frames += 1
        if len(body) < 4 or body[0] != 0xFF or body[1] & 0xE0 != 0xE0:
            self.report("audio-frame", "error", f"audio PES at {pts} does not start with a frame header")
        prev, self.audio_pts = self.audio_pts, pts
        if prev is None:
            return
        step = (pts - prev) % PTS_MOD
        if one_frame(step) and not self.audio_repeats:
            return
        time_scale = self.clock.time_scale
        if step == 0:
            self.audio_repeats += 1
            self.margin_missed("audio-pts-repeated", f"audio frame at {pts} has the previous frame's PTS",
                               FIFO_MARGIN_MS / time_scale, 0.0, self.clock.board_s_of(pts))
            return
        if self.audio_repeats and step == AUDIO_STEP * (self.audio_repeats + 1):
            self.audio_repeats = 0
            return
        self.audio_repeats = 0
        if step > AUDIO_STEP:
            lost = round((step - AUDIO_STEP) / AUDIO_TICKS_PER_SAMPLE)
            self.audio_lost_samples += lost
            self.margin_missed("audio-overflow", f"PTS step {step}: about {lost} sample frames lost",
                               FIFO_MARGIN_MS / time_scale, lost / 48 / time_scale, self.clock.board_s_of(pts))
        else:
            self.report("audio-pts-step", "error", f"audio PTS step {step}, expected {AUDIO_STEP}")
