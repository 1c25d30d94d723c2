"""Reads an MPEG-2 transport stream for the test tools: packets and their PIDs,
continuity counters, adaptation fields and the PCR, PES headers with their PTS
and DTS, and PSI sections. Every tool that looks into the stream reads it here.

A short or damaged packet yields None or an empty payload where a field is
missing, never an exception: the tools report what they find, they do not
trip over it."""

PACKET = 188
SYNC = 0x47
NULL_PID = 0x1FFF
PTS_MOD = 1 << 33           # 90 kHz timestamps wrap at 33 bits
PCR_MOD = PTS_MOD * 300     # 27 MHz: base (33 bits) x 300 + extension


def packets(data, start=0):
    """(offset, packet) of every whole 188-byte packet from start, in order."""
    for i in range(start, len(data) - PACKET + 1, PACKET):
        yield i, data[i:i + PACKET]


def pid_of(p):
    return (p[1] & 0x1F) << 8 | p[2]


def unit_start(p):
    """The payload_unit_start_indicator: a PES or a section begins here."""
    return bool(p[1] & 0x40)


def has_payload(p):
    return bool(p[3] & 0x10)


def cc_of(p):
    return p[3] & 0x0F


def adaptation(p):
    """The adaptation field after its length byte (empty when there is none)."""
    if not p[3] & 0x20:
        return b""
    return p[5:5 + p[4]]


def payload_of(p):
    """The packet's payload: what follows the header and any adaptation field."""
    if not has_payload(p):
        return b""
    return p[4 + (1 + p[4] if p[3] & 0x20 else 0):]


def pcr_of(p):
    """(PCR, discontinuity indicator) of a packet that carries one, else None."""
    af = adaptation(p)
    if len(af) < 7 or not af[0] & 0x10:
        return None
    base = af[1] << 25 | af[2] << 17 | af[3] << 9 | af[4] << 1 | af[5] >> 7
    return base * 300 + ((af[5] & 1) << 8 | af[6]), bool(af[0] & 0x80)


def pts_of(b):
    """The 33-bit value of a 5-byte PTS or DTS field (marker bits ignored)."""
    return (((b[0] >> 1) & 7) << 30) | (b[1] << 22) | ((b[2] >> 1) << 15) | (b[3] << 7) | (b[4] >> 1)


def signed_mod(v, mod):
    """v as the nearest difference around a wrap of mod: -mod/2 to mod/2."""
    v %= mod
    return v - mod if v >= mod // 2 else v


class Pes:
    """The header of a PES packet: stream id, PES_packet_length (0: unbounded),
    PTS and DTS (None when absent) and what follows the header in this payload."""

    def __init__(self, stream_id, length, header_length, pts, dts, body):
        self.stream_id = stream_id
        self.length = length
        self.header_length = header_length
        self.pts = pts
        self.dts = dts
        self.body = body

    @property
    def body_length(self):
        """Bytes of the elementary stream the whole PES carries (None: unbounded)."""
        return self.length - 3 - self.header_length if self.length else None


def pes_header(payload):
    """The PES that starts this payload, or None without a start code or with a
    header longer than the payload."""
    if len(payload) < 9 or payload[:3] != b"\0\0\1":
        return None
    flags, header_length = payload[7], payload[8]
    if len(payload) < 9 + header_length:
        return None
    pts = dts = None
    if flags & 0x80 and header_length >= 5:
        pts = pts_of(payload[9:14])
        if flags & 0x40 and header_length >= 10:
            dts = pts_of(payload[14:19])
    return Pes(payload[3], payload[4] << 8 | payload[5], header_length, pts, dts, payload[9 + header_length:])


def pes_start(p):
    """The PES that starts in this packet, else None."""
    if not unit_start(p) or not has_payload(p):
        return None
    return pes_header(payload_of(p))


def pes_pts_of(data, pids):
    """(pid, PTS) of every PES with a PTS that starts on one of pids, in stream order."""
    out = []
    for _, p in packets(data):
        if p[0] != SYNC or pid_of(p) not in pids:
            continue
        pes = pes_start(p)
        if pes is not None and pes.pts is not None:
            out.append((pid_of(p), pes.pts))
    return out


def pes_pts(data, pid):
    """PTS of every PES that starts on pid, in stream order."""
    return [pts for _, pts in pes_pts_of(data, {pid})]


def pes_payloads(data, pid):
    """The elementary stream bytes of every PES on pid (its header taken off), in
    stream order; payload before the first PES start is skipped."""
    out = []
    for _, p in packets(data):
        if p[0] != SYNC or pid_of(p) != pid or not has_payload(p):
            continue
        if unit_start(p):
            pes = pes_header(payload_of(p))
            if pes is None:
                continue
            out.append(bytearray(pes.body))
        elif out:
            out[-1] += payload_of(p)
    return [bytes(p) for p in out]


def crc32_mpeg(data):
    """The CRC-32 of PSI sections (polynomial 0x04C11DB7, MSB first, no final xor)."""
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b << 24
        for _ in range(8):
            crc = (crc << 1 ^ 0x04C11DB7 if crc & 0x80000000 else crc << 1) & 0xFFFFFFFF
    return crc


class Section:
    """A PSI section: table id, the whole section (header to CRC) and whether its CRC holds."""

    def __init__(self, table_id, data, crc_ok):
        self.table_id = table_id
        self.data = data
        self.crc_ok = crc_ok


def section_start(p):
    """The section that starts in this packet (after its pointer field), or None
    when none starts here or it does not fit the packet."""
    if not unit_start(p):
        return None
    payload = payload_of(p)
    if not payload:
        return None
    at = 1 + payload[0]
    if len(payload) < at + 3:
        return None
    length = (payload[at + 1] & 0x0F) << 8 | payload[at + 2]
    data = payload[at:at + 3 + length]
    if len(data) < 3 + length or length < 4:
        return None
    return Section(data[0], bytes(data), crc32_mpeg(data) == 0)
