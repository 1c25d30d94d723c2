"""The video road end to end: capture, stamps, field split, H.264 on the
simulated DSP, captions, transport stream and records to the streaming driver,
judged by an independent decoder and by the stream's own timestamps."""
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import audio_release
import harness
import road_util as ru
from caption_sender import Queue as CaptionQueue
from stream_check import StreamCheck
from stream_check_captions import CAPTION_SEI_NAL
from ts_read import packets, pcr_of, pid_of, unit_start

VIDEO_PID = 0x100
STATUS_PID = 0x264
AUDIO_PID = 0x200
BLOCK = 1316
PSI_PIDS = (0x0000, 0x0FFF)
PSI_MAX_INTERVAL = 27000000 // 2  # a receiver waits at most 0.5 s for the PAT and the PMT


def psi_check(ts, standard="NTSC"):
    """The PAT and PMT intervals of a sent stream (the driver's datagrams, its
    PCRs in them) as the stream checker judges them: (the checker, its PSI events)."""
    check = StreamCheck(standard, log=lambda _: None, judge_margins=not ru.MARGINS_NOTED)
    for i in range(0, len(ts) - BLOCK + 1, BLOCK):
        check.feed_datagram(ts[i:i + BLOCK], 0.0)
    check.finish()
    return check, [e for e in check.events if e.kind.startswith("psi")]


def psi_arrival_intervals(ts):
    """The largest interval between two PATs and between two PMTs of a sent
    stream (the driver's datagrams), from the first datagram (the stream
    header) on, by when they left the driver, in 27 MHz ticks: {PID: ticks}.
    The driver stamps a datagram with a PCR when it carries one; one without
    left between the PCRs around it, so an interval is taken at its longest,
    from the last PCR at or before the first table to the first PCR at or after
    the second (tables after the last PCR have no end to measure by)."""
    stamps, tables = [], []
    for i in range(0, len(ts) - BLOCK + 1, BLOCK):
        d = ts[i:i + BLOCK]
        stamps.append(next((v[0] for _, p in packets(d) if (v := pcr_of(p)) is not None), None))
        tables.append({pid_of(p) for _, p in packets(d) if unit_start(p)} & set(PSI_PIDS))
    before, after = [None] * len(stamps), [None] * len(stamps)
    for i, stamp in enumerate(stamps):
        before[i] = stamp if stamp is not None else (before[i - 1] if i else None)
    for i in reversed(range(len(stamps))):
        after[i] = stamps[i] if stamps[i] is not None else (after[i + 1] if i + 1 < len(stamps) else None)
    largest = {}
    for pid in PSI_PIDS:
        at = [i for i, t in enumerate(tables) if pid in t]
        largest[pid] = max((after[b] - before[a] for a, b in zip(at, at[1:]) if after[b] is not None), default=None)
    return largest


def h264parse_drops(path):
    """What GStreamer's h264parse drops as broken or invalid NAL units reading
    the transport stream at path (tsdemux ! h264parse), and its exit status."""
    env = dict(os.environ, GST_DEBUG="h264parse:2", GST_DEBUG_NO_COLOR="1")
    r = subprocess.run(["gst-launch-1.0", "-q", "filesrc", f"location={path}", "!", "tsdemux", "!", "h264parse",
                        "!", "fakesink"], capture_output=True, text=True, timeout=120, env=env)
    return r.returncode, [line for line in r.stderr.splitlines() if "will be dropped" in line or "broken" in line]


