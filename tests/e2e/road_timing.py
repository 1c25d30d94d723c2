"""Timing of the stream end to end: the program clock that the streaming driver
carries from its first record on, judged from what a receiver on loopback gets;
and, with the board's flash pattern, pictures and their sound decoded by ffmpeg
and presented exactly as far apart as their timestamps put them."""
import array
import os
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import audio_release
import burst_audio
import harness
import road_util as ru
from machine_rule import fifo_margin_ms  # noqa: E402  (road_util puts the tools on the path)
from ts_read import PCR_MOD as PCR_WRAP, packets as ts_packets, pcr_of, pes_start, pid_of

VIDEO_PID = 0x100
# The driver's PCR interval (board.conf pcr_interval, 40 ms by default), 27 MHz ticks.
PCR_INTERVAL = 40 * 27000


class Receiver:
    """Takes every datagram sent to its loopback port, in a thread of its own,
    with the time it arrived (monotonic clock)."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        self.sock.bind(("127.0.0.1", 0))  # a free port: other streams on this machine keep theirs
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.datagrams = []
        self.walls = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                d = self.sock.recv(2048)
            except socket.timeout:
                continue
            self.walls.append(time.monotonic())
            self.datagrams.append(d)

    def stop(self):
        self._stop.set()
        self._thread.join()
        self.sock.setblocking(False)
        try:  # what still waits in the socket
            while True:
                self.datagrams.append(self.sock.recv(2048))
                self.walls.append(time.monotonic())
        except BlockingIOError:
            pass
        self.sock.close()
        return self.datagrams


def packets(datagrams):
    """(datagram index, packet) for every transport packet received."""
    return [(n, p) for n, d in enumerate(datagrams) for _, p in ts_packets(d)]


def starts_pts(p):
    """PTS of a packet that starts a PES with one, else None."""
    pes = pes_start(p)
    return None if pes is None else pes.pts


class ProgramClock(unittest.TestCase):
    def test_pcr_from_the_first_datagram_at_least_every_interval(self):
        rx = Receiver()
        board = ru.streaming_board(cfg=f"bob_alg_en 0\nmulticast_port {rx.port}\n", time_scale=1)
        self.addCleanup(board.cleanup)
        watch = []

        def actions(p):
            watch.append(ru.watch_machine(p.pid))
            self.addCleanup(watch[0].close)
            console = ru.Console(board)
            ru.wait_for_access_units(board, 60)
            console.send("encoder quit")
            console.close()
        try:
            r = ru.run_with(board, ["-v", "clip.264", "-a", "music.aac"], actions)
        finally:
            datagrams = rx.stop()
        self.assertEqual(r.status, 0, r.stdout[-2000:] + r.stderr[-2000:])
        self.assertEqual({len(d) for d in datagrams}, {1316})
        pkts = packets(datagrams)

        # The start: the stream header (PAT first) leaves with a PCR in its own
        # datagram or in one just ahead of it.
        first_pat = next(n for n, p in pkts if pid_of(p) == 0)
        first_pcr = next(n for n, p in pkts if pid_of(p) == VIDEO_PID and pcr_of(p))
        self.assertEqual(first_pat, 0 if first_pcr == 0 else 1)
        self.assertLessEqual(first_pcr, first_pat)

        # Then a PCR at least every interval, from the header through the wait
        # for the first access unit to the last record of the run (what leaves
        # while the process exits is left alone: a sanitizer's leak check stops
        # every thread then); it moves forward except where a set of the
        # driver's counter marks a discontinuity. The driver sends a PCR of its
        # own a quarter of the interval early: a longer gap is the machine's
        # only where it took that margin and the gap beyond the interval from
        # the encoder (as the soak judges).
        last_record = max(n for n, p in pkts if pid_of(p) != 0x1FFF and p[3] & 0x10)
        pcrs = [(n, pcr_of(p)) for n, p in pkts if pid_of(p) == VIDEO_PID and pcr_of(p) and n <= last_record]
        gaps = []
        for (_, (a, _)), (n, (b, disc)) in zip(pcrs, pcrs[1:]):
            if not disc:
                gaps.append((n, (b - a) % PCR_WRAP))
        self.assertGreater(len(gaps), 50)
        self.assertGreaterEqual(min(g for _, g in gaps), PCR_INTERVAL // 2, sorted(g for _, g in gaps)[:5])
        long_gaps = [("pcr-gap", rx.walls[n], PCR_INTERVAL / 27000 / 4,
                      f"{g / 27000:.1f} ms between PCRs at datagram {n}", (g - PCR_INTERVAL) / 27000)
                     for n, g in gaps if g > PCR_INTERVAL]
        faults, machine = ru.margin_faults(watch[0], long_gaps)
        self.assertEqual(faults, [])
        first_video = next(n for n, p in pkts if pid_of(p) == VIDEO_PID and starts_pts(p) is not None)
        self.assertGreater(sum(1 for n, _ in pcrs if n < first_video), 5, "PCRs while the encoder starts")

        # Every video PES is presented after the clock that precedes it, by about
        # the second the driver's counter runs behind the pictures' stamps: less
        # half a second for the road from the capture to the wire, more at most
        # 0.2 s for the PCR's age. Outside, the road was held up (that margin,
        # and the lead short of it: one presented before its clock as well) or
        # a PCR came late (a quarter interval, and the gap beyond the interval
        # that the lead shows), which is the machine's only where it took that
        # much from the encoder.
        last_pcr = None
        leads = []
        for n, p in pkts:
            if pid_of(p) != VIDEO_PID:
                continue
            pcr = pcr_of(p)
            if pcr:
                last_pcr = pcr[0]
            pts = starts_pts(p)
            if pts is not None:
                lead = (pts * 300 - last_pcr) % PCR_WRAP
                leads.append((n, (lead - PCR_WRAP if lead > PCR_WRAP // 2 else lead) / 27e6))
        off = [("au-late", rx.walls[n], 500, f"access unit at datagram {n} only {lead:.3f} s ahead of the clock",
                (0.5 - lead) * 1000)
               if lead <= 0.5 else
               ("pcr-gap", rx.walls[n], PCR_INTERVAL / 27000 / 4, f"access unit at datagram {n} {lead:.3f} s ahead "
                "of the clock", (lead - 1.0) * 1000 - PCR_INTERVAL / 27000)
               for n, lead in leads if not 0.5 < lead < 1.2]
        lead_faults, lead_machine = ru.margin_faults(watch[0], off)
        self.assertEqual(lead_faults, [])
        print(f"\n{self._testMethodName}: {len(long_gaps)} PCR gaps over the interval and {len(off)} leads off "
              f"their window, {machine + lead_machine} of them the machine's; leads "
              f"{min(l for _, l in leads):.3f} to {max(l for _, l in leads):.3f} s")


# ---- A/V timing with the flash pattern ------------------------------------------

AUDIO_PID = 0x200
RATE = 48000
BURST_FRAMES = 1152
# A burst sample is "on" from a quarter of its amplitude (8192) up.
ONSET_LEVEL = 2048
AUDIO_FRAME = 2160
LOSS_SHOWS_FRAMES = burst_audio.LOSS_SHOWS_FRAMES


def burst(seconds):
    """The board's flash sound, written out on its own: 1 kHz from phase 0."""
    import math
    if seconds < 0 or seconds >= BURST_FRAMES / RATE:
        return 0
    return round(8192 * math.sin(2 * math.pi * 1000 * seconds))


