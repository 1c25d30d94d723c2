"""Timing of the stream end to end, judged from what a receiver on loopback gets:
the program clock that the streaming driver carries from its first record on."""
import socket
import threading
import unittest

import harness
import road_util as ru

VIDEO_PID = 0x100
PCR_WRAP = 300 << 33
# The driver's PCR interval (board.conf pcr_interval, 40 ms by default), 27 MHz ticks.
PCR_INTERVAL = 40 * 27000


class Receiver:
    """Takes every datagram sent to its loopback port, in a thread of its own."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        self.sock.bind(("127.0.0.1", 0))  # a free port: other streams on this machine keep theirs
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.datagrams = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                self.datagrams.append(self.sock.recv(2048))
            except socket.timeout:
                pass

    def stop(self):
        self._stop.set()
        self._thread.join()
        self.sock.close()
        return self.datagrams


def packets(datagrams):
    """(datagram index, packet) for every transport packet received."""
    return [(n, d[i:i + 188]) for n, d in enumerate(datagrams) for i in range(0, len(d) - 187, 188)]


def pid_of(p):
    return (p[1] & 0x1F) << 8 | p[2]


def pcr_of(p):
    """(PCR, discontinuity indicator) of a packet that carries one, else None."""
    if not (p[3] & 0x20) or p[4] < 7 or not (p[5] & 0x10):
        return None
    base = p[6] << 25 | p[7] << 17 | p[8] << 9 | p[9] << 1 | p[10] >> 7
    return base * 300 + ((p[10] & 1) << 8 | p[11]), bool(p[5] & 0x80)


def pes_pts_of(p):
    """PTS of a packet that starts a PES with one, else None."""
    if not (p[1] & 0x40) or not (p[3] & 0x10):
        return None
    pos = 4 + (1 + p[4] if p[3] & 0x20 else 0)
    if p[pos:pos + 3] != b"\0\0\1" or not (p[pos + 7] & 0x80):
        return None
    return ru._pts(p[pos + 9:pos + 14])


class ProgramClock(unittest.TestCase):
    def test_pcr_from_the_first_datagram_at_least_every_interval(self):
        rx = Receiver()
        board = ru.streaming_board(cfg=f"bob_alg_en 0\nmulticast_port {rx.port}\n", time_scale=1)
        self.addCleanup(board.cleanup)

        def actions(p):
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
        # for the first access unit to the end of the run; it moves forward
        # except where a set of the driver's counter marks a discontinuity.
        pcrs = [(n, pcr_of(p)) for n, p in pkts if pid_of(p) == VIDEO_PID and pcr_of(p)]
        gaps = []
        for (_, (a, _)), (n, (b, disc)) in zip(pcrs, pcrs[1:]):
            if not disc:
                gaps.append((b - a) % PCR_WRAP)
        self.assertGreater(len(gaps), 50)
        self.assertLessEqual(max(gaps), PCR_INTERVAL, sorted(gaps)[-5:])
        self.assertGreaterEqual(min(gaps), PCR_INTERVAL // 2, sorted(gaps)[:5])
        first_video = next(n for n, p in pkts if pid_of(p) == VIDEO_PID and pes_pts_of(p) is not None)
        self.assertGreater(sum(1 for n, _ in pcrs if n < first_video), 5, "PCRs while the encoder starts")

        # Every video PES is presented after the clock that precedes it, by about
        # the second the driver's counter runs behind the pictures' stamps.
        last_pcr = None
        leads = []
        for n, p in pkts:
            if pid_of(p) != VIDEO_PID:
                continue
            pcr = pcr_of(p)
            if pcr:
                last_pcr = pcr[0]
            pts = pes_pts_of(p)
            if pts is not None:
                leads.append(((pts * 300 - last_pcr) % PCR_WRAP) / 27e6)
        self.assertTrue(all(0.5 < lead < 1.2 for lead in leads), (min(leads), max(leads)))


if __name__ == "__main__":
    harness.main()
