"""The soak: `encode -v -a` with the field split and captions on a simulated board,
its stream checked as it goes, its memory and descriptors sampled every board minute.

    soak.py MINUTES [TIME_SCALE]

Runs the encoder found in ENCODE (default build/encode) for MINUTES of board time
(access units' PTS), with a caption sender process beside it, then quits it from
the console. Prints every event as it comes and one summary line at the end;
exits 1 on any error, 0 otherwise. Run it where nothing else binds the encoder's
UDP port or uses the caption queue (scripts/soak.sh gives it network and IPC
namespaces of its own).
"""
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../e2e"))
import harness  # noqa: E402
from stream_check import StreamCheck  # noqa: E402

ENCODE = os.environ.get("ENCODE", os.path.join(HERE, "../../build/encode"))
SO_RXQ_OVFL = 40
NTSC_RATE = 30000 / 1001
RSS_GROWTH_LIMIT_KB = 1024


def log(text):
    print(text, flush=True)


class ThreadWaits:
    """Samples how long each of a process's threads has waited for a CPU
    (/proc/PID/task/TID/schedstat: the run-queue wait) and its scheduling policy."""

    POLICIES = {0: "OTHER", 1: "FIFO", 2: "RR", 3: "BATCH", 5: "IDLE"}

    def __init__(self, pid, period=0.1, keep=30.0):
        self.pid = pid
        self.period = period
        self.keep = keep
        self.samples = []  # (wall, {tid: (wait_ns, ran_ns)})
        self.kinds = {}    # tid -> "FIFO 70"
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def read(self):
        waits = {}
        base = f"/proc/{self.pid}/task"
        try:
            tids = os.listdir(base)
        except OSError:
            return waits
        for tid in tids:
            try:
                with open(f"{base}/{tid}/schedstat") as f:
                    ran, waited = f.read().split()[:2]
                    waits[tid] = (int(waited), int(ran))
                if tid not in self.kinds:
                    with open(f"{base}/{tid}/stat") as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                    rt_priority, policy = int(fields[37]), int(fields[38])
                    self.kinds[tid] = f"{self.POLICIES.get(policy, policy)} {rt_priority}"
            except (OSError, IndexError, ValueError):
                pass
        return waits

    def run(self):
        while not self.stop.wait(self.period):
            s = (time.monotonic(), self.read())
            with self.lock:
                self.samples.append(s)
                while self.samples and self.samples[0][0] < s[0] - self.keep:
                    self.samples.pop(0)

    def longest(self, t0, t1):
        """How long the process's real-time threads waited for a CPU within
        [t0, t1], all together (ms), with the longest waiter and the busiest thread."""
        with self.lock:
            inside = [s for s in self.samples if t0 - self.period <= s[0] <= t1 + self.period]
        if len(inside) < 2:
            return 0.0, "no samples"
        first, last = inside[0][1], inside[-1][1]
        span_ms = (inside[-1][0] - inside[0][0]) * 1000
        total, other, most, who, busiest, ran_most = 0, 0, 0, "none", "none", 0
        for tid, (w, r) in last.items():
            w0, r0 = first.get(tid, (0, 0))  # born within the stretch: all its waits are in it
            kind = self.kinds.get(tid, "?")
            if kind.startswith(("FIFO", "RR")):
                total += w - w0
                if w - w0 > most:
                    most, who = w - w0, f"thread {tid} ({kind})"
            else:
                other += w - w0
            if r - r0 > ran_most:
                ran_most, busiest = r - r0, f"thread {tid} ({kind})"
        return total / 1e6, (f"the real-time threads {total / 1e6:.1f} ms in {span_ms:.0f} ms (most: {who}, {most / 1e6:.1f} ms; "
                             f"the others: {other / 1e6:.1f} ms; the busiest, {busiest}, ran {ran_most / 1e6:.0f} ms)")

    def close(self):
        self.stop.set()
        self.thread.join()