def onsets(samples, first=0):
    """Indices of the burst onsets: the first sample at the onset level after a
    second of less (a burst is 24 ms, the flashes a second apart)."""
    out = []
    i = first
    while i < len(samples):
        if abs(samples[i]) >= ONSET_LEVEL:
            out.append(i)
            i += RATE // 2
        else:
            i += 1
    return out


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, timeout=harness.hang_guard(120), check=True, **kw)


def codec_delay(bit_rate):
    """Sample frames by which a burst onset comes out of the Layer II encoder
    (libtwolame, as the simulated DSP uses it) and ffmpeg's decoder later than it
    went in: the filter banks' delay, which the PTS does not include."""
    start = 12000
    pcm = array.array("h")
    for i in range(start + 4 * BURST_FRAMES):
        v = burst((i - start) / RATE)
        pcm.extend((v, v))
    with tempfile.TemporaryDirectory() as d:
        raw, ts = os.path.join(d, "burst.raw"), os.path.join(d, "burst.ts")
        with open(raw, "wb") as f:
            f.write(pcm.tobytes())
        run(["ffmpeg", "-v", "error", "-f", "s16le", "-ar", str(RATE), "-ac", "2", "-i", raw,
             "-c:a", "libtwolame", "-b:a", str(bit_rate), "-f", "mpegts", ts])
        out = array.array("h", run(["ffmpeg", "-v", "error", "-i", ts, "-f", "s16le", "-"]).stdout)
    found = onsets(out[0::2])
    assert len(found) == 1, found
    return found[0] - start


