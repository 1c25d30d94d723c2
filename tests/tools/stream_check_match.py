"""The stream checker's wire matching: each datagram the driver sent is the
block of the next record the system wrote, in order, with at most a PCR packet
of the driver in place of a null packet. The driver's own PCR datagrams (a PCR
packet and six null packets) stand before a record, or alone.

Reports: wire-lost (records that never reached the wire), wire-extra (a
datagram that no record carried)."""
from collections import deque

from stream_check_ts import BLOCK, VIDEO_PID
from ts_read import NULL_PID, has_payload, packets, pid_of

# Records held back for datagrams yet to come before an unmatched datagram is
# called one that no record carried (its record may not be read yet).
WAIT_RECORDS = 256


def carries(record, datagram):
    """True when the datagram is the record's block, with a PCR packet of the
    driver at most in place of a null packet."""
    if record == datagram:
        return True
    if len(record) != len(datagram):
        return False
    for i in range(0, len(record), 188):
        r, d = record[i:i + 188], datagram[i:i + 188]
        if r != d and not (pid_of(r) == NULL_PID and pid_of(d) == VIDEO_PID and not has_payload(d)):
            return False
    return True


def describe(block):
    return "packets " + " ".join(f"{pid_of(p):x}/{p[3]:02x}" for _, p in packets(block))


def pcr_only(d):
    """A PCR packet and six null packets: the driver's own datagram, or a
    record of null packets that the driver gave a PCR."""
    return (len(d) == BLOCK and pid_of(d) == VIDEO_PID and not has_payload(d)
            and all(pid_of(p) == NULL_PID for _, p in packets(d, 188)))


class WireMatch:
    def __init__(self, report, net_counters):
        self.report = report
        self.net_counters = net_counters
        self.unmatched_records = deque()    # payloads not seen on the wire yet
        self.unmatched_datagrams = deque()  # datagrams whose record is not read yet
        self.matched = 0
        self.pcr_datagrams = 0

    def record(self, block):
        self.unmatched_records.append(block)
        self.match()

    def datagram(self, d):
        self.unmatched_datagrams.append(bytes(d))
        self.match()

    def match(self, final=False):
        """Pairs each datagram with its record, in order: a record that never
        reaches the wire, or a datagram that no record carried, is an error."""
        recs, grams = self.unmatched_records, self.unmatched_datagrams
        while grams:
            if pcr_only(grams[0]):
                null_record = recs and all(pid_of(p) == NULL_PID for _, p in packets(recs[0]))
                if not recs or null_record:
                    if not final and (not recs or len(grams) < 2):
                        return  # which one it is shows with what comes next
                    if not recs or grams[1] == recs[0]:
                        grams.popleft()
                        self.pcr_datagrams += 1
                        continue
                else:
                    grams.popleft()
                    self.pcr_datagrams += 1
                    continue
            if not recs:
                return
            if carries(recs[0], grams[0]):
                recs.popleft()
                grams.popleft()
                self.matched += 1
                continue
            k = next((i for i, r in enumerate(recs) if carries(r, grams[0])), None)
            if k is not None:
                lost = "; ".join(describe(r) for r in list(recs)[:k])
                self.report("wire-lost", "error", f"{k} record(s) after record {self.matched} never reached "
                                                  f"the wire ({lost}); {self.net_counters()}")
                for _ in range(k):
                    recs.popleft()
                continue
            if len(recs) < WAIT_RECORDS and not final:
                return  # its record may not be read yet
            self.report("wire-extra", "error", f"a datagram after record {self.matched} that no record carried")
            grams.popleft()

    def finish(self):
        self.match(final=True)
        if self.unmatched_records:
            self.report("wire-lost", "error", f"the last {len(self.unmatched_records)} record(s) never reached "
                                              "the wire")
        if self.unmatched_datagrams:
            self.report("wire-extra", "error", f"{len(self.unmatched_datagrams)} datagram(s) that no record "
                                               "carried")
