"""What main hands to its threads, observed on the running encoder: the
scheduling policy and priority of every thread it creates (read from /proc),
the video thread's settings as the H.264 encoder on the simulated DSP received
them (its trace, copied by the DSP trace utility), console commands that
arrive together in one read, and how a DSP failure and an orderly stop end."""
import os
import signal
import unittest

import harness
import road_util as ru

SCHED_OTHER, SCHED_FIFO = os.SCHED_OTHER, os.SCHED_FIFO
FIFO_MAX = os.sched_get_priority_max(os.SCHED_FIFO)
RR_MIN = os.sched_get_priority_min(os.SCHED_RR)

# i4_bit_rate 5000000 gives a video bit rate of 5000000 x 80 / 100 - 348746.
CONFIGURED_RATE = 3651254


def threads_in_creation_order(pid):
    """(name, policy, nice, rt_priority) of each thread, in the order the kernel
    gave out their ids: cyclically after the process id (ids wrap at pid_max)."""
    with open("/proc/sys/kernel/pid_max") as f:
        pid_max = int(f.read())
    rows = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().rstrip("\n")
        except FileNotFoundError:  # a thread that just ended
            continue
        fields = stat[stat.rindex(")") + 2:].split()  # fields[0] is field 3 (state)
        nice, rt_priority, policy = int(fields[19 - 3]), int(fields[40 - 3]), int(fields[41 - 3])
        rows.append(((int(tid) - pid) % pid_max, (name, policy, nice, rt_priority)))
    return [r for _, r in sorted(rows)]


