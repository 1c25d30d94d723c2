"""Faults on the video road and the ways the encoder ends: lost lock, frozen
picture stamps, inputs the capture cannot take, video that stops, a missing
streaming driver, bad destinations, SIGTERM and a start without a video file."""
import resource
import signal
import time
import unittest

import harness
import road_util as ru

VIDEO_PID = 0x100
NTSC_FRAME = 900900


def picture_of(pts):
    """The board's NTSC picture number whose stamp gives this frame PTS."""
    return ((pts - 3003) * 300 - ru.CLOCK_START) // NTSC_FRAME


class RoadFaults(unittest.TestCase):
    def run_board(self, conf="", cfg="bob_alg_en 0\n", args=("-v", "clip.264"), standard="NTSC", actions=None,
                  timeout=ru.HANG_GUARD_S):
        # Without audio the capture is the board clock's only consumer: a
        # stepped clock waits for it, so the pictures a rule counts are never
        # missed for lack of CPU.
        if "-a" not in args:
            conf = "clock = stepped\n" + conf
        self.board = ru.streaming_board(conf=conf, cfg=cfg, standard=standard)
        self.addCleanup(self.board.cleanup)
        return ru.run_with(self.board, list(args), actions or (lambda p: None), timeout=timeout)

    def video_pts(self):
        try:
            return ru.pes_pts(self.board.read(ru.CAPTURE), VIDEO_PID)
        except FileNotFoundError:
            return []

    def test_lost_lock_ends_the_process_at_once(self):
        r = self.run_board("lock_lost_from = 400\n")
        self.assertEqual(r.status, 255)
        self.assertTrue(r.stderr.endswith("Error: Sigal lost, quit fast!!!\n"), r.stderr)
        # Four failed tests 5 ms apart, each reported, then the end.
        self.assertEqual(r.stdout.count("lock = 0 \n "), 4)
        self.assertNotIn("quit debug 4", r.stdout)
        video = self.video_pts()
        self.assertGreater(len(video), 10)
        # The last picture encoded is one of the last before the lock went.
        self.assertIn(picture_of(video[-1]), range(400 - 4, 400))

    def test_frozen_stamps_end_the_encoder_at_the_rule_s_picture(self):
        # Frozen before the first encoded picture: every step is wrong, and the
        # encoder gives up at the 62nd picture (61 encoded).
        r = self.run_board("stamp_fault = frozen\nstamp_fault_from = 5\n")
        self.assertEqual(r.status, 255)
        self.assertIn("Error: Failed to call calc_video_pcr(),ret = -2, i=0\n", r.stderr)
        self.assertIn("Wrong FPGA_PCR", r.stdout)
        video = self.video_pts()
        self.assertEqual(len(video), 61)
        self.assertEqual(set(ru.steps(video)), {3003})  # predictions keep the picture rate

    def test_stamps_frozen_later_end_at_the_twentieth_wrong_step(self):
        r = self.run_board("stamp_fault = frozen\nstamp_fault_from = 400\n")
        self.assertEqual(r.status, 255)
        video = self.video_pts()
        # Pictures before 400 step well; from 400 on the steps are wrong and
        # the predictions go on one picture at a time.
        good = sum(1 for pts in video if picture_of(pts) < 400)
        self.assertGreater(good + 1, 62)
        self.assertEqual(len(video), good + 19)  # the twentieth wrong step ends it
        self.assertEqual(set(ru.steps(video[good - 1:])), {3003})

    def test_inputs_the_capture_cannot_take_shut_down_in_order(self):
        for text, standard, why in (("__720P__", "720p", "Failed to intialize capture driver buffers on /dev/video0\n"),
                                    ("__1080I__", "1080", "Failed to VIDIOC_S_STD 0\n")):
            with self.subTest(standard=standard):
                r = self.run_board(args=("-v", "clip.264", "-r", text), standard=standard)
                self.assertIn("Error: Failed to create capture device, video input connected?\n", r.stderr)
                self.assertIn(why, r.stdout)
                # The final sequence runs, but a thread that gave up is no clean stop.
                self.assertEqual(r.status, 1, r.stdout[-1500:])
                self.assertTrue(harness.ended_with_final_sequence(r.stdout), r.stdout[-500:])
                self.assertEqual(self.video_pts(), [])

    def test_a_worker_thread_that_gives_up_ends_with_status_one(self):
        cases = (
            ("dsp_fail = VIDENC1_create\n", (), "Error: Failed to create h264 video encoder\n"),
            ("dsp_fail = VIDENC1_process\ndsp_fail_from = 20\n", (), "Error: Failed to encode video buffer\n"),
            ("dsp_fail = AUDENC1_process\ndsp_fail_from = 20\n", ("-a", "music.aac"),
             "Error: Failed to encode audio buffer\n"),
        )
        for conf, extra, message in cases:
            with self.subTest(conf=conf):
                r = self.run_board(conf, args=("-v", "clip.264", *extra))
                self.assertIn(message, r.stderr)
                # The failing thread sets the quit flag at once, within the
                # second the watchdog gives the picture counter to move.
                self.assertEqual(r.status, 1, r.stdout[-1500:] + r.stderr[-1500:])
                self.assertTrue(harness.ended_with_final_sequence(r.stdout), r.stdout[-500:])

    def test_video_that_stops_fires_the_watchdog(self):
        r = self.run_board("pictures_stop_from = 400\n")
        self.assertEqual(r.status, 255)
        self.assertTrue(r.stdout.endswith("encoder is stopped, check if video is present !\n"), r.stdout[-500:])
        video = self.video_pts()
        self.assertGreater(len(video), 10)
        self.assertIn(picture_of(video[-1]), range(400 - 4, 400))

    def test_missing_streaming_driver_is_tried_again_at_every_use(self):
        def quit_later(p):
            console = ru.Console(self.board)
            time.sleep(2)
            console.send("encoder quit")
            console.close()
        r = self.run_board("kudp = absent\n", actions=quit_later)
        # The encoder runs on without output and still stops on the console's word.
        self.assertIn("open /dev/kudp failed\n", r.stdout)
        self.assertEqual(r.status, 0, r.stdout[-1500:] + r.stderr[-1500:])
        self.assertTrue(harness.ended_with_final_sequence(r.stdout), r.stdout[-500:])
        self.assertEqual(self.video_pts(), [])

    def test_destinations_that_are_no_dotted_quad(self):
        cases = (
            ("localhost", 1, "Wrong Unicast/Multicast address 'localhost', exit.\n"),
            ("127.0.1", 1, "ip address parsing error!"),
        )
        for dst, status, message in cases:
            with self.subTest(dst=dst):
                r = self.run_board(cfg=f"bob_alg_en 0\nmulticast_address {dst}\n")
                self.assertEqual(r.status, status, r.stdout[-1500:] + r.stderr[-1500:])
                self.assertIn(message, r.stdout + r.stderr)
                self.assertEqual(self.video_pts(), [])

    def test_stop_signals_end_with_status_zero_faults_by_their_signal(self):
        def send(sig):
            def actions(p):
                console = ru.Console(self.board)
                console.send("encoder debug 0")  # the road is up once the console answers
                console.close()
                ru.wait_for_access_units(self.board, 1)  # and streams
                p.send_signal(sig)
            return actions
        # A fault ends the encoder by its signal (no core file from these).
        limit = resource.getrlimit(resource.RLIMIT_CORE)
        resource.setrlimit(resource.RLIMIT_CORE, (0, limit[1]))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_CORE, limit)
        for sig, status in ((signal.SIGTERM, 0), (signal.SIGINT, 0),
                            (signal.SIGSEGV, -signal.SIGSEGV), (signal.SIGABRT, -signal.SIGABRT)):
            with self.subTest(signal=sig.name):
                r = self.run_board(actions=send(sig))
                self.assertEqual(r.status, status, r.stdout[-1500:] + r.stderr[-1500:])
                self.assertGreater(len(self.video_pts()), 0)

    def test_an_orderly_stop_reports_no_failure(self):
        # The stop releases the DSP while the worker threads may still call it:
        # those calls fail as part of the stop, and nobody reports them.
        def interrupt(p):
            console = ru.Console(self.board)
            console.send("encoder debug 0")  # the road is up once the console answers
            console.close()
            ru.wait_for_access_units(self.board, 20)  # and streams fields
            p.send_signal(signal.SIGINT)
        # With audio the board runs on its real clock: the lock goes at picture
        # 200 of the signal, well after the encoder has started streaming (its
        # start took up to 140 pictures at time scale 4).
        rows = (
            ("SIGINT with the field split on", "", "bob_alg_en 1\n", ("-v", "clip.264"), interrupt, 0, ""),
            ("lock lost with audio", "lock_lost_from = 200\n", "bob_alg_en 0\n", ("-v", "clip.264", "-a", "music.aac"),
             None, 255, "Error: Sigal lost, quit fast!!!\n"),
        )
        for rule, conf, cfg, args, actions, status, stderr in rows:
            with self.subTest(rule):
                r = self.run_board(conf, cfg=cfg, args=args, actions=actions)
                self.assertEqual(r.status, status, r.stdout[-1500:] + r.stderr[-1500:])
                self.assertEqual(r.stderr, stderr)
                for report in ("failed with a fatal error", "bobCE_Process status="):
                    self.assertNotIn(report, r.stdout)
                self.assertGreater(len(self.video_pts()), 10)

    def test_without_a_video_file_the_encoder_ends_after_a_second(self):
        self.board = ru.streaming_board()
        self.addCleanup(self.board.cleanup)
        started = time.monotonic()
        p = self.board.start(["-a", "music.aac"])
        out, err = p.communicate()
        elapsed = time.monotonic() - started
        r = harness.Result(p.returncode, out.decode(errors="replace"), err.decode(errors="replace"))
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.assertTrue(harness.ended_with_final_sequence(r.stdout), r.stdout[-500:])
        # One second before the console starts, one in the final sequence; the
        # main thread's own time beside them is short. Nothing is excused: two
        # seconds more cover a loaded machine's late wake-ups many times over.
        self.assertGreater(elapsed, 1.9)
        self.assertLess(elapsed, 4.0)


if __name__ == "__main__":
    harness.main()
