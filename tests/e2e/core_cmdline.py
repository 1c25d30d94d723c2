"""Command lines on the real program: every way the parser ends the process
(message, stream, status), and command lines it accepts."""
import harness

USAGE = (
    "Usage: encode [options]\n\n"
    "Options:\n"
    "-v | --videofile    Video file to record to\n"
    "-r | --resolution   Video resolution ('width'x'height') [1280x720]\n"
    "-b | --videobitrate Bit rate to encode video at [variable]\n"
    "-k | --keyboard     Enable keyboard interface [off]\n"
    "-t | --time         Number of seconds to run the demo [infinite]\n"
    "-o | --osd          Show demo data on an OSD [off]\n"
    "-i | --interface    Launch the demo interface when exiting [off]\n"
    "-h | --help         Print this message\n\n"
    "You must supply at least a video or a speech file or both\n"
    "with appropriate extensions for the file formats.\n\n"
)
PROG = harness.ENCODE  # getopt_long names the program as it was started


class CommandLineFailures(harness.BoardTest):
    def check(self, args, stderr, status=1, stdout=""):
        r = self.board.run(args)
        self.assertEqual((r.status, r.stderr, r.stdout), (status, stderr, stdout), args)

    def test_help(self):
        self.check(["-h"], USAGE, status=0)
        self.check(["--help"], USAGE, status=0)
        # "-h" first ends before any file check.
        self.check(["-h", "-v", "clip"], USAGE, status=0)

    def test_unknown_option_or_missing_argument(self):
        rows = [
            (["-x"], f"{PROG}: invalid option -- 'x'\n"),
            (["-N", "1", "-v", "a.264"], f"{PROG}: invalid option -- 'N'\n"),
            (["--bogus", "-v", "a.264"], f"{PROG}: unrecognized option '--bogus'\n"),
            (["-v"], f"{PROG}: option requires an argument -- 'v'\n"),
            (["-v", "a.264", "--Interlaced"], f"{PROG}: option '--Interlaced' requires an argument\n"),
            # "-h" after a bad option is never reached.
            (["-x", "-h"], f"{PROG}: invalid option -- 'x'\n"),
        ]
        for args, diagnostic in rows:
            with self.subTest(args=args):
                self.check(args, diagnostic + USAGE)

    def test_file_without_extension(self):
        rows = [
            (["-v", "clip"], "Video file without extension: clip\n"),
            (["-s", "talk"], "Speech file without extension: talk\n"),
            (["-a", "music"], "Audio file without extension: music\n"),
            # The second of two video options ends it.
            (["-v", "a.264", "-v", "b"], "Video file without extension: b\n"),
        ]
        for args, message in rows:
            with self.subTest(args=args):
                self.check(args, message)

    def test_unknown_extension(self):
        rows = [
            (["-v", "clip.H264"], "Unknown video file extension: .H264\n"),
            (["-v", "clip.264.bak"], "Unknown video file extension: .bak\n"),
            (["-v", "CLIP.264X"], "Unknown video file extension: .264X\n"),
            (["-v", "/data.d/clip"], "Unknown video file extension: .d/clip\n"),
            (["-a", "music.mp3"], "Unknown audio file extension: .mp3\n"),
            (["-a", "clip.264"], "Unknown audio file extension: .264\n"),
            (["-s", "talk.wav"], "Unknown speech file extension: .wav\n"),
        ]
        for args, message in rows:
            with self.subTest(args=args):
                self.check(args, message)

    def test_no_file_or_audio_with_speech(self):
        self.check([], USAGE)
        self.check(["-r", "__PAL__", "-b", "100", "stray"], USAGE)
        self.check(["-s", "talk.g711", "-a", "music.aac"], USAGE,
                   stdout="qelDbg: argsp->audioFile=music.aac\n")


class CommandLinesAccepted(harness.BoardTest):
    def test_each_file_kind_alone_runs_the_start_up(self):
        for args in (["-v", "clip.264"], ["-a", "music.aac"], ["-s", "talk.g711"],
                     ["--videofile=clip.264", "-b", "2500000", "--Interlaced", "1", "-z", "-k", "-l",
                      "-o", "-i", "-p", "64000", "-u", "48000", "-t", "10"]):
            with self.subTest(args=args):
                r = self.board.run(args)
                self.assertEqual((r.status, r.stderr), (0, ""))
                self.assertIn("qelDbg: Encoder started.\n", r.stdout)
        r = self.board.run(["-a", "music.aac"])
        self.assertTrue(r.stdout.startswith("qelDbg: argsp->audioFile=music.aac\nqelDbg: Encoder started.\n"))


if __name__ == "__main__":
    harness.main()
