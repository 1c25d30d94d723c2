"""Helpers of the video-road tests: a streaming board, the console pipe, the
caption queue and a small transport-stream reader."""
import array
import ctypes
import fcntl
import json
import os
import subprocess
import sys
import termios
import threading
import time

import harness

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../tools"))
import soak  # noqa: E402  (its measures of what the machine took from the encoder)
from stream_check import StreamCheck  # noqa: E402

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


# ---- What the machine took from the encoder ------------------------------------

class MachineWatch:
    """Watches a running encoder as the soak does: how long its real-time
    threads waited for a CPU, and the stretches in which a CPU stood still (a
    virtual machine's host took it away). A real-time margin that the encoder
    missed is the machine's when, in the second up to it and half a second
    after, the machine took at least half the margin from the encoder;
    otherwise it is a fault of the system."""

    def __init__(self, pid):
        self.waits = soak.ThreadWaits(pid, keep=3600.0)
        self.stalls = soak.CpuStalls(self.probe_path(), keep=3600.0)

    @staticmethod
    def probe_path():
        return os.environ.get("CPU_STALL_PROBE",
                              os.path.join(os.path.dirname(harness.ENCODE), "tests/tools/cpu_stall_probe"))

    def took(self, t0, t1):
        """(ms, what) the machine took from the encoder within [t0, t1] (monotonic clock)."""
        waited, who = self.waits.longest(t0, t1)
        stall, cpu = self.stalls.longest(t0, t1)
        where = f"; CPU {cpu} stood still {stall:.1f} ms" if cpu >= 0 else "; no CPU stood still"
        return max(waited, stall), f"run-queue waits of {who}{where}"

    def faults(self, misses):
        """Of the missed margins (wall, margin ms, detail), those the machine does
        not explain, each with what the machine took; and how many it explains."""
        out, explained = [], 0
        for wall, margin_ms, detail in misses:
            took, what = self.took(wall - 1.0, wall + 0.5)
            if took >= margin_ms / 2:
                explained += 1
            else:
                out.append(f"{detail}: the machine took only {took:.1f} ms ({what})")
        return out, explained

    def close(self):
        self.waits.close()
        self.stalls.close()


class StreamWatch:
    """Checks the stream as it goes, as the soak does (tests/tools/stream_check.py):
    the records the system wrote (the board's record log, board.conf
    "kudp_records = records.bin") and the datagrams the driver sent to rx, every
    missed real-time margin judged against what the machine took from the
    encoder. Started once the encoder runs (its pid); finish() ends the watch
    and gives the checker."""

    def __init__(self, board, rx, pid, standard="NTSC", field_split=False, time_scale=TIME_SCALE):
        self.machine = MachineWatch(pid)
        self.events = []
        self.check = StreamCheck(standard, field_split=field_split, time_scale=time_scale,
                                 cpu_wait=self.machine.took, log=self.events.append)
        self.records = soak.RecordLog(board.path("records.bin"))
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


# ---- System V caption queue (key 2004) ---------------------------------------

_libc = ctypes.CDLL(None, use_errno=True)


class _CaptionMsg(ctypes.Structure):
    _fields_ = [("mtype", ctypes.c_long), ("body", ctypes.c_ubyte * 8)]


def send_caption(cc_bytes, seq):
    """One caption message of type 1: four caption bytes and a sequence number."""
    qid = _libc.msgget(2004, 0o1660)
    if qid < 0:
        raise OSError(ctypes.get_errno(), "msgget")
    m = _CaptionMsg()
    m.mtype = 1
    body = bytes(cc_bytes) + seq.to_bytes(2, "little") + b"\0\0"
    for i, v in enumerate(body):
        m.body[i] = v
    if _libc.msgsnd(qid, ctypes.byref(m), 8, 0) != 0:
        raise OSError(ctypes.get_errno(), "msgsnd")


# ---- Transport stream ----------------------------------------------------------

def _pts(b):
    return (((b[0] >> 1) & 7) << 30) | (b[1] << 22) | ((b[2] >> 1) << 15) | (b[3] << 7) | (b[4] >> 1)


def pes_pts(data, pid):
    """PTS of every PES that starts on pid, in stream order."""
    return [pts for _, pts in pes_pts_of(data, {pid})]


def pes_pts_of(data, pids):
    """(pid, PTS) of every PES that starts on one of pids, in stream order."""
    out = []
    for i in range(0, len(data) - 187, 188):
        pkt = data[i:i + 188]
        if pkt[0] != 0x47 or not (pkt[1] & 0x40):
            continue
        pid = (pkt[1] & 0x1F) << 8 | pkt[2]
        if pid not in pids:
            continue
        pos = 4
        if pkt[3] & 0x20:
            pos += 1 + pkt[4]
        if not (pkt[3] & 0x10) or pkt[pos:pos + 3] != b"\0\0\1":
            continue
        if pkt[pos + 7] & 0x80:
            out.append((pid, _pts(pkt[pos + 9:pos + 14])))
    return out


def pes_payloads(data, pid):
    """Payload of every PES on pid, in stream order (PES header taken off)."""
    out = []
    for i in range(0, len(data) - 187, 188):
        pkt = data[i:i + 188]
        if pkt[0] != 0x47 or ((pkt[1] & 0x1F) << 8 | pkt[2]) != pid or not (pkt[3] & 0x10):
            continue
        pos = 4
        if pkt[3] & 0x20:
            pos += 1 + pkt[4]
        if pkt[1] & 0x40:
            if pkt[pos:pos + 3] != b"\0\0\1":
                continue
            out.append(bytearray())
            pos += 9 + pkt[pos + 8]
        elif not out:
            continue
        out[-1] += pkt[pos:]
    return [bytes(p) for p in out]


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


def wait_for_access_units(board, count, timeout=HANG_GUARD_S):
    """Waits until the sent stream holds count video access units (each look
    reads the whole stream: a few looks a second)."""
    wait_until(lambda: access_units(board) >= count, f"{count} access units", timeout, pause=0.2)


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