class VideoRoad(unittest.TestCase):
    def check_picture_steps(self, steps, period):
        """Steps between pictures: one picture period. The roads without audio
        run on a stepped board clock, which stands still while the capture waits
        for the encoder: however late the machine runs the encoder, no picture
        is missed."""
        self.assertEqual(set(steps), {period})

    def check_field_steps(self, video, field0, period):
        """Field 0 to field 1 of one picture, then on to the next picture's field 0."""
        self.assertEqual(len(video) % 2, 0)
        steps = ru.steps(video)
        self.assertEqual(set(steps[0::2]), {period - field0})
        self.check_picture_steps([st + period - field0 for st in steps[1::2]], period)

    def stream(self, args, cfg, standard, actions, conf=""):
        # Two encodes per picture with the field split: the board runs slower.
        time_scale = max(1, ru.TIME_SCALE // 2) if "bob_alg_en 1" in cfg else ru.TIME_SCALE
        # The capture is the board clock's only consumer when there is no audio:
        # a stepped clock then waits for it.
        conf = ("" if "-a" in args else "clock = stepped\n") + conf
        self.board = ru.streaming_board(conf=conf, cfg=cfg, standard=standard, time_scale=time_scale)
        self.addCleanup(self.board.cleanup)
        r = ru.run_with(self.board, args, actions)
        self.assertNotIn("Error", r.stderr)
        self.assertEqual(r.status, 0, r.stdout[-2000:] + r.stderr[-2000:])
        self.assertTrue(harness.ended_with_final_sequence(r.stdout), r.stdout[-500:])
        ts = self.board.read(ru.CAPTURE)
        video = ru.pes_pts(ts, VIDEO_PID)
        status = ru.pes_pts(ts, STATUS_PID)
        self.assertGreater(len(video), 20)
        # One XML status document per access unit, with the access unit's PTS.
        self.assertEqual(status, video)
        return r, video

    def check_picture(self, width, height):
        path = self.board.path(ru.CAPTURE)
        v = [s for s in ru.ffprobe_streams(path) if s.get("codec_type") == "video"]
        self.assertEqual(len(v), 1)
        self.assertEqual((v[0]["codec_name"], v[0]["width"], v[0]["height"]), ("h264", width, height))
        self.assertEqual(ru.decode_errors(path), [])

    def quit_after(self, access_units, before_quit=None):
        def actions(p):
            console = ru.Console(self.board)
            ru.wait_for_access_units(self.board, access_units)
            if before_quit:
                before_quit(console, p)
            console.send("encoder quit")
            console.close()
        return actions

    def dumped(self, name):
        try:
            return os.path.getsize(self.board.path(name))
        except FileNotFoundError:
            return 0

    def wait_for_dump(self, name, size):
        """Waits until the level 3000 dump has reached its size (the quit must
        not come first, however slowly the machine lets the encoder run)."""
        ru.wait_until(lambda: self.dumped(name) >= size, f"{size} bytes in {name}")

    def test_ntsc_frames_console_commands(self):
        # The stream also reaches its destination on loopback.
        rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(rx.close)
        rx.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        rx.bind(("127.0.0.1", 0))  # a free port: other streams on this machine keep theirs
        port = rx.getsockname()[1]

        def commands(console, p):
            console.send("encoder debug 1")
            # Once the console has answered, ten access units more bring a frame count.
            ru.wait_until(lambda: "global_debug == 1\n" in p.printed(), "the console's answer to debug 1")
            at_level_1 = ru.access_units(self.board)
            ru.wait_for_access_units(self.board, at_level_1 + 10)
            console.send("encoder bogus")
            console.send("encoder debug 3000")
            self.wait_for_dump("tmp/video_raw_data", 13 * 345600)
        r, video = self.stream(["-v", "clip.264"], f"bob_alg_en 0\nmulticast_port {port}\n", "NTSC",
                               self.quit_after(40, commands))
        rx.setblocking(False)
        datagrams = []
        try:
            while True:
                datagrams.append(rx.recv(2048))
        except BlockingIOError:
            pass
        self.assertGreater(len(datagrams), 10)
        self.assertEqual({(len(d), d[0]) for d in datagrams}, {(1316, 0x47)})
        self.check_picture_steps(ru.steps(video), 3003)
        # The first 16 pictures after streaming starts are never encoded.
        self.assertGreaterEqual(video[0], ru.CLOCK_START // 300 + 17 * 3003 + 3003)
        for line in ("CMD>> encoder debug 1\n", "global_debug == 1\n", "CMD>> encoder bogus\n",
                     "Illegal Command!!!\n", "CMD>> encoder quit\n"):
            self.assertIn(line, r.stdout)
        self.assertRegex(r.stdout, r"\nframeCnt=\d+0\n")
        # Level 3000: luma and chroma of each picture (345600 bytes each) until
        # the 4 MiB cap is passed, by the thirteenth half.
        self.assertEqual(len(self.board.read("tmp/video_raw_data")), 13 * 345600)
        self.assertIn("Capturing Done!!!\n", r.stdout)
        self.check_picture(704, 480)

    def test_ntsc_field_split_with_captions(self):
        # One caption waits before the encoder starts, for its first access
        # unit, an IDR picture with its parameter sets (as a receiver that joins
        # there sees it); three more follow while it streams.
        CaptionQueue().send_caption([0x94, 0x20, 0x80, 0x80], 1)

        def captions(console, p):
            for seq in range(2, 5):
                CaptionQueue().send_caption([0x94, 0x2C, 0x80, 0x80], seq)
                time.sleep(0.2)
            # All in the stream before the quit, however late the road runs.
            ru.wait_until(lambda: sum(CAPTION_SEI_NAL in au
                                      for au in ru.pes_payloads(self.board.read(ru.CAPTURE), VIDEO_PID)) >= 4,
                          "four captioned access units", pause=0.2)
        r, video = self.stream(["-v", "clip.264"], "bob_alg_en 1\n", "NTSC", self.quit_after(40, captions))
        self.check_field_steps(video, 1501, 3003)  # fields 1501 and 1502 apart
        self.check_picture(704, 480)
        self.assertEqual(ru.caption_frames(self.board.path(ru.CAPTURE)), 4)
        # Each captioned access unit begins with its delimiter, then the
        # parameter sets when it has them, then the caption SEI (AUD, SPS, PPS,
        # SEI, slices): a parser reads an SEI only once it knows the sequence.
        ts = self.board.read(ru.CAPTURE)
        aus = ru.pes_payloads(ts, VIDEO_PID)
        self.assertEqual(len(aus), len(video))
        captioned = [i for i, au in enumerate(aus) if CAPTION_SEI_NAL in au]
        self.assertEqual(len(captioned), 4)
        for i in captioned:
            au = aus[i]
            types = [t for t, _ in ru.nal_units(au)]
            sei = next(k for k, (t, nal) in enumerate(ru.nal_units(au)) if t == 6 and CAPTION_SEI_NAL in nal)
            self.assertEqual(au[:au.find(b"\0\0\1")].strip(b"\0"), b"", "nothing before the first start code")
            self.assertEqual(types[0], 9, types)
            self.assertTrue(set(types[1:sei]) <= {7, 8} and types[sei + 1] not in (7, 8), types)
            self.assertEqual(ru.nal_units(au)[sei][1][:len(CAPTION_SEI_NAL)], CAPTION_SEI_NAL)
        # GStreamer keeps every caption SEI: of the whole stream, and as a
        # receiver that joins at a captioned IDR picture reads it (the tables,
        # then the stream from that access unit on).
        with self.subTest("GStreamer h264parse"):
            if shutil.which("gst-launch-1.0") is None:
                self.skipTest("gst-launch-1.0 is not installed")
            idr = [i for i in captioned if 5 in [t for t, _ in ru.nal_units(aus[i])]]
            print(f"\n{self._testMethodName}: GStreamer reads the stream and joins at {len(idr)} captioned IDR "
                  "access unit(s)")
            starts = [k for k in range(0, len(ts) - 187, 188)
                      if ts[k + 1] & 0x5F == 0x41 and ts[k + 2] == 0x00]  # video PES starts
            tables = ts[:2 * 188]  # the stream header: PAT, PMT
            with tempfile.TemporaryDirectory() as tmp:
                streams = [self.board.path(ru.CAPTURE)]
                for i in idr:
                    streams.append(os.path.join(tmp, f"join-{i}.ts"))
                    with open(streams[-1], "wb") as f:
                        f.write(tables + ts[starts[i]:])
                for path in streams:
                    status, drops = h264parse_drops(path)
                    self.assertEqual((status, drops), (0, []), os.path.basename(path))

    def test_audio_beside_video(self):
        # Audio and video both move the board clock, so it runs in real time: a
        # thread the machine holds up may miss a picture or lose FIFO entries.
        # The stream is checked as it goes, as the soak does: pictures one
        # period apart, audio frames 2160 apart, every record on the wire, and
        # each missed margin the machine's only where it took that time.
        rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(rx.close)
        try:
            rx.setsockopt(socket.SOL_SOCKET, 33, 64 << 20)  # SO_RCVBUFFORCE (as root)
        except OSError:
            rx.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        rx.bind(("127.0.0.1", 0))
        watch = []
        quit_after = self.quit_after(40)

        def actions(p):
            watch.append(ru.StreamWatch(self.board, rx, p.pid))
            self.addCleanup(watch[0].close)
            quit_after(p)
        r, video = self.stream(["-v", "clip.264", "-a", "music.aac"],
                               f"bob_alg_en 0\nmulticast_port {rx.getsockname()[1]}\n", "NTSC", actions,
                               conf="kudp_records = records.bin\n")
        check = watch[0].finish()
        self.assertEqual(check.errors(), [])
        print(f"\n{self._testMethodName}: {check.access_units} access units ({check.lost_access_units} missed), "
              f"{check.audio_frames} audio frames ({check.audio_lost_samples} samples lost); PAT/PMT at most "
              f"{check.max_psi_interval / 27000:.1f} ms apart; machine events: {check.count('machine')}")
        self.assertGreater(check.max_psi_interval, 0)
        self.assertEqual(check.access_units, len(video))
        audio = ru.pes_pts(self.board.read(ru.CAPTURE), AUDIO_PID)
        self.assertGreater(len(audio), 20)
        self.assertEqual(check.audio_frames, len(audio))
        a = [s for s in ru.ffprobe_streams(self.board.path(ru.CAPTURE)) if s.get("codec_type") == "audio"]
        self.assertEqual([(s["codec_name"], s["sample_rate"], s["channels"]) for s in a], [("mp2", "48000", 2)])
        self.assertEqual(ru.decode_errors(self.board.path(ru.CAPTURE), "a", "mp2"), [])
        self.check_audio_release(ru.pes_pts_of(self.board.read(ru.CAPTURE), {VIDEO_PID, AUDIO_PID}), r.stdout,
                                 check, watch[0].machine)

    def test_psi_on_time_at_the_default_and_extreme_rates(self):
        # PAT and PMT at most 0.5 s apart on the program clock: at the default
        # rate on the colour bars, whose small pictures take many seconds to
        # fill the 166 packets of the period counted from the rate, and at the
        # rates whose period is useless: the largest (71392 packets) and -1 and
        # 0 (the driver's 800 kbit/s). From the first datagram on, by when the
        # datagrams left: the stream header, the pictures skipped at the start
        # and the first encode do not hold them up, in either standard, with
        # the field split or without.
        rows = [("NTSC", 0, rate) for rate in (None, 2147483647, -1, 0)] + \
               [("NTSC", 1, None), ("PAL", 0, None), ("PAL", 1, None)]
        for standard, bob, rate in rows:
            with self.subTest(standard=standard, bob=bob, rate=rate):
                cfg = f"bob_alg_en {bob}\n" + (f"i4_bit_rate {rate}\n" if rate is not None else "")
                args = ["-v", "clip.264"] + (["-r", "__PAL__"] if standard == "PAL" else [])
                self.stream(args, cfg, standard, self.quit_after(40))
                ts = self.board.read(ru.CAPTURE)
                check, events = psi_check(ts, standard)
                arrival = psi_arrival_intervals(ts)
                self.assertNotIn(None, arrival.values(), "fewer than two tables of a kind between PCRs")
                print(f"\n{self._testMethodName}: {standard}, bob_alg_en {bob}, i4_bit_rate "
                      f"{'default' if rate is None else rate}: PAT/PMT at most {check.max_psi_interval / 27000:.1f} ms "
                      f"apart over {check.pcrs} PCRs; from the first datagram, by when they left, PAT at most "
                      f"{arrival[0x0000] / 27000:.1f} ms, PMT at most {arrival[0x0FFF] / 27000:.1f} ms apart; "
                      + "; ".join(e.detail for e in events))
                self.assertEqual([e.detail for e in events if e.severity != "note"], [])
                self.assertGreater(check.max_psi_interval, 0)
                for pid in PSI_PIDS:
                    self.assertLessEqual(arrival[pid], PSI_MAX_INTERVAL,
                                         f"PID 0x{pid:x}: {arrival[pid] / 27000:.1f} ms between two tables")

    def check_audio_release(self, pes, stdout, check, machine):
        """Every audio frame leaves once the video clock (the stamp of the last
        captured picture, its access unit's PTS less 3003, or the stamp read for
        a picture presented from a predicted clock after a missed one) is more
        than 64000 past its PTS, and promptly (audio_release.py); one that left
        late is a missed margin of the audio thread, the machine's only where
        the rule says so."""
        predicted = ru.faked_clocks(stdout)

        def clock_of(pts):
            return predicted.get(pts - 3003, pts - 3003)
        faults, late, windows = audio_release.release_misses([(pid == VIDEO_PID, pts) for pid, pts in pes],
                                                             clock_of, 3003)
        self.assertEqual(faults, [])
        self.assertGreater(len(windows), 20)
        allowed = audio_release.LATE_AFTER_PICTURES * 3003
        faults, _ = ru.margin_faults(machine, [("audio-release-late", check.wall_of(check.board_s_of(v)),
                                                3003 / 90 / ru.TIME_SCALE,
                                                f"audio PTS {a} left {w / 90:.1f} ms after the release point",
                                                (w - allowed) / 90 / ru.TIME_SCALE)
                                               for v, a, w in late])
        self.assertEqual(faults, [])

    def test_pal_frames_and_fields(self):
        def dump(console, p):
            console.send("encoder debug 3000")
            self.wait_for_dump("tmp/video_raw_data_pal", 11 * 414720)
        for bob in (0, 1):
            with self.subTest(bob=bob):
                r, video = self.stream(["-v", "clip.264", "-r", "__PAL__"], f"bob_alg_en {bob}\n", "PAL",
                                       self.quit_after(30, dump))
                self.assertEqual(len(self.board.read("tmp/video_raw_data_pal")), 11 * 414720)
                self.assertIn("Set video_std = VideoStd_D1_PAL\n", r.stdout)
                if bob:
                    self.check_field_steps(video, 1800, 3600)
                else:
                    self.check_picture_steps(ru.steps(video), 3600)
                self.check_picture(704, 576)


if __name__ == "__main__":
    harness.main()
