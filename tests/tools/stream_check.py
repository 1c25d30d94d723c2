"""A streaming checker of the encoder's output, fed as the stream arrives.

Two inputs, each checked on its own and against the other:
- the records the system wrote to the streaming driver (the board's record log:
  the 10-byte header, then the transport stream block): the header's kind, seq
  and pts rules, and the transport stream the system made (continuity counters,
  video and audio PTS steps, one XML status document per access unit with the
  access unit's PTS, captions in the order they were sent);
- the datagrams the driver sent (received on loopback): their size and packets,
  the continuity counters with the driver's PCR packets in place, the PCR
  interval, the PAT and PMT interval (at most 0.5 s of the program clock, as
  TR 101 290 asks, from the stream header on), and that no access unit is
  presented before its own clock.

One module a concern, each with its rules and thresholds at its top:
  stream_check_judge     the board clock, the findings and their severities,
                         the missed margins judged by the machine rule
  stream_check_records   the record header rules
  stream_check_ts        PIDs, continuity counters, PES assembly
  stream_check_video     access units and their status documents
  stream_check_captions  the caption SEI and the captions' order
  stream_check_audio     audio frames and their PTS steps
  stream_check_wire      the datagrams: PCR and PAT/PMT intervals, PTS leads
  stream_check_match     each datagram paired with its record

Nothing is put down to a known limit: the driver keeps its own PCR timer from
the first record written to the close, so a PCR gap before the first access
unit or after the stream's last datagram is a missed margin like any other.
"""
from stream_check_audio import Audio
from stream_check_captions import Captions
from stream_check_judge import BoardClock, Event, Judge  # noqa: F401  (Event: what the checker finds)
from stream_check_match import WireMatch
from stream_check_records import RecordRules
from stream_check_ts import PesAssembly
from stream_check_video import STANDARDS, AccessUnits
from stream_check_wire import PCR_INTERVAL_MS, Wire


def _shown(part, name):
    """A figure of one of the checker's parts, as an attribute of the checker."""
    return property(lambda self: getattr(getattr(self, part), name))


class StreamCheck:
    def __init__(self, standard="NTSC", field_split=True, pcr_interval_ms=PCR_INTERVAL_MS, time_scale=1.0,
                 machine=None, net_counters=None, log=print, judge_margins=True):
        """judge_margins=False: missed margins are notes, not verdicts."""
        self.clock = BoardClock(time_scale)
        self.judge = Judge(self.clock, machine, log, judge_margins,
                           picture_ms=STANDARDS[standard].period / 90 / time_scale)
        self.report = self.judge.report
        self.margin_missed = self.judge.margin_missed
        self.settle = self.judge.settle
        self.errors = self.judge.errors
        self.count = self.judge.count
        self.board_s = self.clock.board_s
        self.board_s_of = self.clock.board_s_of
        self.wall_of = self.clock.wall_of
        report, missed = self.report, self.margin_missed
        std = STANDARDS[standard]
        self.match = WireMatch(report, net_counters or (lambda: ""))
        self.wire = Wire(report, missed, self.clock, pcr_interval_ms, self.match.datagram)
        self.caption_track = Captions(report, missed, std.period, time_scale)
        self.audio = Audio(report, missed, self.clock)
        self.video = AccessUnits(report, missed, self.clock, std, field_split, self.caption_track,
                                 self.wire.judge_late_pcrs)
        self.pes = PesAssembly(report, self.video.access_unit, self.audio.frame, self.video.status_document)
        self.record_rules = RecordRules(report, self.clock, self.match.record, self.pes.packet)

    events = _shown("judge", "events")
    records = _shown("record_rules", "records")
    access_units = _shown("video", "access_units")
    lost_access_units = _shown("video", "lost_access_units")
    status_docs = _shown("video", "status_docs")
    max_au_wall_gap = _shown("video", "max_au_wall_gap")
    captions = _shown("caption_track", "captions")
    caption_last = _shown("caption_track", "caption_last")
    captions_lost = _shown("caption_track", "captions_lost")
    audio_frames = _shown("audio", "audio_frames")
    audio_lost_samples = _shown("audio", "audio_lost_samples")
    datagrams = _shown("wire", "datagrams")
    pcrs = _shown("wire", "pcrs")
    max_pcr_gap = _shown("wire", "max_pcr_gap")
    max_psi_interval = _shown("wire", "max_psi_interval")
    matched = _shown("match", "matched")
    pcr_datagrams = _shown("match", "pcr_datagrams")

    def feed_record(self, rec, wall):
        self.clock.wall = wall
        self.record_rules.feed(rec)

    def feed_datagram(self, d, wall):
        self.clock.wall = wall
        self.wire.feed(d)

    def receiver_dropped(self, count):
        """The receiving socket lost datagrams (the checker fell behind): the wire
        checks restart from the next datagram."""
        self.wire.receiver_dropped(count)

    def finish(self):
        """Checks that need the whole run: every record reached the wire."""
        self.video.finish()
        self.pes.finish()
        self.wire.finish()
        self.match.finish()
        self.judge.settle(self.clock.wall, all_of_them=True)
