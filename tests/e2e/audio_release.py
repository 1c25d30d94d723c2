"""When the audio thread releases an encoded audio frame to the multiplexer,
judged from the stream: once the video clock (the stamp of the last picture
captured) has passed the frame's PTS by more than RELEASE_AFTER, and promptly.

The audio thread looks once per audio frame it encodes, and between two looks
it may wait for one picture's encode on the DSP, which the video thread holds;
the video clock moves a picture at a time. So at a release the clock has passed
the frame's PTS + RELEASE_AFTER by at most two pictures (LATE_AFTER_PICTURES):
one for the look a frame apart, one for the wait on the DSP. The stream shows
the clock of the video PES around each audio PES: the next one's clock was
already published when the frame left (early: always a fault), the one before
it trails the clock at the release (late: a missed margin of the audio thread,
judged by the machine rule). A frame before the first video PES has no clock
before it: it is judged early or not by the first one's, as any other."""

RELEASE_AFTER = 64000
LATE_AFTER_PICTURES = 2


def release_misses(pes, clock_of, period):
    """pes: (is_video, PTS) in stream order; clock_of(video PTS) the clock its
    picture published (90 kHz); period: one picture (90 kHz).
    Returns (faults, late, windows): audio frames released before their time;
    (video PTS, audio PTS, ticks late) of those released later than the rule
    allows, with the video PES that shows it; and every frame's lateness behind
    the clock of the last video PES before it."""
    faults, late, windows = [], [], []
    last = None      # (video PTS, its clock)
    pending = []     # audio PTS written since the last video PES
    for is_video, pts in pes:
        if is_video:
            clock = clock_of(pts)
            for a in pending:
                if clock <= a + RELEASE_AFTER:
                    faults.append(f"audio PTS {a} left before the video clock passed it by {RELEASE_AFTER} "
                                  f"(the next picture's clock is {clock})")
            pending = []
            last = (pts, clock)
            continue
        pending.append(pts)
        if last is None:
            continue
        window = last[1] - (pts + RELEASE_AFTER)
        windows.append(window)
        if window > LATE_AFTER_PICTURES * period:
            late.append((last[0], pts, window))
    return faults, late, windows
