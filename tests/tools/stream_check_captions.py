"""The stream checker's captions: the caption SEI of an access unit, where it
stands and what it carries, and the captions in the order they were sent.

The encoder carries a caption in an SEI (ATSC A/53 user data, "GA94", one
608 pair per field) behind the access unit delimiter and the parameter sets
that follow it. The caption sender numbers its captions (caption_sender.py):
a caption never sent, one out of order or one skipped is a fault, except where
the ring of waiting captions overflowed: a full ring is emptied, so a seventh
caption goes with the six it holds (a missed margin of the caption receiver
and the video thread).

Thresholds:
  CAPTION_RING_SLOTS  captions the ring holds (its margin: that many pictures).

Reports: caption-sei, caption-bytes, caption-order, caption-lost, and the
missed margin caption-ring-overflow."""
import re

import machine_rule
from caption_sender import caption_number

CAPTION_RING_SLOTS = machine_rule.CAPTION_RING_SLOTS

# The caption SEI NAL unit up to its first triple: NAL header, SEI type 4
# (registered user data) and size, the country and provider codes, "GA94",
# user data type 3, the flags and count of its 20 triples, em_data.
CAPTION_SEI_NAL = bytes.fromhex("06" "04" "47" "b5" "0031" "47413934" "03" "d4" "ff")
# The same as it stands in an access unit, behind its start code.
CAPTION_SEI_HEAD = b"\0\0\0\1" + CAPTION_SEI_NAL
# A start code with its leading zero bytes, and the NAL unit header behind it.
START_CODE = re.compile(rb"\x00{2,}\x01(.)", re.S)
NAL_SPS, NAL_PPS, NAL_AUD = 7, 8, 9


def next_start_code(body, pos):
    """Where the next start code, with its leading zero bytes, begins (the end when none)."""
    i = body.find(b"\x00\x00\x01", pos)
    if i < 0:
        return len(body)
    while i > pos and body[i - 1] == 0:
        i -= 1
    return i


def caption_sei_place(au):
    """Where a caption SEI belongs in an access unit that carries none: behind
    a leading access unit delimiter and the SPS and PPS that follow it (AUD,
    SPS, PPS, SEI, slices), else at its front."""
    at = 0
    m = START_CODE.match(au, at)
    if m and m.group(1)[0] & 0x1F == NAL_AUD:
        at = next_start_code(au, m.end())
        m = START_CODE.match(au, at)
    while m and m.group(1)[0] & 0x1F in (NAL_SPS, NAL_PPS):
        at = next_start_code(au, m.end())
        m = START_CODE.match(au, at)
    return at


def caption_sei_at(body):
    """(where the caption SEI starts, where it belongs), or None when the access
    unit carries none."""
    at = body.find(CAPTION_SEI_HEAD)
    if at < 0:
        return None
    end = next_start_code(body, at + len(CAPTION_SEI_HEAD))
    return at, caption_sei_place(body[:at] + body[end:])


class Captions:
    """The captions of the access units, in the order they came."""

    def __init__(self, report, margin_missed, period, time_scale):
        self.report = report
        self.margin_missed = margin_missed
        self.period = period      # picture period, 90 kHz
        self.time_scale = time_scale
        self.captions = 0
        self.caption_last = 0
        self.captions_lost = 0
        self.au_caption = None    # caption bytes of the access unit awaiting its document
        self.au_gap_since_caption = 0.0  # longest wall-clock gap between access units since the last caption

    def access_unit(self, body, wall_gap):
        """An access unit, wall_gap (s, wall clock) after the one before."""
        self.au_gap_since_caption = max(self.au_gap_since_caption, wall_gap)
        self.au_caption = None
        sei = caption_sei_at(body)
        if sei is None:
            return
        at, place = sei
        if at < place or body[place:at].strip(b"\0"):
            self.report("caption-sei", "error", f"caption SEI at byte {at} of the access unit, it belongs at "
                                                f"byte {place} (behind the delimiter and parameter sets)")
        t = body[at + len(CAPTION_SEI_HEAD):at + len(CAPTION_SEI_HEAD) + 6]
        if len(t) < 6 or t[0] != 0xFC or t[3] != 0xFD:
            self.report("caption-sei", "error", f"caption triples {t.hex()}")
        else:
            self.caption(bytes([t[1], t[2], t[4], t[5]]))

    def caption(self, cc):
        self.au_caption = cc
        n = caption_number(cc)
        if n is None:
            self.report("caption-bytes", "error", f"caption bytes {cc.hex()} were never sent")
            return
        self.captions += 1
        gap = n - self.caption_last - 1
        if gap < 0:
            self.report("caption-order", "error", f"caption {n} after caption {self.caption_last}")
            return
        self.caption_last = n
        au_gap, self.au_gap_since_caption = self.au_gap_since_caption, 0.0
        if gap == 0:
            return
        self.captions_lost += gap
        # The ring of waiting captions holds six; a seventh empties it and is lost with them.
        if gap % (CAPTION_RING_SLOTS + 1) == 0:
            picture_ms = self.period / 90 / self.time_scale
            self.margin_missed("caption-ring-overflow",
                               f"captions {n - gap} to {n - 1} lost with a full ring (the access units "
                               f"came up to {au_gap * 1000:.0f} ms apart meanwhile)",
                               CAPTION_RING_SLOTS * picture_ms, gap * picture_ms)
        else:
            self.report("caption-lost", "error", f"captions {n - gap} to {n - 1} lost")
