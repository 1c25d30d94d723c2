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
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../e2e"))
import harness  # noqa: E402
from keep_awake import KeepAwake  # noqa: E402
from machine_watch import MachineRule  # noqa: E402
from record_log import RecordLog  # noqa: E402  (road_util.py takes it from here too)
from stream_check import StreamCheck  # noqa: E402

ENCODE = os.environ.get("ENCODE", os.path.join(HERE, "../../build/encode"))
SO_RXQ_OVFL = 40
NTSC_RATE = 30000 / 1001
RSS_GROWTH_LIMIT_KB = 1024
# An encoder that runs but brings no access unit for this long (wall clock) has
# stopped streaming: the soak ends with an error.
STREAM_WAIT_S = float(os.environ.get("SOAK_STREAM_WAIT_S", "30"))


def log(text):
    print(text, flush=True)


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


def make_board(root, port, time_scale, pattern=None):
    for sub in ("qel", "etc/network", "tmp"):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
    with open(os.path.join(root, "board.conf"), "w") as f:
        f.write(f"standard = NTSC\ntime_scale = {time_scale}\nkudp_records = records.bin\n")
        if pattern:
            f.write(f"pattern = {pattern}\n")
    with open(os.path.join(root, "qel/vid_enc_cfg_720x480.txt"), "w") as f:
        f.write(f"multicast_address 127.0.0.1\nmulticast_port {port}\nmulticast_ttl 1\n"
                "i4_bit_rate 5000000\nu4_intra_prd 30\nbob_alg_en 1\n")
    with open(os.path.join(root, "interfaces"), "w") as f:
        f.write("iface lo inet static\n    address 127.0.0.1\n")
    os.mkfifo(os.path.join(root, "tmp/ndctrl_console"))


def judge_memory(samples, report):
    """RSS and descriptors from the first board minute on: samples are (board
    minute, RSS kB, peak kB, descriptors). Two samples from minute 1 on are
    needed; with fewer, nothing can be judged, and report says so (a note).
    Returns (RSS at minute 1, growth kB, descriptor change) or None."""
    base = [s for s in samples if s[0] >= 1]
    if len(base) < 2:
        report("memory-unjudged", "known",
               f"RSS and descriptors not judged: {len(base)} sample(s) from board minute 1 on, two needed "
               "(run at least two board minutes)")
        return None
    rss_growth = max(s[1] for s in base) - base[0][1]
    fd_change = max(abs(s[3] - base[0][3]) for s in base)
    if rss_growth > RSS_GROWTH_LIMIT_KB:
        report("rss-growth", "error", f"RSS grew {rss_growth} kB after the first minute")
    if fd_change:
        report("descriptors", "error", f"open descriptors {[s[3] for s in base]}")
    return base[0][1], rss_growth, fd_change


PATTERNS = ("bars", "still_bars", "black", "flash", "detail")
USAGE = f"usage: soak.py [--awake] [--pattern {'|'.join(PATTERNS)}] MINUTES [TIME_SCALE]"


def main(argv):
    awake = False
    pattern = None
    argv = list(argv)
    while len(argv) > 1 and argv[1].startswith("--"):
        if argv[1] == "--awake":
            awake = True
            del argv[1]
        elif argv[1] == "--pattern" and len(argv) > 2 and argv[2] in PATTERNS:
            pattern = argv[2]
            del argv[1:3]
        else:
            sys.exit(USAGE)
    if len(argv) not in (2, 3):
        sys.exit(USAGE)
    minutes = float(argv[1])
    time_scale = float(argv[2]) if len(argv) == 3 else 1.0
    # In memory: the driver's appends to its record log never wait for a disk
    # (what has been read is freed as the soak goes).
    root = tempfile.mkdtemp(prefix="soak-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    loopback_up()
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        rx.setsockopt(socket.SOL_SOCKET, 33, 64 << 20)  # SO_RCVBUFFORCE (as root)
    except OSError:
        rx.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    rx.setsockopt(socket.SOL_SOCKET, SO_RXQ_OVFL, 1)
    rx.bind(("127.0.0.1", 0))
    make_board(root, rx.getsockname()[1], time_scale, pattern)

    env = dict(os.environ, SIMBOARD=root)
    out = open(os.path.join(root, "encode.out"), "wb")
    err = open(os.path.join(root, "encode.err"), "wb")
    keep_awake = KeepAwake(sys.executable) if awake else None
    enc = subprocess.Popen([ENCODE, "-v", "x.264", "-a", "x.aac"], cwd=root, env=env,
                           stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    rule = MachineRule(enc.pid, os.environ.get("CPU_STALL_PROBE", os.path.join(
        os.path.dirname(ENCODE), "tests/tools/cpu_stall_probe")), keep=60.0, log=log)
    check = StreamCheck("NTSC", field_split=True, time_scale=time_scale, machine=rule.judge,
                        net_counters=udp_counters, log=log)
    records = RecordLog(os.path.join(root, "records.bin"))
    sender = None
    sent = None
    samples = []  # (board minute, rss kB, hwm kB, fds)
    dropped = 0
    end_s = minutes * 60
    quit_at = None
    started = time.monotonic()
    progress = (0, started)  # access units so far, and when the last one came
    log(f"soak: {minutes:g} board minutes at time scale {time_scale:g}, board folder {root}, "
        f"encoder pid {enc.pid}, CPUs {sorted(os.sched_getaffinity(0))}"
        f"{', kept awake' if keep_awake else ''}")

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
                log(f"soak: the encoder's threads: {rule.describe()}")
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
            if check.access_units != progress[0]:
                progress = (check.access_units, now)
            elif quit_at is None and now - progress[1] > STREAM_WAIT_S:
                check.report("no-stream", "error", f"no access unit for {STREAM_WAIT_S:g} s (wall clock), "
                                                   f"{check.access_units} so far; the encoder is still up")
                break
            if check.board_s() >= end_s and quit_at is None:
                f = proc_figures(enc.pid)
                if f:
                    samples.append((check.board_s() / 60,) + f)
                if sender:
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
        rule.close()
        if keep_awake:
            keep_awake.close()
        records.close()
        out.close()
        err.close()

    rx.close()
    with open(os.path.join(root, "encode.out"), errors="replace") as f:
        stdout = f.read()
    with open(os.path.join(root, "encode.err"), errors="replace") as f:
        stderr = f.read()
    if enc.returncode != 0 or not harness.ended_with_final_sequence(stdout):
        check.report("encoder-end", "error", f"status {enc.returncode}; last output: {stdout[-300:]!r}")
    for line in stderr.splitlines():
        check.report("encoder-stderr", "error", line)
    if sent is not None and check.caption_last + 0 != sent:
        check.report("caption-tail", "error", f"{sent} captions sent, the last one in the stream is "
                                              f"{check.caption_last}")

    memory = judge_memory(samples, check.report)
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
        + (f"RSS {memory[0]} kB at minute 1, growth {memory[1]} kB, peak (VmHWM) {peak} kB; descriptors change "
           f"{memory[2]}; " if memory else "RSS and descriptors not judged (too short); ")
        + f"record log held at most {records.most_held >> 20} MB; {udp_counters()}")
    if errors == 0:
        shutil.rmtree(root, ignore_errors=True)
    else:
        if os.path.exists(os.path.join(root, "records.bin")):
            os.remove(os.path.join(root, "records.bin"))
        log(f"soak: board folder kept (without the record log): {root}")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
