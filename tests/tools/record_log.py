"""The driver's record log (board.conf "kudp_records"), read as it grows."""
import os

# The part of the record log already read is given back to memory in pieces of this size.
RECORD_LOG_FREE = 8 << 20


class RecordLog:
    """Reads the driver's record log as it grows: 16-bit length, then the record.
    What has been read is given back to memory (a hole punched into the file,
    RECORD_LOG_FREE at a time), so the log holds a bounded window however long
    the soak runs. Nothing is cut from the file: the driver keeps appending at
    its end. (A hole punch takes the file's lock for the short time it frees
    the pages, in pieces small enough that the writing real-time thread never
    waits long behind it.)"""

    FALLOC_FL_KEEP_SIZE, FALLOC_FL_PUNCH_HOLE = 0x01, 0x02

    def __init__(self, path):
        self.path = path
        self.f = None
        self.hole = None
        self.rest = b""
        self.read_to = 0     # bytes of the file read so far
        self.freed_to = 0    # bytes given back
        self.most_held = 0   # the most the file held in memory (bytes)

    def records(self):
        if self.f is None:
            try:
                self.f = open(self.path, "rb", buffering=0)
                self.hole = os.open(self.path, os.O_WRONLY)
            except FileNotFoundError:
                return []
        chunk = self.f.read(1 << 20) or b""
        self.read_to += len(chunk)
        data = self.rest + chunk
        out, i = [], 0
        while i + 2 <= len(data):
            n = data[i] | data[i + 1] << 8
            if i + 2 + n > len(data):
                break
            out.append(data[i + 2:i + 2 + n])
            i += 2 + n
        self.rest = data[i:]
        self.free()
        return out

    def free(self):
        held = os.fstat(self.hole).st_blocks * 512
        self.most_held = max(self.most_held, held)
        upto = (self.read_to - len(self.rest)) // 4096 * 4096
        if upto - self.freed_to < RECORD_LOG_FREE:
            return
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        libc.fallocate.argtypes = (ctypes.c_int, ctypes.c_int, ctypes.c_long, ctypes.c_long)
        if libc.fallocate(self.hole, self.FALLOC_FL_PUNCH_HOLE | self.FALLOC_FL_KEEP_SIZE, self.freed_to,
                          upto - self.freed_to) != 0:
            raise OSError(ctypes.get_errno(), f"freeing what was read of {self.path}")
        self.freed_to = upto

    def close(self):
        if self.f:
            self.f.close()
            os.close(self.hole)
