"""Helpers of the video-road tests: a streaming board, the console pipe, the
caption queue, the encoder's "Wrong FPGA_PCR" lines and what the sent stream
holds (read with the tools' transport-stream reader)."""
import array
import fcntl
import json
import os
import re
import subprocess
import sys
import termios
import threading
import time

import harness

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../tools"))
from machine_watch import MachineRule  # noqa: E402
from record_log import RecordLog  # noqa: E402
from stream_check import StreamCheck  # noqa: E402
from ts_read import pes_payloads, pes_pts, pes_pts_of  # noqa: E402,F401  (the road tests read the stream here)

CAPTURE = "kudp.ts"
# The board clock starts at one minute; picture n of the NTSC signal starts at
# clock_start + n x 900900.
CLOCK_START = 60 * 27000000
DEST_PORT = 15234
# How much faster than the wall clock the board runs (1 for sanitizer builds).
TIME_SCALE = int(os.environ.get("ROAD_TIME_SCALE", "4"))


def streaming_board(conf="", cfg="", standard="NTSC", time_scale=None):
    """A board that streams to 127.0.0.1 and keeps the sent stream in kudp.ts."""
    b = harness.Board()
    time_scale = time_scale or TIME_SCALE
    b.write("board.conf", f"standard = {standard}\ntime_scale = {time_scale}\n"
                          f"kudp_capture = {b.path(CAPTURE)}\n" + conf)
    b.write("qel/vid_enc_cfg_720x480.txt",
            f"multicast_address 127.0.0.1\nmulticast_port {DEST_PORT}\nu4_intra_prd 30\n" + cfg)
    b.write("interfaces", "iface lo inet static\n    address 127.0.0.1\n")
    os.mkfifo(b.path("tmp/ndctrl_console"))
    return b


class Console:
    """The operator's side of the console pipe: one write per command, each
    taken by the console before the next goes (two in the pipe at once would be
    read as one)."""

    def __init__(self, board):
        self.path = board.path("tmp/ndctrl_console")
        self.fd = None

    def send(self, text, timeout=20):
        if self.fd is None:
            deadline = time.monotonic() + timeout
            while True:
                try:
                    self.fd = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK)
                    break
                except OSError:  # no reader yet
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.05)
        os.write(self.fd, text.encode())
        # The console reads a command a second: wait until it has taken this one,
        # however late the machine lets it run (the timeout is a hang guard).
        wait_until(lambda: self.unread() == 0, f"the console taking {text!r}", 10 * timeout, pause=0.02)

    def unread(self):
        """Bytes in the pipe that the console has not read yet."""
        waiting = array.array("i", [0])
        fcntl.ioctl(self.fd, termios.FIONREAD, waiting)
        return waiting[0]

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


# Hang guard of every wait for the encoder: far beyond what a sanitizer build on a
# machine whose every core is busy needs (the CTest timeout still bounds the whole).
HANG_GUARD_S = 600


def wait_until(cond, what, timeout=HANG_GUARD_S, pause=0.05):
    """Waits, sleeping `pause` s between looks, until cond() holds. `what` names
    the condition in the failure (a callable: called then, for what it shows)."""
    timeout = harness.hang_guard(timeout)
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what() if callable(what) else what}: not within {timeout} s")
        time.sleep(pause)


def run_with(board, args, actions, timeout=HANG_GUARD_S):
    """Starts encode, runs actions(process) beside it, waits for the end. What
    the encoder has printed so far is p.printed() (as far as it flushed it)."""
    p = board.start(args)
    out = {"out": bytearray(), "err": bytearray()}

    def drain(name, stream):
        with stream:
            while chunk := stream.read1(65536):
                out[name] += chunk

    p.printed = lambda: bytes(out["out"]).decode(errors="replace")

    readers = [threading.Thread(target=drain, args=(n, s)) for n, s in (("out", p.stdout), ("err", p.stderr))]
    for t in readers:
        t.start()
    try:
        actions(p)
        p.wait(timeout=harness.hang_guard(timeout))
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        for t in readers:
            t.join()
    return harness.Result(p.returncode, out["out"].decode(errors="replace"), out["err"].decode(errors="replace"))


# ---- Whose a missed real-time margin was -----------------------------------------

PROBE = os.environ.get("CPU_STALL_PROBE",
                       os.path.join(os.path.dirname(harness.ENCODE), "tests/tools/cpu_stall_probe"))


# A build that looks for races (ThreadSanitizer) encodes too slowly to keep real
# time: there a missed real-time margin is printed as a note with the rule's
# evidence, not judged (E2E_MARGINS=notes). A race report still fails the run:
# the encoder ends with the sanitizer's status.
MARGINS_NOTED = os.environ.get("E2E_MARGINS") == "notes"