class Launch(unittest.TestCase):
    def run_encoder(self, args, observe):
        self.board = ru.streaming_board(cfg="bob_alg_en 0\ni4_bit_rate 5000000\n")
        self.addCleanup(self.board.cleanup)
        seen = {}

        def actions(p):
            ru.wait_for_access_units(self.board, 20)
            observe(p, seen)
            self.wait_for_dsp_trace("h264enc_1080p: 704x480")
            console = ru.Console(self.board)
            # Two commands in one write reach the console in one read.
            console.send("encoder debug 8\nencoder quit\n")
            console.close()
        r = ru.run_with(self.board, ["-v", "clip.264", *args], actions)
        self.assertEqual(r.status, 0, r.stdout[-1500:] + r.stderr[-1500:])
        self.assertIn("CMD>> encoder debug 8\n\nglobal_debug == 8\nCMD>> encoder quit\n\n", r.stdout)
        self.assertTrue(harness.ended_with_final_sequence(r.stdout), r.stdout[-500:])
        return seen

    def wait_for_dsp_trace(self, text, timeout=60):
        """Turns the DSP trace utility's copying on and waits for text in its log."""
        pipe = self.board.path("tmp/cecmdpipe")
        fd = os.open(pipe, os.O_WRONLY | os.O_NONBLOCK)
        os.write(fd, b"dsptrace on\n")
        os.close(fd)
        ru.wait_until(lambda: text in self.dsp_trace(), lambda: f"{text!r} in the DSP trace:\n{self.dsp_trace()}",
                      timeout, pause=0.2)

    def dsp_trace(self):
        try:
            return self.board.read("tmp/cedsp0log.txt").decode(errors="replace")
        except FileNotFoundError:
            return ""

    def encoder_lines(self):
        return [l for l in self.dsp_trace().splitlines() if l.startswith("h264enc_1080p: ")]

    def test_video_settings_as_the_encoder_received_them(self):
        rows = (
            # "-b" above 0 replaces the configured rate; "--Interlaced" reaches the
            # encoder's input content type; picture-adaptive frame/field is always on.
            (["-b", "2500000", "--Interlaced", "1"], 2500000, "interlaced"),
            (["-b", "0"], CONFIGURED_RATE, "progressive"),
            (["-b", "-7", "--Interlaced", "0"], CONFIGURED_RATE, "progressive"),
        )
        for args, rate, content in rows:
            with self.subTest(args=args):
                self.run_encoder(args, lambda p, seen: None)
                self.assertEqual(self.encoder_lines(), [
                    f"h264enc_1080p: created for max 720x576, {content} input, max {rate} bit/s",
                    "h264enc_1080p: warmed up with 4 grey pictures",
                    f"h264enc_1080p: 704x480 high level 40 cabac, 30000 fps/1000, {rate} bit/s, gop 30, B 0, picAFF 1",
                ])

    def test_thread_scheduling_as_main_creates_them(self):
        def observe(p, seen):
            seen["threads"] = threads_in_creation_order(p.pid)
        seen = self.run_encoder(["-a", "music.aac"], observe)
        name = os.path.basename(harness.ENCODE)[:15]
        # The program's own threads; the platform's (the DSP trace utility, the
        # streaming driver's PCR timer) carry names of their own.
        own = [t[1:] for t in seen["threads"] if t[0] == name]
        if os.environ.get("ENCODE_SANITIZE") == "thread":
            # The ThreadSanitizer runtime's background thread, started before main
            # runs: it carries the program's name and the default policy.
            self.assertEqual(own[1][0], SCHED_OTHER, own)
            del own[1]
        self.assertIn(("TraceUtil", SCHED_OTHER), [t[:2] for t in seen["threads"]])
        self.assertEqual([(policy, rt) for policy, _, rt in own], [
            (SCHED_OTHER, 0),          # main
            (SCHED_FIFO, RR_MIN),      # caption receiver
            (SCHED_FIFO, RR_MIN),      # console
            (SCHED_FIFO, FIFO_MAX),    # capture
            (SCHED_FIFO, FIFO_MAX - 1),  # video
            (SCHED_FIFO, FIFO_MAX - 2),  # audio
            (SCHED_FIFO, FIFO_MAX),    # FPGA audio reader, started by the audio thread
        ])
        if os.geteuid() == 0:  # the main thread keeps its policy at nice -20
            self.assertEqual(own[0][1], -20)

    def test_a_dsp_failure_is_reported_an_orderly_stop_is_not(self):
        # The DSP server gone (dsp_fail = server, as after a crash) from the
        # 40th process call of the encoders: the failing call's lines, status
        # 1, the final sequence. An orderly stop (the console's quit, SIGINT)
        # reports no failure, nor does an exit while the workers still encode.
        def road_up(p):
            console = ru.Console(self.board)
            console.send("encoder debug 0")  # the road is up once the console answers
            ru.wait_for_access_units(self.board, 20)  # and streams
            return console

        def quit(p):
            console = road_up(p)
            console.send("encoder quit")
            console.close()

        def interrupt(p):
            road_up(p).close()
            p.send_signal(signal.SIGINT)

        gone = "dsp_fail = server\ndsp_fail_from = 40\n"
        video = "Error: Failed to encode video buffer\n"
        audio = "Error: Failed to encode audio buffer\n"
        rows = (
            # rule, board.conf, bob_alg_en, with audio, actions, status, stderr (one of), stdout line
            ("server gone at an encode", gone, 0, False, None, 1, (video,),
             "VIDENC1_process() failed with a fatal error -2 (0)\n"),
            ("server gone at a field's encode", gone, 1, False, None, 1,
             ("Error: Failed to call Venc1_process_bob(),ret = -1, i=0\n",),
             "Venc1_process_bob(): VIDENC1_process() failed with a fatal error -2 (0)\n"),
            # Whichever encoder makes the 40th call reports; the other's failure
            # follows the reported one and is not told again.
            ("server gone at an encode of either encoder", gone, 0, True, None, 1, (video, audio), ""),
            ("the console's quit", "", 1, True, quit, 0, ("",), ""),
            ("SIGINT", "", 1, True, interrupt, 0, ("",), ""),
            # The capture thread ends the process at once: the DSP released at
            # the exit fails no call of the video and audio threads.
            ("the video signal lost", "lock_lost_from = 150\n", 1, True, None, 255,
             ("Error: Sigal lost, quit fast!!!\n",), ""),
        )
        for rule, conf, bob, with_audio, actions, status, stderr, stdout in rows:
            with self.subTest(rule):
                self.board = ru.streaming_board(conf=conf, cfg=f"bob_alg_en {bob}\n")
                self.addCleanup(self.board.cleanup)
                args = ["-v", "clip.264"] + (["-a", "music.aac"] if with_audio else [])
                r = ru.run_with(self.board, args, actions or (lambda p: None))
                self.assertEqual(r.status, status, r.stdout[-1500:] + r.stderr[-1500:])
                self.assertIn(r.stderr, stderr)
                if stdout:
                    self.assertIn(stdout, r.stdout)
                if status != 1:
                    for report in ("failed with a fatal error", "bobCE_Process status="):
                        self.assertNotIn(report, r.stdout)
                if status != 255 and actions is not interrupt:
                    self.assertTrue(harness.ended_with_final_sequence(r.stdout), r.stdout[-500:])

    def test_log_lines_reach_a_pipe_while_it_runs(self):
        # Standard output is line-buffered whatever it is connected to. Main
        # and the stream set-up print their lines before any access unit is
        # written: once the stream holds some, every one of them is in the pipe,
        # read here while the encoder runs.
        self.board = ru.streaming_board(cfg="bob_alg_en 0\n")
        self.addCleanup(self.board.cleanup)
        p = self.board.start(["-v", "clip.264"])
        try:
            ru.wait_for_access_units(self.board, 20)
            os.set_blocking(p.stdout.fileno(), False)
            early = bytearray()
            try:
                while chunk := os.read(p.stdout.fileno(), 65536):
                    early += chunk
            except BlockingIOError:  # all there is so far
                pass
            self.assertIsNone(p.poll(), "the encoder still runs")
            os.set_blocking(p.stdout.fileno(), True)
            console = ru.Console(self.board)
            console.send("encoder quit")
            console.close()
            rest, err = p.communicate(timeout=harness.hang_guard(ru.HANG_GUARD_S))
        finally:
            if p.poll() is None:
                p.kill()
                p.communicate()
        early = early.decode(errors="replace")
        for line in ("qelDbg: Encoder started.\n", "Set video_std = VideoStd_D1_NTSC\n",
                     f"dest_ip:127.0.0.1, dest_porit:{ru.DEST_PORT}\n", "encoder_ttl:64, encoder_bit_rate:5000000\n"):
            self.assertIn(line, early)
        self.assertTrue(early.startswith("qelDbg: Encoder started.\n"), early[:200])
        self.assertNotIn("quit debug 4", early)
        self.assertEqual(p.returncode, 0, err.decode(errors="replace")[-1500:])
        self.assertTrue(harness.ended_with_final_sequence(early + rest.decode(errors="replace")), rest[-500:])


if __name__ == "__main__":
    harness.main()
