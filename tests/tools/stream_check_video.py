"""The stream checker's access units and their status documents.

Access units come one picture period apart, or, with the field split, two a
picture: field 0, then field 1 `first_field` later. A longer step by whole
pictures is pictures the capture missed (a missed margin of the capture and
the video thread: one picture period); any other step is a fault. Each access
unit's DTS is the PTS of the one before. Each is followed by one XML status
document, whose PES and "PTS" carry the access unit's PTS and whose "CC608"
items the caption of its SEI.

Thresholds:
  MISSED_PICTURE_MARGIN  pictures the capture and the video thread may fall
                         behind before a picture is missed

Reports: video-dts, video-pts-step, status-missing, status-extra, status-pts,
status-xml, status-cc, and the missed margin missed-picture."""
import xml.etree.ElementTree as ElementTree
from dataclasses import dataclass

from ts_read import PTS_MOD

MISSED_PICTURE_MARGIN = 1


@dataclass
class Standard:
    period: int         # picture period, 90 kHz
    first_field: int    # field 0 to field 1 of one picture, 90 kHz


STANDARDS = {"NTSC": Standard(3003, 1502), "PAL": Standard(3600, 1800)}


class AccessUnits:
    """The video access units of the records. first_access_unit() is called
    once the first one is read, captions (stream_check_captions.Captions) reads
    each one's caption SEI."""

    def __init__(self, report, margin_missed, clock, std, field_split, captions, first_access_unit):
        self.report = report
        self.margin_missed = margin_missed
        self.clock = clock
        self.std = std
        self.field_split = field_split
        self.captions = captions
        self.first_access_unit = first_access_unit
        self.access_units = 0
        self.lost_access_units = 0
        self.field_phase = 0      # 0: the next access unit is a picture's first field
        self.au_wall = None       # wall-clock time of the previous access unit
        self.max_au_wall_gap = 0.0
        self.await_status = None  # PTS of the access unit whose status document is due
        self.status_docs = 0

    def access_unit(self, pts, dts, body):
        clock = self.clock
        if self.await_status is not None:
            self.report("status-missing", "error", f"access unit {self.await_status} has no status document")
        wall_gap = 0.0 if self.au_wall is None else clock.wall - self.au_wall
        self.max_au_wall_gap = max(self.max_au_wall_gap, wall_gap)
        self.au_wall = clock.wall
        first = clock.first_pts is None
        prev = None if first else clock.last_video_pts
        clock.access_unit(pts)
        if first:
            self.first_access_unit()
        self.access_units += 1
        if prev is not None:
            if dts != prev:
                self.report("video-dts", "error", f"DTS {dts}, the previous access unit's PTS is {prev}")
            self.video_step((pts - prev) % PTS_MOD)
        self.await_status = pts
        self.captions.access_unit(body, wall_gap)

    def video_step(self, step):
        std = self.std
        if not self.field_split:
            if step % std.period == 0 and step > 0:
                self.missed_pictures(step // std.period - 1, step)
            else:
                self.report("video-pts-step", "error", f"step {step}, expected {std.period}")
            return
        second_field = std.period - std.first_field
        if self.field_phase == 0:  # this access unit is the picture's second field
            self.field_phase = 1
            if step != std.first_field:
                self.report("video-pts-step", "error", f"field step {step}, expected {std.first_field}")
            return
        self.field_phase = 0
        if step >= second_field and (step - second_field) % std.period == 0:
            self.missed_pictures((step - second_field) // std.period, step)
        else:
            self.report("video-pts-step", "error", f"step {step} to the next picture, expected {second_field}")

    def missed_pictures(self, k, step):
        if k == 0:
            return
        lost = k * (2 if self.field_split else 1)
        self.lost_access_units += lost
        picture_ms = self.std.period / 90 / self.clock.time_scale
        self.margin_missed("missed-picture", f"{k} picture(s) missed (PTS step {step}, {lost} access units)",
                           MISSED_PICTURE_MARGIN * picture_ms, k * picture_ms)

    def status_document(self, pts, body):
        self.status_docs += 1
        if self.await_status is None:
            self.report("status-extra", "error", f"status document (PTS {pts}) without its access unit")
            return
        if pts != self.await_status:
            self.report("status-pts", "error", f"status document PTS {pts}, access unit {self.await_status}")
        self.await_status = None
        try:
            root = ElementTree.fromstring(body)
        except ElementTree.ParseError as e:
            self.report("status-xml", "error", f"status document of {pts} does not parse: {e}")
            return
        items = {el.get("Name"): el.get("Value") for el in root}
        if items.get("PTS") != str(pts):
            self.report("status-pts", "error", f"status document says PTS {items.get('PTS')}, its PES {pts}")
        cc = self.captions.au_caption
        want = None if cc is None else (f"0x{cc[0] & 0x7F:02x}{cc[1] & 0x7F:02x}",
                                         f"0x{cc[2] & 0x7F:02x}{cc[3] & 0x7F:02x}")
        got = (items.get("CC608 Field1"), items.get("CC608 Field2"))
        if cc is None and got != (None, None) and self.access_units > 1:
            self.report("status-cc", "error", f"status document of {pts} reports captions {got} the access "
                                              "unit does not carry")
        if cc is not None and got != want:
            self.report("status-cc", "error", f"status document of {pts}: captions {got}, the SEI carries {want}")

    def finish(self):
        if self.await_status is not None:
            self.report("status-missing", "error", f"access unit {self.await_status} has no status document")
