"""The video road end to end: capture, stamps, field split, H.264 on the
simulated DSP, captions, transport stream and records to the streaming driver,
judged by an independent decoder and by the stream's own timestamps."""
import os
import socket
import time
import unittest

import audio_release
import harness
import road_util as ru

VIDEO_PID = 0x100
STATUS_PID = 0x264
AUDIO_PID = 0x200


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
        def captions(console, p):
            for seq in range(1, 4):
                ru.send_caption([0x94, 0x2C, 0x80, 0x80], seq)
                time.sleep(0.2)
            # All three in the stream before the quit, however late the road runs.
            ru.wait_until(lambda: sum(b"GA94" in au for au in ru.pes_payloads(self.board.read(ru.CAPTURE),
                                                                              VIDEO_PID)) >= 3,
                          "three captioned access units", pause=0.2)
        r, video = self.stream(["-v", "clip.264"], "bob_alg_en 1\n", "NTSC", self.quit_after(40, captions))
        self.check_field_steps(video, 1501, 3003)  # fields 1501 and 1502 apart
        self.check_picture(704, 480)
        self.assertEqual(ru.caption_frames(self.board.path(ru.CAPTURE)), 3)
        # Each captioned access unit begins with its delimiter, and the caption
        # SEI follows the delimiter at once.
        aus = ru.pes_payloads(self.board.read(ru.CAPTURE), VIDEO_PID)
        self.assertEqual(len(aus), len(video))
        captioned = [au for au in aus if b"GA94" in au]
        self.assertEqual(len(captioned), 3)
        for au in captioned:
            nals = ru.nal_units(au)
            self.assertEqual(au[:au.find(b"\0\0\1")].strip(b"\0"), b"", "nothing before the first start code")
            self.assertEqual([t for t, _ in nals[:2]], [9, 6], [t for t, _ in nals])
            self.assertEqual(nals[1][1][:11], bytes.fromhex("06 04 47 b5 00 31 47 41 39 34 03"))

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
              f"{check.audio_frames} audio frames ({check.audio_lost_samples} samples lost); machine events: "
              f"{check.count('machine')}")
        self.assertEqual(check.access_units, len(video))
        audio = ru.pes_pts(self.board.read(ru.CAPTURE), AUDIO_PID)
        self.assertGreater(len(audio), 20)
        self.assertEqual(check.audio_frames, len(audio))
        a = [s for s in ru.ffprobe_streams(self.board.path(ru.CAPTURE)) if s.get("codec_type") == "audio"]
        self.assertEqual([(s["codec_name"], s["sample_rate"], s["channels"]) for s in a], [("mp2", "48000", 2)])
        self.assertEqual(ru.decode_errors(self.board.path(ru.CAPTURE), "a", "mp2"), [])
        self.check_audio_release(ru.pes_pts_of(self.board.read(ru.CAPTURE), {VIDEO_PID, AUDIO_PID}), r.stdout,
                                 check, watch[0].machine)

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
        faults, _ = machine.faults([("audio-release-late", check.wall_of(check.board_s_of(v)), 3003 / 90 / ru.TIME_SCALE,
                                     f"audio PTS {a} left {w / 90:.1f} ms after the release point")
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
