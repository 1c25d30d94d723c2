"""The caption sender: another process on the device that puts caption messages
on the System V queue with key 2004, as the encoder's caption receiver expects them.

Message n (counted from 1) carries caption_bytes(n): four CEA-608 bytes with odd
parity whose 7-bit values spell n, so that a receiver of the stream can tell
which message each caption came from and whether any went missing; its 16-bit
sequence number is n as well.

    caption_sender.py RATE [COUNT]

sends RATE messages a second (wall clock) until COUNT are sent or SIGTERM, then
prints "caption_sender: sent N" on standard output. When the sender falls behind
its schedule it sends the next message at once and carries on from there, never
in a burst, so that only the encoder's handling decides what gets lost.
"""
import argparse
import ctypes
import os
import signal
import sys
import time

QUEUE_KEY = 2004
IPC_CREAT = 0o1000

_libc = ctypes.CDLL(None, use_errno=True)


class _Message(ctypes.Structure):
    _fields_ = [("mtype", ctypes.c_long), ("body", ctypes.c_ubyte * 8)]


def _odd_parity(v7):
    return v7 | (0x80 if bin(v7).count("1") % 2 == 0 else 0)


def caption_bytes(n):
    """The four caption bytes of message n: its 28 low bits, 7 a byte, most
    significant first, each byte with odd parity in bit 7."""
    return bytes(_odd_parity((n >> shift) & 0x7F) for shift in (21, 14, 7, 0))


def caption_number(cc):
    """The message number that caption_bytes gave these bytes, or None when a byte
    has the wrong parity."""
    if any(bin(b).count("1") % 2 == 0 for b in cc):
        return None
    n = 0
    for b in cc:
        n = n << 7 | (b & 0x7F)
    return n


class Queue:
    def __init__(self):
        self.qid = _libc.msgget(QUEUE_KEY, IPC_CREAT | 0o666)
        if self.qid < 0:
            raise OSError(ctypes.get_errno(), "msgget")

    def send(self, n, stopping=lambda: False):
        """Message n: caption_bytes(n), sequence n (16 bits)."""
        return self.send_caption(caption_bytes(n), n, stopping)

    def send_caption(self, cc, seq, stopping=lambda: False):
        """A message of type 1: four caption bytes, a sequence number (16 bits),
        2 bytes unread. Waits while the queue is full; False when `stopping`
        ended the wait."""
        m = _Message()
        m.mtype = 1
        body = bytes(cc) + (seq & 0xFFFF).to_bytes(2, "little") + b"\0\0"
        for i, v in enumerate(body):
            m.body[i] = v
        while _libc.msgsnd(self.qid, ctypes.byref(m), 8, 0) != 0:
            if ctypes.get_errno() != 4:  # EINTR: a signal came
                raise OSError(ctypes.get_errno(), "msgsnd")
            if stopping():
                return False
        return True


def _rate(text):
    try:
        rate = float(text)
    except ValueError:
        rate = None
    if rate is None or not 0 < rate < float("inf"):
        raise argparse.ArgumentTypeError(f"not a number of messages a second above 0: {text!r}")
    return rate


def _count(text):
    try:
        count = int(text)
    except ValueError:
        count = None
    if count is None or count < 0:
        raise argparse.ArgumentTypeError(f"not a count of messages, 0 or more: {text!r}")
    return count


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog=os.path.basename(argv[0]),
        description=f"Puts caption messages on the System V message queue with key {QUEUE_KEY}, "
                    "where a running encoder's caption receiver takes them. Message n (from 1) "
                    "carries four CEA-608 bytes with odd parity whose 7-bit values spell n, most "
                    "significant first, and the sequence number n. Ends after COUNT messages, "
                    "or on SIGTERM or Ctrl-C, and prints \"caption_sender: sent N\".")
    parser.add_argument("rate", type=_rate, metavar="RATE",
                        help="messages a second (wall clock), above 0")
    parser.add_argument("count", type=_count, nargs="?", metavar="COUNT",
                        help="how many to send (default: until stopped)")
    return parser.parse_args(argv[1:])


def main(argv):
    args = parse_args(argv)
    rate = args.rate
    count = args.count
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    q = Queue()
    sent = 0
    period = 1.0 / rate
    due = time.monotonic()
    while not stop and (count is None or sent < count):
        now = time.monotonic()
        if now < due:
            time.sleep(due - now)
            continue
        if not q.send(sent + 1, lambda: bool(stop)):
            break
        sent += 1
        due += period
        if due <= now:  # more than a period late: on from now, no burst
            due = now + period
    print(f"caption_sender: sent {sent}", flush=True)


if __name__ == "__main__":
    main(sys.argv)
