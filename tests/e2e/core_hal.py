"""The FPGA register device is missing: start-up ends at once with status 1."""
import harness


class FpgaDeviceMissing(harness.BoardTest):
    def test_hal_init_failure_ends_the_start_up(self):
        self.board.write("board.conf", "fpga = absent\n")
        self.board.write("qel/vid_enc_cfg_720x480.txt", "u4_intra_prd = 20\n")
        r = self.board.run(["-v", "clip.264"])
        self.assertEqual((r.status, r.stderr, r.stdout), (1, "Error: hal_init() failed .exit.\n", ""))

    def test_fpga_present_starts(self):
        self.board.write("board.conf", "fpga = present\n")
        r = self.board.run(["-v", "clip.264"])
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.assertTrue(r.stdout.startswith("qelDbg: Encoder started.\n"))


if __name__ == "__main__":
    harness.main()
