"""scripts/run.sh: the board folder it lays out, the signal it puts on the board for
the standard the command line asks for, the audio it leaves out for a speech file,
and a banner that names the destination of the configuration file in use, says
whether anything arrives there, and prints a size probe that reads long enough for
the configuration's GOP and a stop command that cannot hang. The streaming cases
stream until the console's quit (or the printed stop command)."""
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import harness
from road_util import Console, nal_units, wait_until
from ts_read import packets, pes_start, pid_of  # the tools' reader (road_util puts it on the path)

RUN_SH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../scripts/run.sh")
HANG_GUARD_S = 200  # within the CTest timeout; every wait ends far earlier when all is well


def video_pes_start(data: bytes) -> bool:
    """True when data (whole 188-byte packets) holds the start of a PES on PID 0x100."""
    for at in range(0, len(data) - 187, 188):
        p = data[at:at + 188]
        if p[0] == 0x47 and p[1] & 0x40 and ((p[1] & 0x1F) << 8 | p[2]) == 0x100 and p[3] & 0x10:
            return True
    return False


def sps_starts_after(data: bytes, start: int) -> bool:
    """True when a PES on PID 0x100 that starts in a whole packet at or after
    start opens with an SPS: an IDR picture's access unit."""
    for _, p in packets(data, start - start % 188):
        pes = pes_start(p) if pid_of(p) == 0x100 else None
        if pes is not None and any(kind == 7 for kind, _ in nal_units(pes.body)):
            return True
    return False


def gop_taken(stdout: str):
    """The GOP the encoder took, from what it printed: the value it read, or 60
    when it said that value was out of range."""
    found = re.search(r"^gbl_gop_size = (-?\d+)\n(gbl_gop_size is out of range)?", stdout, re.M)
    if found is None:
        return None
    return 60 if found[2] else int(found[1])


def printed_command(banner: str, name: str) -> str:
    """The command of run.sh's line "run.sh: NAME: COMMAND" (its only one)."""
    prefix = f"run.sh: {name}: "
    lines = [line[len(prefix):] for line in banner.splitlines() if line.startswith(prefix)]
    assert len(lines) == 1, banner
    return lines[0]


class Folder:
    def __init__(self):
        self.top = tempfile.mkdtemp(prefix="run-sh-")
        self.root = os.path.join(self.top, "board")  # run.sh makes it

    def path(self, rel):
        return os.path.join(self.root, rel)

    def write(self, rel, text):
        os.makedirs(os.path.dirname(self.path(rel)), exist_ok=True)
        with open(self.path(rel), "w") as f:
            f.write(text)

    def read(self, rel):
        with open(self.path(rel)) as f:
            return f.read()