class CpuStalls:
    """The stretches in which a CPU stood still (cpu_stall_probe), kept for a while."""

    def __init__(self, probe, keep=60.0):
        self.stalls = []  # (start s, length s, cpu), monotonic clock
        self.keep = keep
        self.lock = threading.Lock()
        self.proc = None
        if not os.access(probe, os.X_OK):
            log(f"soak: no {probe}: CPU stalls are not watched")
            return
        self.proc = subprocess.Popen([probe, "5"], stdout=subprocess.PIPE, text=True)
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.proc.stdout:
            parts = line.split()
            if len(parts) == 4 and parts[0] == "stall":
                s = (int(parts[2]) / 1e9, int(parts[3]) / 1e9, int(parts[1]))
                with self.lock:
                    self.stalls.append(s)
                    while self.stalls and self.stalls[0][0] < s[0] - self.keep:
                        self.stalls.pop(0)

    def longest(self, t0, t1):
        """The longest stall of one CPU that overlaps [t0, t1] (ms) and which CPU."""
        with self.lock:
            inside = [s for s in self.stalls if s[0] < t1 and s[0] + s[1] > t0]
        if not inside:
            return 0.0, -1
        s = max(inside, key=lambda s: s[1])
        return s[1] * 1000, s[2]

    def close(self):
        if self.proc:
            self.proc.kill()
            self.proc.wait()


def proc_figures(pid):
    """VmRSS and VmHWM in kB and the count of open descriptors, or None."""
    try:
        with open(f"/proc/{pid}/status") as f:
            status = dict(line.split(":", 1) for line in f if ":" in line)
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        return int(status["VmRSS"].split()[0]), int(status["VmHWM"].split()[0]), fds
    except (OSError, KeyError, ValueError):
        return None


def udp_counters():
    """The UDP counters of this network namespace that say where datagrams went missing."""
    try:
        with open("/proc/net/snmp") as f:
            rows = [line.split() for line in f if line.startswith("Udp:")]
        c = dict(zip(rows[0][1:], rows[1][1:]))
        return ("UDP counters: " + ", ".join(f"{k} {c.get(k, '?')}" for k in
                ("OutDatagrams", "InDatagrams", "SndbufErrors", "RcvbufErrors", "InErrors", "NoPorts")))
    except (OSError, IndexError):
        return "UDP counters unreadable"


def loopback_up():
    """Brings the loopback interface of this network namespace up (a new one starts down)."""
    import fcntl
    import struct
    SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        req = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(s, SIOCGIFFLAGS, req))[1]
        if not flags & IFF_UP:
            fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | IFF_UP))


def make_board(root, port, time_scale):
    for sub in ("qel", "etc/network", "tmp"):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
    with open(os.path.join(root, "board.conf"), "w") as f:
        f.write(f"standard = NTSC\ntime_scale = {time_scale}\nkudp_records = records.bin\n")
    with open(os.path.join(root, "qel/vid_enc_cfg_720x480.txt"), "w") as f:
        f.write(f"multicast_address 127.0.0.1\nmulticast_port {port}\nmulticast_ttl 1\n"
                "i4_bit_rate 5000000\nu4_intra_prd 30\nbob_alg_en 1\n")
    with open(os.path.join(root, "interfaces"), "w") as f:
        f.write("iface lo inet static\n    address 127.0.0.1\n")
    os.mkfifo(os.path.join(root, "tmp/ndctrl_console"))


class RecordLog:
    """Reads the driver's record log as it grows: 16-bit length, then the record.
    (Nothing is cut from the file while the driver appends to it: that would hold
    the file's lock, and with it the writing real-time thread, for as long as the
    checker, a normal process, takes.)"""

    def __init__(self, path):
        self.path = path
        self.f = None
        self.rest = b""

    def records(self):
        if self.f is None:
            try:
                self.f = open(self.path, "rb", buffering=0)
            except FileNotFoundError:
                return []
        data = self.rest + (self.f.read(1 << 20) or b"")
        out, i = [], 0
        while i + 2 <= len(data):
            n = data[i] | data[i + 1] << 8
            if i + 2 + n > len(data):
                break
            out.append(data[i + 2:i + 2 + n])
            i += 2 + n
        self.rest = data[i:]
        return out

    def close(self):
        if self.f:
            self.f.close()


