"""The soak's own checks fire: an encoder that runs but never streams ends it
with an error, memory and descriptors are judged from two board minutes on (and
a shorter run says it was not judged), and the record log it reads is given back
to memory as it goes."""
import contextlib
import io
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import record_log  # noqa: E402
import soak  # noqa: E402


class Memory(unittest.TestCase):
    def test_judged_from_the_first_minute_on(self):
        rows = [
            # samples (board minute, RSS kB, peak kB, descriptors), expected (kind, severity)
            ("steady", [(0, 9000, 9000, 20), (1, 50000, 50000, 30), (2, 50500, 50600, 30)], []),
            ("start-up growth before minute 1 is no growth",
             [(0, 9000, 9000, 20), (1, 50000, 50000, 30), (2.5, 50000, 50000, 30)], []),
            ("RSS grows", [(0, 9000, 9000, 20), (1, 50000, 50000, 30), (2, 51100, 51100, 30)],
             [("rss-growth", "error")]),
            ("a descriptor more", [(0, 9000, 9000, 20), (1, 50000, 50000, 30), (2, 50000, 50000, 31)],
             [("descriptors", "error")]),
            ("a descriptor back", [(0, 9000, 9000, 20), (1, 50000, 50000, 30), (2, 50000, 50000, 29),
                                   (3, 50000, 50000, 30)], [("descriptors", "error")]),
            ("shorter than two board minutes", [(0, 9000, 9000, 20), (1, 50000, 50000, 30)],
             [("memory-unjudged", "known")]),
            ("shorter than a board minute", [(0, 9000, 9000, 20), (0.5, 9000, 9000, 20)],
             [("memory-unjudged", "known")]),
        ]
        for name, samples, expected in rows:
            with self.subTest(name):
                events = []
                soak.judge_memory(samples, lambda kind, severity, detail: events.append((kind, severity)))
                self.assertEqual(events, expected)


class RecordLogWindow(unittest.TestCase):
    def test_records_read_whole_and_given_back(self):
        folder = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
        path = os.path.join(folder, "records.bin")
        self.addCleanup(lambda: (os.path.exists(path) and os.remove(path), os.rmdir(folder)))
        record = bytes(range(256)) * 5 + bytes(46)  # 1326 bytes
        entry = len(record).to_bytes(2, "little") + record
        log = record_log.RecordLog(path)
        self.addCleanup(log.close)
        self.assertEqual(log.records(), [])  # not there yet
        old = record_log.RECORD_LOG_FREE
        record_log.RECORD_LOG_FREE = 1 << 20
        self.addCleanup(setattr, record_log, "RECORD_LOG_FREE", old)
        got = 0
        with open(path, "ab", buffering=0) as f:
            for _ in range(8):
                data = entry * 1000
                # Written in two parts, split inside a record.
                f.write(data[:700001])
                got += len(log.records())
                f.write(data[700001:])
                got += len(log.records())
        self.assertEqual(got, 8000)
        size = os.stat(path).st_size
        self.assertEqual(size, 8000 * len(entry))
        # What is held is what was not read, with less than a piece to free.
        self.assertLess(os.stat(path).st_blocks * 512, record_log.RECORD_LOG_FREE + 8192)
        self.assertGreater(log.most_held, record_log.RECORD_LOG_FREE)


class NoStream(unittest.TestCase):
    def test_an_encoder_that_runs_without_streaming(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(lambda: (os.remove(os.path.join(folder, "encode")), os.rmdir(folder)))
        fake = os.path.join(folder, "encode")
        with open(fake, "w") as f:
            f.write("#!/bin/sh\nexec sleep 600\n")
        os.chmod(fake, 0o755)
        saved = soak.ENCODE, soak.STREAM_WAIT_S
        soak.ENCODE, soak.STREAM_WAIT_S = fake, 2.0
        self.addCleanup(lambda: (setattr(soak, "ENCODE", saved[0]), setattr(soak, "STREAM_WAIT_S", saved[1])))
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            status = soak.main(["soak.py", "1"])
        self.assertEqual(status, 1, out.getvalue())
        self.assertIn("soak event: error no-stream", out.getvalue())
        self.assertIn("RSS and descriptors not judged", out.getvalue())
        kept = [l for l in out.getvalue().splitlines() if l.startswith("soak: board folder kept")]
        self.assertEqual(len(kept), 1)
        import shutil
        shutil.rmtree(kept[0].split(": ")[-1], ignore_errors=True)


class Board(unittest.TestCase):
    def test_the_pattern_goes_to_the_board(self):
        # --pattern NAME puts the board's picture pattern in board.conf; without
        # it the board keeps its default; an unknown name or a missing one is
        # the usage.
        for rule, pattern, line in (("default", None, None), ("detail", "detail", "pattern = detail")):
            with self.subTest(rule), tempfile.TemporaryDirectory() as root:
                soak.make_board(root, 5004, 1, pattern)
                with open(os.path.join(root, "board.conf")) as f:
                    lines = f.read().splitlines()
                self.assertEqual([l for l in lines if l.startswith("pattern")], [line] if line else [])
        for argv in (["soak.py", "--pattern"], ["soak.py", "--pattern", "zone", "1"], ["soak.py", "--pattern", "1"]):
            with self.subTest(argv=argv), self.assertRaises(SystemExit) as e:
                soak.main(argv)
            self.assertEqual(e.exception.code, soak.USAGE)


if __name__ == "__main__":
    unittest.main(verbosity=2)