class RunScript(unittest.TestCase):
    def setUp(self):
        self.folder = Folder()

    def tearDown(self):
        shutil.rmtree(self.folder.top, ignore_errors=True)

    def env(self):
        return dict(os.environ, SIMBOARD=self.folder.root,
                    BUILD_DIR=os.path.dirname(os.path.abspath(harness.ENCODE)))

    def run_to_end(self, args):
        """Runs run.sh on the folder to its end: (status, stdout, stderr)."""
        p = subprocess.run(["bash", RUN_SH, *args], env=self.env(), stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=HANG_GUARD_S)
        return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")

    def captured_video(self):
        """True when the stream the board keeps in out.ts holds video."""
        try:
            with open(self.folder.path("out.ts"), "rb") as f:
                return video_pes_start(f.read())
        except FileNotFoundError:
            return False

    def run_until_streaming(self, args, streaming, while_streaming=None):
        """Runs run.sh on the folder until streaming() holds (or run.sh ends), calls
        while_streaming(what run.sh has printed on standard error) when given, then
        quits through the console unless while_streaming returned True (it stopped
        the encoder itself): (status, stdout, stderr)."""
        env = self.env()
        out_path = os.path.join(self.folder.top, "stdout")
        err_path = os.path.join(self.folder.top, "stderr")
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            p = subprocess.Popen(["bash", RUN_SH, *args], env=env, stdin=subprocess.DEVNULL,
                                 stdout=out, stderr=err)
        console = Console(self.folder)
        try:
            wait_until(lambda: p.poll() is not None or streaming(), "the stream", HANG_GUARD_S)
            stopped = False
            if p.poll() is None and while_streaming is not None:
                with open(err_path, errors="replace") as f:
                    stopped = while_streaming(f.read())
            if p.poll() is None and not stopped:
                console.send("encoder quit\n", timeout=HANG_GUARD_S / 10)
            p.wait(timeout=HANG_GUARD_S)
        finally:
            console.close()
            if p.poll() is None:
                p.kill()
                p.wait()
        with open(out_path, errors="replace") as f:
            stdout = f.read()
        with open(err_path, errors="replace") as f:
            stderr = f.read()
        return p.returncode, stdout, stderr

    def run_stop_line(self, banner):
        """Runs run.sh's stop command as printed: (status, seconds it took)."""
        started = time.monotonic()
        p = subprocess.run(["sh", "-c", printed_command(banner, "stop").split("another terminal: ", 1)[1]],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=HANG_GUARD_S / 4)
        return p.returncode, time.monotonic() - started

    def test_new_folder_carries_the_asked_standard_and_starts_without_failures(self):
        # Only board.conf is there, with a signal the encoder is not asked for and a
        # setting of its own that has to stay.
        self.folder.write("board.conf", "kudp_capture = out.ts\nstandard = 720p\n")
        banners = []

        def stop_as_printed(banner):
            banners.append(banner)
            self.assertEqual(self.run_stop_line(banner)[0], 0)
            return True

        status, stdout, stderr = self.run_until_streaming(["-r", "__PAL__"], self.captured_video, stop_as_printed)
        self.assertEqual(len(banners), 1, stdout[-2000:] + stderr)
        self.assertEqual(status, 0, stdout[-2000:] + stderr)
        self.assertIn("Set video_std = VideoStd_D1_PAL\n", stdout)
        self.assertIn("CMD>> encoder quit\n", stdout)
        self.assertNotIn("Open configure file", stdout)
        self.assertEqual(self.folder.read("board.conf"), "kudp_capture = out.ts\nstandard = PAL\n")
        self.assertIn("firmware_version = Rel_NONE-SD\n", stdout)
        self.assertIn("address = 127.0.0.1\n", stdout)
        self.assertIn("multicast_port = 5004\n", stdout)
        self.assertEqual(self.folder.read("interfaces"), self.folder.read("etc/network/interfaces"))
        self.assertTrue(os.path.isdir(self.folder.path("tmp")))
        self.assertIn(f"run.sh: board folder {self.folder.root}, signal PAL\n", stderr)
        self.assertIn("run.sh: streaming to udp://127.0.0.1:5004 ", stderr)
        self.assertIn("run.sh: stop: Ctrl-C, or in another terminal: "
                      f"timeout 5 sh -c \"echo 'encoder quit' > {self.folder.path('tmp/ndctrl_console')}\"\n", stderr)
        # With no encoder to read the pipe, the stop line gives up instead of hanging.
        status, took = self.run_stop_line(stderr)
        self.assertEqual(status, 124)
        self.assertGreaterEqual(took, 5)

    def test_the_size_line_names_the_size_at_the_gop_of_the_configuration(self):
        # The size comes with each IDR picture. Run as printed just after one has
        # left, the line has to read until the next, a whole GOP later: in PAL, the
        # longest picture period, 1.2 s with a GOP of 30 and 2.4 s with 60.
        cases = [  # (the lines added to run.sh's own configuration, the GOP)
            ("", 30),
            ("u4_intra_prd 60\n", 60),
        ]
        cfg = "qel/vid_enc_cfg_720x480.txt"
        for added, gop in cases:
            with self.subTest(gop=gop):
                shutil.rmtree(self.folder.root, ignore_errors=True)
                self.folder.write("board.conf", "kudp_capture = out.ts\n")
                self.run_to_end(["-h"])  # lays out the folder with run.sh's configuration
                self.folder.write(cfg, self.folder.read(cfg) + added)
                seen = []

                def size_after_an_idr_picture(banner):
                    start = os.path.getsize(self.folder.path("out.ts"))

                    def idr_left():
                        with open(self.folder.path("out.ts"), "rb") as f:
                            return sps_starts_after(f.read(), start)

                    wait_until(idr_left, "an IDR picture", HANG_GUARD_S / 4, pause=0.005)
                    seen.append(subprocess.run(["sh", "-c", printed_command(banner, "video size")],
                                               stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                               errors="replace", timeout=HANG_GUARD_S / 4).stdout)

                status, stdout, stderr = self.run_until_streaming(["-r", "__PAL__"], self.captured_video,
                                                                  size_after_an_idr_picture)
                self.assertEqual(status, 0, stdout[-2000:] + stderr)
                self.assertIn(f"gbl_gop_size = {gop}\n", stdout)
                self.assertEqual(len(seen), 1, stdout[-2000:] + stderr)
                self.assertRegex(seen[0], r"^ *Stream #0:0\[0x100\]: Video: h264 .*, 704x576[ ,]")

    def test_the_banner_reads_the_gop_and_port_as_the_encoder_does(self):
        # The size probe reads 40 ms a picture of the GOP and 0.3 s more. Without a
        # signal the encoder ends after printing what it took from the file.
        cases = [  # (lines of the configuration, the GOP and the port the encoder takes)
            ("", 30, 1234),
            ("u4_intra_prd 10\n", 10, 1234),
            ("u4_intra_prd 9\n", 60, 1234),  # outside 10 to 60: 60
            ("u4_intra_prd 60\n", 60, 1234),
            ("u4_intra_prd 61\n", 60, 1234),
            ("u4_intra_prd = 45 # mine\n", 45, 1234),
            ("\tu4_intra_prd\t+12\r\n", 12, 1234),
            ("u4_intra_prd 0x14\n", 20, 1234),
            ("u4_intra_prd 020\n", 16, 1234),
            ("u4_intra_prd 25fps\n", 25, 1234),
            ("u4_intra_prd 50\nu4_intra_prd 40\n", 40, 1234),  # a later line wins
            ("u4_intra_prd 50\nu4_intra_prd\n", 50, 1234),  # a key without a value is no line
            ("# u4_intra_prd 50\n", 30, 1234),
            ("u4_intra_prdx 50\n", 30, 1234),
            ("u4_intra_prd -30\n", 60, 1234),
            ("u4_intra_prd -4294967246\n", 50, 1234),  # negated modulo 2^32
            ("u4_intra_prd 4294967306\n", 60, 1234),  # beyond 32 bits: saturated
            ("u4_intra_prd twelve\n", 60, 1234),  # no digits: 0
            ("multicast_port 4294967295\n", 30, -1),  # the 32 bits are signed
        ]
        for lines, gop, port in cases:
            with self.subTest(lines=lines):
                shutil.rmtree(self.folder.root, ignore_errors=True)
                self.folder.write("board.conf", "video_signal = absent\n")
                self.folder.write("qel/vid_enc_cfg_720x480.txt", "multicast_address 127.0.0.1\n" + lines)
                status, stdout, stderr = self.run_to_end([])
                self.assertEqual(status, 255, stdout[-2000:] + stderr)
                self.assertEqual(gop_taken(stdout), gop, stdout[-2000:])
                self.assertIn(f"dest_ip:127.0.0.1, dest_porit:{port}\n", stdout)
                self.assertIn(f" -analyzeduration {gop * 40000 + 300000} udp://127.0.0.1:{port} 2>&1", stderr)

    def test_kept_configuration_names_the_destination(self):
        receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(receiver.close)
        receiver.bind(("127.0.0.1", 0))
        receiver.setblocking(False)
        port = receiver.getsockname()[1]
        # A board left on PAL by an earlier run; the port is written as the encoder
        # reads it (the later line wins, hexadecimal, a trailing comment).
        self.folder.write("board.conf", "# mine\nstandard = PAL\n")
        self.folder.write("qel/vid_enc_cfg_720x480.txt",
                          "multicast_port = 5004\n"
                          "multicast_address=127.0.0.1#here\n"
                          f"  multicast_port\t0x{port:x} # mine\n")
        received = bytearray()

        def streaming():
            try:
                while True:
                    received.extend(receiver.recv(2048))
            except BlockingIOError:
                pass
            return video_pes_start(bytes(received))

        status, stdout, stderr = self.run_until_streaming([], streaming)
        self.assertEqual(status, 0, stdout[-2000:] + stderr)
        self.assertIn("Set video_std = VideoStd_D1_NTSC\n", stdout)
        self.assertIn(f"run.sh: streaming to udp://127.0.0.1:{port} ", stderr)
        self.assertIn(f"ffplay -max_probe_packets 1 -analyzeduration 100000 udp://127.0.0.1:{port}\n", stderr)
        self.assertIn("run.sh: video size: ffprobe -hide_banner -max_probe_packets 1 -analyzeduration 1500000 "
                      f"udp://127.0.0.1:{port} 2>&1 | grep Video:\n", stderr)
        self.assertEqual(self.folder.read("board.conf"), "# mine\nstandard = NTSC\n")
        self.assertNotIn("vid_enc_cfg_720x480.txt) failed", stdout)

    def test_a_speech_file_leaves_the_audio_out(self):
        # encode takes no speech file beside -a: with -s, in any form getopt_long
        # reads, run.sh adds no -a. Without a signal the encoder ends at once
        # (status 255) after reading its command line; a refused one ends with 1.
        cases = [
            (["-s", "demo.g711"], False),
            (["-sdemo.g711"], False),
            (["--speechfile=demo.g711"], False),
            (["--speech", "demo.g711"], False),  # an abbreviation
            (["-b", "2500000", "-s", "demo.g711", "-r", "__NTSC__"], False),
            ([], True),
            (["-r", "-s"], True),  # -s is the value of -r here
            (["-b", "2500000"], True),
        ]
        for args, audio in cases:
            with self.subTest(args=args):
                shutil.rmtree(self.folder.root, ignore_errors=True)
                self.folder.write("board.conf", "video_signal = absent\n")
                status, stdout, stderr = self.run_to_end(args)
                self.assertEqual(status, 255, stdout[-2000:] + stderr)
                self.assertIn("Error: Sigal lost, quit fast!!!", stderr)
                self.assertEqual("qelDbg: argsp->audioFile=demo.aac\n" in stdout, audio, stdout[-2000:])

    def test_a_speech_file_streams_the_video(self):
        self.folder.write("board.conf", "kudp_capture = out.ts\n")
        status, stdout, stderr = self.run_until_streaming(["-s", "demo.g711"], self.captured_video)
        self.assertEqual(status, 0, stdout[-2000:] + stderr)
        self.assertIn("CMD>> encoder quit\n", stdout)
        self.assertNotIn("argsp->audioFile", stdout)
        self.assertNotIn("Usage", stderr)

    def test_the_hint_for_a_destination_outside_loopback_follows_the_network_setting(self):
        # The board sends outside 127.0.0.0/8 only with `network = real`, read as the
        # board reads board.conf. -h ends the encoder before it opens any device, so
        # nothing is sent whatever the setting.
        hint = "run.sh: the simulated board sends only to 127.0.0.0/8 (board.conf: network = {}): " \
               "nothing arrives at {}\n"
        cases = [  # (destination, board.conf, the network named in the hint or None)
            ("192.0.2.1", "", "loopback"),
            ("192.0.2.1", "network = loopback\n", "loopback"),
            ("192.0.2.1", "network = real\n", None),
            ("192.0.2.1", "network=real \t\r\n", None),
            ("239.255.42.44", "  network =real# mine\n", None),
            ("192.0.2.1", "network = real\nnetwork = loopback\n", "loopback"),  # a later line wins
            ("192.0.2.1", "# network = real\n", "loopback"),
            ("127.0.0.1", "", None),
        ]
        for address, conf, network in cases:
            with self.subTest(address=address, conf=conf):
                shutil.rmtree(self.folder.root, ignore_errors=True)
                self.folder.write("board.conf", conf)
                self.folder.write("qel/vid_enc_cfg_720x480.txt", f"multicast_address {address}\n")
                status, stdout, stderr = self.run_to_end(["-h"])
                self.assertEqual(status, 0, stderr)
                self.assertIn("Usage", stderr)
                self.assertIn(f"run.sh: streaming to udp://{address}:1234 ", stderr)
                if network is None:
                    self.assertNotIn("nothing arrives", stderr)
                else:
                    self.assertIn(hint.format(network, address), stderr)


if __name__ == "__main__":
    harness.main()