def main(argv):
    if len(argv) not in (2, 3):
        sys.exit("usage: soak.py MINUTES [TIME_SCALE]")
    minutes = float(argv[1])
    time_scale = float(argv[2]) if len(argv) == 3 else 1.0
    # In memory: the driver's appends to its record log never wait for a disk
    # (about 2.5 GB an hour of board time, removed at the end).
    root = tempfile.mkdtemp(prefix="soak-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    loopback_up()
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        rx.setsockopt(socket.SOL_SOCKET, 33, 64 << 20)  # SO_RCVBUFFORCE (as root)
    except OSError:
        rx.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    rx.setsockopt(socket.SOL_SOCKET, SO_RXQ_OVFL, 1)
    rx.bind(("127.0.0.1", 0))
    make_board(root, rx.getsockname()[1], time_scale)

    env = dict(os.environ, SIMBOARD=root)
    out = open(os.path.join(root, "encode.out"), "wb")
    err = open(os.path.join(root, "encode.err"), "wb")
    enc = subprocess.Popen([ENCODE, "-v", "x.264", "-a", "x.aac"], cwd=root, env=env,
                           stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    waits = ThreadWaits(enc.pid)
    stalls = CpuStalls(os.environ.get("CPU_STALL_PROBE", os.path.join(os.path.dirname(ENCODE),
                                                                       "tests/tools/cpu_stall_probe")))

    def cpu_wait(t0, t1):
        """What the machine took from the encoder in [t0, t1]: the run-queue waits
        of its real-time threads, or a CPU that stood still, whichever is longer."""
        waited, who = waits.longest(t0, t1)
        stall, cpu = stalls.longest(t0, t1)
        where = f"; CPU {cpu} stood still {stall:.1f} ms" if cpu >= 0 else "; no CPU stood still"
        return max(waited, stall), f"run-queue waits of {who}{where}"

    check = StreamCheck("NTSC", field_split=True, time_scale=time_scale, cpu_wait=cpu_wait,
                         net_counters=udp_counters, log=log)
    records = RecordLog(os.path.join(root, "records.bin"))
    sender = None
    sent = None
    samples = []  # (board minute, rss kB, hwm kB, fds)
    dropped = 0
    end_s = minutes * 60
    quit_at = None
    started = time.monotonic()
    log(f"soak: {minutes:g} board minutes at time scale {time_scale:g}, board folder {root}, "
        f"encoder pid {enc.pid}")

    def drain_socket():
        nonlocal dropped
        while True:
            try:
                d, anc, _, _ = rx.recvmsg(2048, socket.CMSG_SPACE(4), socket.MSG_DONTWAIT)
            except BlockingIOError:
                return
            for level, kind, data in anc:
                if level == socket.SOL_SOCKET and kind == SO_RXQ_OVFL and len(data) >= 4:
                    total = int.from_bytes(data[:4], sys.byteorder)
                    if total != dropped:
                        check.receiver_dropped(total - dropped)
                        dropped = total
            check.feed_datagram(d, time.monotonic())

    try:
        while True:
            select.select([rx], [], [], 0.02)
            drain_socket()
            for r in records.records():
                check.feed_record(r, time.monotonic())
            now = time.monotonic()
            check.settle(now)
            if check.access_units and sender is None:
                # Captions from the first access unit on, one a picture: half the
                # access units (two fields a picture) carry one.
                sender = subprocess.Popen([sys.executable, os.path.join(HERE, "caption_sender.py"),
                                           str(NTSC_RATE * time_scale)], stdout=subprocess.PIPE, text=True)
            board_min = int(check.board_s() // 60) if check.access_units else -1
            if board_min >= len(samples) and quit_at is None:
                f = proc_figures(enc.pid)
                if f:
                    samples.append((board_min,) + f)
                    log(f"soak: board minute {board_min}: RSS {f[0]} kB, peak {f[1]} kB, {f[2]} descriptors, "
                        f"{check.access_units} access units, {check.audio_frames} audio frames, "
                        f"{check.captions} captions, wall {now - started:.0f} s")
            if enc.poll() is not None and quit_at is None:
                check.report("encoder-ended", "error", f"the encoder ended by itself with status {enc.returncode}")
                break
            if check.board_s() >= end_s and quit_at is None:
                f = proc_figures(enc.pid)
                if f:
                    samples.append((check.board_s() / 60,) + f)
                sender.send_signal(signal.SIGTERM)
                sent = int(sender.communicate(timeout=30)[0].split()[-1])
                time.sleep(1.0 / time_scale)  # the ring passes on what it holds
                with open(os.path.join(root, "tmp/ndctrl_console"), "w") as console:
                    console.write("encoder quit")
                quit_at = now
            if quit_at is not None and enc.poll() is not None:
                time.sleep(0.2)
                drain_socket()
                for r in records.records():
                    check.feed_record(r, time.monotonic())
                break
            if quit_at is not None and now - quit_at > 30:
                check.report("encoder-quit", "error", "the encoder did not end within 30 s of \"encoder quit\"")
                break
        check.finish()
    finally:
        if enc.poll() is None:
            enc.kill()
            enc.wait()
        if sender and sender.poll() is None:
            sender.kill()
            sender.wait()
        waits.close()
        stalls.close()
        records.close()
        out.close()
        err.close()

    stdout = open(os.path.join(root, "encode.out"), errors="replace").read()
    stderr = open(os.path.join(root, "encode.err"), errors="replace").read()
    if enc.returncode != 0 or not harness.ended_with_final_sequence(stdout):
        check.report("encoder-end", "error", f"status {enc.returncode}; last output: {stdout[-300:]!r}")
    for line in stderr.splitlines():
        check.report("encoder-stderr", "error", line)
    if sent is not None and check.caption_last + 0 != sent:
        check.report("caption-tail", "error", f"{sent} captions sent, the last one in the stream is "
                                              f"{check.caption_last}")

    # Memory and descriptors: from the first board minute on.
    rss_growth = fd_change = 0
    base = [s for s in samples if s[0] >= 1]
    if base:
        rss_growth = max(s[1] for s in base) - base[0][1]
        fd_change = max(abs(s[3] - base[0][3]) for s in base)
        if rss_growth > RSS_GROWTH_LIMIT_KB:
            check.report("rss-growth", "error", f"RSS grew {rss_growth} kB after the first minute")
        if fd_change:
            check.report("descriptors", "error", f"open descriptors {[s[3] for s in base]}")
    peak = max((s[2] for s in samples), default=0)

    def counts(severity):
        c = check.count(severity)
        return ", ".join(f"{k} {v}" for k, v in sorted(c.items())) or "none"

    errors = len(check.errors())
    log(f"soak summary: {check.board_s() / 60:.2f} board min at time scale {time_scale:g} "
        f"({time.monotonic() - started:.0f} s wall): {errors} errors ({counts('error')}); "
        f"{check.access_units} access units, {check.lost_access_units} lost; machine events: {counts('machine')}; "
        f"{check.audio_frames} audio frames, {check.audio_lost_samples} samples lost; "
        f"captions {sent} sent, {check.captions} received, {check.captions_lost} lost; "
        f"{check.records} records, {check.datagrams} datagrams ({check.pcr_datagrams} PCR-only), "
        f"{check.pcrs} PCRs, longest PCR gap {check.max_pcr_gap / 27000:.1f} ms; "
        f"RSS {base[0][1] if base else 0} kB at minute 1, growth {rss_growth} kB, peak (VmHWM) {peak} kB; "
        f"descriptors {base[0][3] if base else 0}, change {fd_change}; {udp_counters()}")
    if errors == 0:
        shutil.rmtree(root, ignore_errors=True)
    else:
        os.remove(os.path.join(root, "records.bin"))
        log(f"soak: board folder kept (without the record log): {root}")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
