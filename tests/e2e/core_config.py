"""Start-up on a board folder: the configuration files it loads (their prints,
defaults when files are missing) and the settings derived from them."""
import os
import harness

MISSING = (
    "Open configure file (/qel/vid_enc_def_cfg.txt) failed!\n"
    "Open configure file (/etc/network/interfaces) failed!\n"
    "Open configure file (/qel/vid_enc_cfg_720x480.txt) failed!\n"
)
STARTED = "qelDbg: Encoder started.\n"


def startup_lines(stdout):
    """What start-up prints up to its derived settings (the threads print after it)."""
    cut = stdout.find("VID_BOBALG_EN = ")
    return stdout if cut < 0 else stdout[:stdout.index("\n", cut) + 1]


class ConfigurationLoad(harness.BoardTest):
    # A speech file starts no worker thread: start-up runs to its final sequence.
    def run_ok(self, args=("-s", "talk.g711")):
        r = self.board.run(list(args))
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.assertTrue(harness.ended_with_final_sequence(r.stdout), r.stdout[-500:])
        return startup_lines(r.stdout)

    def test_no_configuration_file_keeps_the_defaults(self):
        self.assertEqual(self.run_ok(), STARTED + MISSING +
                         "Set video_std = VideoStd_D1_NTSC\n"
                         "gbl_gop_size = 30\n"
                         "VID_BOBALG_EN = 00000001\n")

    def test_three_files_each_with_its_own_keys(self):
        self.board.write("qel/vid_enc_def_cfg.txt",
                         "firmware_version = Rel_2.0-HD\nmulticast_ttl = 9\n")
        self.board.write("etc/network/interfaces",
                         "# The loopback network interface\n"
                         "auto eth0\n"
                         "iface eth0 inet static\n"
                         "     address 10.1.2.3\n"
                         "\tnetmask=255.255.0.0\n"
                         "     gateway 10.1.0.1 # router\n")
        self.board.write("qel/vid_enc_cfg_720x480.txt",
                         "i4_bit_rate = 0x7A120\n"
                         "u4_intra_prd = 010\n"
                         "multicast_address = 1234567890123456789012345\n"
                         "multicast_port = abc\n"
                         "gmt_offset = -5\n"
                         "VidStd = __PAL__\n"
                         "bob_alg_en\n"
                         "firmware_version = not-here\n"
                         "ntp_server_address=#10.0.0.1\n"
                         "multicast_ttl 16 # hops\n")
        self.assertEqual(self.run_ok(), STARTED +
                         "firmware_version = Rel_2.0-HD\n"
                         "End of configuration file!\n"
                         "address = 10.1.2.3\n"
                         "netmask = 255.255.0.0\n"
                         "gateway = 10.1.0.1\n"
                         "End of configuration file!\n"
                         "i4_bit_rate = 500000\n"
                         "u4_intra_prd = 8\n"
                         "multicast_address = 12345678901234567890\n"
                         "multicast_port = 0\n"
                         "gmt_offset = -5\n"
                         "VidStd = __PAL__\n"
                         "ntp_server_address = 10.0.0.1\n"
                         "multicast_ttl = 16\n"
                         "End of configuration file!\n"
                         # VidStd plays no part: the standard comes from "-r".
                         "Set video_std = VideoStd_D1_NTSC\n"
                         "gbl_gop_size = 8\n"
                         "gbl_gop_size is out of range, use default value!!!\n"
                         "VID_BOBALG_EN = 00000001\n")

    def test_one_file_missing(self):
        self.board.write("qel/vid_enc_cfg_720x480.txt", "u4_intra_prd = 0x3C\nbob_alg_en = 2\n")
        self.assertEqual(self.run_ok(), STARTED +
                         "Open configure file (/qel/vid_enc_def_cfg.txt) failed!\n"
                         "Open configure file (/etc/network/interfaces) failed!\n"
                         "u4_intra_prd = 60\n"
                         "bob_alg_en = 2\n"
                         "End of configuration file!\n"
                         "Set video_std = VideoStd_D1_NTSC\n"
                         "gbl_gop_size = 60\n"
                         "VID_BOBALG_EN = 00000002\n")

    def test_long_and_odd_lines_are_safe(self):
        self.board.write("qel/vid_enc_cfg_720x480.txt",
                         "x" * 50000 + "\n" + "\0\x01\xff garbage\n" + "u4_intra_prd = 12 " + "y" * 5000 + "\n")
        out = self.run_ok()
        self.assertIn("u4_intra_prd = 12\nEnd of configuration file!\n", out)
        self.assertIn("gbl_gop_size = 12\n", out)


class VideoStandardChoice(harness.BoardTest):
    def test_standard_text_of_the_command_line(self):
        fallback = "Error: No valid VidStd setting found in file './vid_enc_cfg_720x480.txt', set to NTSC\n"
        rows = [
            ("__576I__", "Set video_std = VideoStd_D1_PAL\n"),
            ("__1080I__", "Set video_std = VideoStd_1080P_30\n"),
            ("__720P__", "Set video_std = VideoStd_720P_60\n"),
            ("720p", fallback + "Set video_std = VideoStd_D1_NTSC\n"),
            ("__PAL__" + "x" * 40, fallback + "Set video_std = VideoStd_D1_NTSC\n"),
        ]
        for text, lines in rows:
            with self.subTest(text=text):
                r = self.board.run(["-r", text, "-s", "talk.g711"])
                self.assertEqual((r.status, r.stderr), (0, ""))
                self.assertEqual(startup_lines(r.stdout), STARTED + MISSING + lines +
                                 "gbl_gop_size = 30\nVID_BOBALG_EN = 00000001\n")


if __name__ == "__main__":
    harness.main()
