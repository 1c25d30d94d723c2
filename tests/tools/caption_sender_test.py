"""The caption sender's command line: its usage on --help, and a clear error (status
2, no traceback) for a command line it cannot take. Every case here ends before
anything is put on the machine-wide queue."""
import os
import subprocess
import sys
import unittest

SENDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "caption_sender.py")


def run(*args):
    return subprocess.run([sys.executable, SENDER, *args], capture_output=True, text=True, timeout=60)


class CommandLine(unittest.TestCase):
    def test_help_gives_the_usage(self):
        for flag in ("--help", "-h"):
            with self.subTest(flag=flag):
                r = run(flag)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(r.stdout.startswith("usage: caption_sender.py [-h] RATE [COUNT]\n"), r.stdout)
                self.assertIn("key 2004", r.stdout)
                self.assertEqual(r.stderr, "")

    def test_a_command_line_it_cannot_take_is_an_error(self):
        cases = [
            ((), "the following arguments are required: RATE"),
            (("0",), "argument RATE: not a number of messages a second above 0: '0'"),
            (("-1",), "argument RATE: not a number of messages a second above 0: '-1'"),
            (("x",), "argument RATE: not a number of messages a second above 0: 'x'"),
            (("inf",), "argument RATE: not a number of messages a second above 0: 'inf'"),
            (("nan",), "argument RATE: not a number of messages a second above 0: 'nan'"),
            (("1", "-1"), "argument COUNT: not a count of messages, 0 or more: '-1'"),
            (("1", "1.5"), "argument COUNT: not a count of messages, 0 or more: '1.5'"),
            (("1", "2", "3"), "unrecognized arguments: 3"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertEqual(r.stderr, f"usage: caption_sender.py [-h] RATE [COUNT]\n"
                                           f"caption_sender.py: error: {message}\n")
                self.assertEqual(r.stdout, "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