def margin_faults(rule, misses):
    """Of the missed margins [(kind, wall, margin ms, detail, loss ms)], those
    the rule does not put down to the machine, and how many it does
    (rule.faults); none where margins are noted, each then printed with its
    evidence."""
    faults, machine = rule.faults(misses)
    if MARGINS_NOTED:
        for f in faults:
            print(f"note (margins are not judged in this build): {f}")
        return [], machine
    return faults, machine


def watch_machine(pid):
    """The machine rule (tests/tools/machine_rule.py) watching the running encoder
    pid: judge(kind, wall, margin_ms, loss_ms) and faults([(kind, wall, margin_ms, detail, loss_ms)])."""
    return MachineRule(pid, PROBE)


class StreamWatch:
    """Checks the stream as it goes, as the soak does (tests/tools/stream_check.py):
    the records the system wrote (the board's record log, board.conf
    "kudp_records = records.bin") and the datagrams the driver sent to rx, every
    missed real-time margin judged by the machine rule. Started once the
    encoder runs (its pid); finish() ends the watch and gives the checker."""

    def __init__(self, board, rx, pid, standard="NTSC", field_split=False, time_scale=TIME_SCALE):
        self.machine = watch_machine(pid)
        self.events = []
        self.check = StreamCheck(standard, field_split=field_split, time_scale=time_scale,
                                 machine=self.machine.judge, log=self.events.append,
                                 judge_margins=not MARGINS_NOTED)
        self.records = RecordLog(board.path("records.bin"))
        self.rx = rx
        self.rx.setblocking(False)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def feed(self):
        now = time.monotonic()
        try:
            while True:
                self.check.feed_datagram(self.rx.recv(2048), now)
        except BlockingIOError:
            pass
        for r in self.records.records():
            self.check.feed_record(r, now)
        self.check.settle(now)

    def run(self):
        while not self.stop.wait(0.02):
            self.feed()

    def finish(self):
        if not self.stop.is_set():
            self.stop.set()
            self.thread.join()
            self.feed()
            self.check.finish()
            self.machine.close()
            self.records.close()
        return self.check

    close = finish


# ---- The stream and the encoder's own account of it ---------------------------------

def faked_clocks(stdout):
    """The pictures that the video thread presented from a predicted clock
    because their stamp stepped wrong ("Wrong FPGA_PCR, use faked pcr(...)"):
    the picture clock handed out -> the stamp read, which it published as the
    video clock (both 27 MHz / 300, 90 kHz)."""
    found = re.findall(r"Wrong FPGA_PCR, use faked pcr\((\d+)\), fpga_pcr_base=0x([0-9a-f]+),", stdout)
    return {int(clock) // 300: int(base, 16) for clock, base in found}


def nal_units(au):
    """The NAL units of an Annex B access unit: (nal_unit_type, bytes after the start code)."""
    starts = []
    i = au.find(b"\0\0\1")
    while i >= 0:
        starts.append(i + 3)
        i = au.find(b"\0\0\1", i + 3)
    units = []
    for n, s in enumerate(starts):
        end = starts[n + 1] - 3 if n + 1 < len(starts) else len(au)
        nal = au[s:end].rstrip(b"\0")
        units.append((nal[0] & 0x1F if nal else None, nal))
    return units


def access_units(board):
    """Video access units in the sent stream so far."""
    try:
        return len(pes_pts(board.read(CAPTURE), 0x100))
    except FileNotFoundError:
        return 0


def wait_for_access_units(board, count, timeout=HANG_GUARD_S, process=None):
    """Waits until the sent stream holds count video access units (each look
    reads the whole stream: a few looks a second). With the encoder's process
    given, an encoder that ends first fails the wait at once."""
    def ended():
        return process is not None and process.poll() is not None

    wait_until(lambda: ended() or access_units(board) >= count, f"{count} access units", timeout, pause=0.2)
    if ended() and access_units(board) < count:
        raise AssertionError(f"the encoder ended (status {process.returncode}) with "
                             f"{access_units(board)} of {count} access units sent")


def steps(values):
    return [b - a for a, b in zip(values, values[1:])]


def ffprobe_streams(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-show_streams", "-of", "json", path],
                       capture_output=True, text=True, timeout=60)
    return json.loads(r.stdout or "{}").get("streams", [])


def decode_errors(path, stream="v", decoder="h264"):
    """Messages of the decoder while decoding the whole video (or audio) stream."""
    r = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", f"0:{stream}:0", "-f", "null", "-"],
                       capture_output=True, text=True, timeout=120)
    return [l for l in r.stderr.splitlines() if l.startswith("[" + decoder)]


def caption_frames(path):
    """Number of decoded pictures that carry A/53 caption side data."""
    r = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_frames",
                        "-show_entries", "frame_side_data=side_data_type", "-of", "json", path],
                       capture_output=True, text=True, timeout=120)
    frames = json.loads(r.stdout or "{}").get("frames", [])
    return sum(1 for f in frames
               if any("A53" in s.get("side_data_type", "") for s in f.get("side_data_list", [])))
