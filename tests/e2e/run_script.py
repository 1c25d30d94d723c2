"""scripts/run.sh: the board folder it lays out, the signal it puts on the board for
the standard the command line asks for, the audio it leaves out for a speech file,
and a banner that names the destination of the configuration file in use and says
whether anything arrives there. The streaming cases stream until the console's quit."""
import os
import shutil
import socket
import subprocess
import tempfile
import unittest

import harness
from road_util import Console, wait_until

RUN_SH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../scripts/run.sh")
HANG_GUARD_S = 200  # within the CTest timeout; every wait ends far earlier when all is well


def video_pes_start(data: bytes) -> bool:
    """True when data (whole 188-byte packets) holds the start of a PES on PID 0x100."""
    for at in range(0, len(data) - 187, 188):
        p = data[at:at + 188]
        if p[0] == 0x47 and p[1] & 0x40 and ((p[1] & 0x1F) << 8 | p[2]) == 0x100 and p[3] & 0x10:
            return True
    return False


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
        quits through the console: (status, stdout, stderr)."""
        env = self.env()
        out_path = os.path.join(self.folder.top, "stdout")
        err_path = os.path.join(self.folder.top, "stderr")
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            p = subprocess.Popen(["bash", RUN_SH, *args], env=env, stdin=subprocess.DEVNULL,
                                 stdout=out, stderr=err)
        console = Console(self.folder)
        try:
            wait_until(lambda: p.poll() is not None or streaming(), "the stream", HANG_GUARD_S)
            if p.poll() is None and while_streaming is not None:
                with open(err_path, errors="replace") as f:
                    while_streaming(f.read())
            if p.poll() is None:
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

    def test_new_folder_carries_the_asked_standard_and_starts_without_failures(self):
        # Only board.conf is there, with a signal the encoder is not asked for and a
        # setting of its own that has to stay.
        self.folder.write("board.conf", "kudp_capture = out.ts\nstandard = 720p\n")
        seen = []

        def size_line(banner):
            # The line run.sh prints for the video size, run as printed, names it.
            prefix = "run.sh: video size: "
            lines = [line[len(prefix):] for line in banner.splitlines() if line.startswith(prefix)]
            self.assertEqual(len(lines), 1, banner)
            seen.append(subprocess.run(["sh", "-c", lines[0]], stdin=subprocess.DEVNULL, capture_output=True,
                                       text=True, errors="replace", timeout=HANG_GUARD_S / 4).stdout)

        status, stdout, stderr = self.run_until_streaming(["-r", "__PAL__"], self.captured_video, size_line)
        self.assertEqual(len(seen), 1, stdout[-2000:] + stderr)
        self.assertRegex(seen[0], r"^ *Stream #0:0\[0x100\]: Video: h264 .*, 704x576[ ,]")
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
        self.assertIn(f'echo "encoder quit" > {self.folder.path("tmp/ndctrl_console")}\n', stderr)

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