def video_frames(path):
    """(PTS, mean luma) of every decoded picture, in presentation order."""
    out = run(["ffprobe", "-v", "error", "-f", "lavfi", "-i", f"movie={path}:streams=dv,signalstats",
               "-show_entries", "frame=pts:frame_tags=lavfi.signalstats.YAVG", "-of", "csv=p=0"], text=True).stdout
    return [(int(p), float(y)) for p, y in (line.split(",") for line in out.split())]


def audio_frames(path):
    """(PTS, left channel samples) of every decoded audio frame."""
    out = run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "frame=pts,nb_samples",
               "-of", "csv=p=0", path], text=True).stdout
    frames = [tuple(map(int, line.split(","))) for line in out.split()]
    pcm = array.array("h", run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0", "-f", "s16le", "-"]).stdout)
    left = pcm[0::2]
    assert len(left) == sum(n for _, n in frames), "every decoded sample has its frame"
    result, at = [], 0
    for pts, n in frames:
        result.append((pts, left[at:at + n]))
        at += n
    return result


def picture_clock(pts, first, period):
    """The picture clock (stamp / 300) of a video access unit: its PTS less one
    frame period, or, for the first field of a field split, less `first`."""
    field0 = first != period and (pts - ru.CLOCK_START // 300) % period == first
    return pts - (first if field0 else period)


class AvTiming(unittest.TestCase):
    """The board flashes one picture a second white and sounds a burst from the
    start tick of that picture. Video PTS = stamp / 300 + one frame period (half
    of it for the first field), audio PTS = sample clock / 300, so a decoder
    presents the white picture exactly that long after the burst begins."""

    @classmethod
    def setUpClass(cls):
        cls.delay = {}

    def delay_for(self, bit_rate):
        if bit_rate not in self.delay:
            self.delay[bit_rate] = codec_delay(bit_rate)
        return self.delay[bit_rate]

    def flash_run(self, standard, bob, seconds):
        """Runs the flash pattern for `seconds`; the stream's path, the pictures
        presented from a predicted clock, and the stream as the soak's checker
        saw it (StreamWatch: what the machine took from the encoder)."""
        rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(rx.close)
        rx.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        rx.bind(("127.0.0.1", 0))
        board = ru.streaming_board(conf="pattern = flash\nkudp_records = records.bin\n",
                                   cfg=f"bob_alg_en {bob}\nmulticast_port {rx.getsockname()[1]}\n",
                                   standard=standard, time_scale=1)
        self.addCleanup(board.cleanup)
        per_second = 25 if standard == "PAL" else 30
        access_units = (16 + per_second * seconds) * (2 if bob else 1)
        watch = []

        def actions(p):
            watch.append(ru.StreamWatch(board, rx, p.pid, standard=standard, field_split=bool(bob), time_scale=1))
            self.addCleanup(watch[0].close)
            console = ru.Console(board)
            ru.wait_for_access_units(board, access_units)
            console.send("encoder quit")
            console.close()
        args = ["-v", "clip.264", "-a", "music.aac"] + (["-r", "__PAL__"] if standard == "PAL" else [])
        r = ru.run_with(board, args, actions)
        self.assertEqual(r.status, 0, r.stdout[-2000:] + r.stderr[-2000:])
        self.watch = watch[0]
        check = self.watch.finish()
        self.assertEqual(check.errors(), [])
        return board.path(ru.CAPTURE), ru.faked_clocks(r.stdout)

    def machine_faults(self, misses):
        """Of the missed margins (kind, 90 kHz time, margin ms, detail, loss ms),
        those the machine rule does not put down to the machine."""
        check = self.watch.check
        faults, _ = ru.margin_faults(self.watch.machine, [(kind, check.wall_of(check.board_s_of(pts)), margin_ms,
                                                           detail, loss_ms)
                                                          for kind, pts, margin_ms, detail, loss_ms in misses])
        return faults

    def check_offsets(self, path, predicted, offset, picture):
        """Every second whose white picture and burst both arrived whole: the
        picture is presented `offset` (90 kHz) after the burst's first sample,
        as measured. A flash is left out only where a loss spoilt it that the
        stream shows (a missed picture before the white one, audio PTS steps
        broken around the burst) and the machine rule puts on the machine."""
        stream = [s for s in ru.ffprobe_streams(path) if s.get("codec_type") == "audio"]
        delay = self.delay_for(int(stream[0]["bit_rate"]))
        video = video_frames(path)
        audio = audio_frames(path)
        self.assertTrue(all(y < 40 or y > 200 for _, y in video), "pictures are white or black")
        # The first white access unit of each flash (a field split gives two).
        whites = [pts for (pts, y), (_, y_before) in zip(video[1:], video) if y > 128 and y_before <= 128]
        first_audio, last_audio = audio[0][0], audio[-1][0]
        measured, missed, lost = [], 0, 0
        misses = []  # (kind, PTS, margin ms, detail) of the losses that spoilt a flash
        for white in whites:
            expected = white - offset  # the PTS of the burst's first sample
            if not first_audio + 2 * AUDIO_FRAME <= expected <= last_audio - (LOSS_SHOWS_FRAMES + 1) * AUDIO_FRAME:
                continue  # before the audio began, or not yet released at the end
            if picture_clock(white, offset, picture) in predicted:
                missed += 1  # presented from a predicted clock after a missed picture
                misses.append(("missed-picture", white, picture / 90,
                               f"the white picture at {white} came after a missed one", picture / 90))
                continue
            # The frames from just before the burst to past its end, unbroken,
            # and as far after as a loss before the burst would show.
            span, gone = burst_audio.around_burst([pts for pts, _ in audio], expected)
            if gone is not None:
                lost += 1
                misses.append(("audio-overflow", expected, fifo_margin_ms(),
                               f"audio lost around the burst at {expected}", gone / RATE * 1000))
                continue
            near = [k for k in span if audio[k][0] <= expected + AUDIO_FRAME]
            samples = [v for k in near for v in audio[k][1]]
            found = onsets(samples)
            self.assertEqual(len(found), 1, f"one burst near PTS {expected}")
            onset_pts = audio[near[0]][0] + (found[0] - delay) * 90000 / RATE
            measured.append(white - onset_pts)
        offsets = f"{min(measured) / 90:.2f} to {max(measured) / 90:.2f} ms" if measured else "none"
        print(f"\n{self._testMethodName}: {len(predicted)} pictures after a missed one; {len(measured)} flashes "
              f"measured, {missed} after a missed picture, "
              f"{lost} with audio lost, codec delay {delay} samples, offsets {offsets} (rule {offset / 90:.2f} ms)")
        self.assertEqual(self.machine_faults(misses), [])
        self.assertGreaterEqual(len(measured), 5)
        for m in measured:
            self.assertLessEqual(abs(m - offset), 90, f"offsets {measured}, rule {offset}")

    def check_release_window(self, path, predicted, offset, picture):
        """Each audio PES leaves once the video clock has passed its PTS by more
        than 64000, and promptly (audio_release.py); one that left late is a
        missed margin of the audio thread, the machine's only where the rule
        says so."""
        with open(path, "rb") as f:
            pes = [(pid == VIDEO_PID, pts) for pid, pts in ru.pes_pts_of(f.read(), {VIDEO_PID, AUDIO_PID})]

        def clock_of(pts):
            clock = picture_clock(pts, offset, picture)
            return predicted.get(clock, clock)  # the clock it published
        faults, late, windows = audio_release.release_misses(pes, clock_of, picture)
        self.assertEqual(faults, [])
        self.assertGreater(len(windows), 100)
        windows.sort()
        median, ninth = windows[len(windows) // 2], windows[len(windows) * 9 // 10]
        print(f"audio PES after the release point: {windows[0] / 90:.1f} to {windows[-1] / 90:.1f} ms, "
              f"median {median / 90:.1f} ms, nine in ten within {ninth / 90:.1f} ms; {len(late)} late")
        # The clock runs a picture (more after a missed one) ahead of the last
        # video PES, and the audio thread looks once per audio frame: most
        # frames leave within an audio frame of the clock passing them.
        self.assertLessEqual(median, AUDIO_FRAME)
        allowed = audio_release.LATE_AFTER_PICTURES * picture
        self.assertEqual(self.machine_faults([("audio-release-late", v, picture / 90,
                                               f"audio PTS {a} left {w / 90:.1f} ms after the release point",
                                               (w - allowed) / 90)
                                              for v, a, w in late]), [])

    def test_flash_ntsc_frames(self):
        path, predicted = self.flash_run("NTSC", 0, 8)
        self.check_offsets(path, predicted, 3003, 3003)
        self.check_release_window(path, predicted, 3003, 3003)

    def test_flash_ntsc_fields(self):
        path, predicted = self.flash_run("NTSC", 1, 8)
        self.check_offsets(path, predicted, 1501, 3003)
        self.check_release_window(path, predicted, 1501, 3003)

    def test_flash_pal_frames(self):
        path, predicted = self.flash_run("PAL", 0, 8)
        self.check_offsets(path, predicted, 3600, 3600)
        self.check_release_window(path, predicted, 3600, 3600)

    def test_flash_pal_fields(self):
        path, predicted = self.flash_run("PAL", 1, 8)
        self.check_offsets(path, predicted, 1800, 3600)
        self.check_release_window(path, predicted, 1800, 3600)


if __name__ == "__main__":
    harness.main()
