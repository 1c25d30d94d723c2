// The byte output layer: buffered byte I/O over a block of memory and three
// callbacks, with the libavformat 51 byte-I/O functions. Its own rule is the
// flush: put_flush_packet never hands on a partly filled block but fills its
// free room with whole null transport packets, so that over the 1316-byte
// output block every datagram carries exactly seven packets and every PES
// ends its own datagram.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "avformat/avformat.h"
#include "base/bytes.h"

namespace {

// put_flush_packet pads in whole units of this size: it divides the free room by 188 and drops the
// remainder, so room under 188 bytes is left unpadded and the block waits for more bytes.
constexpr int TS_PACKET_SIZE = 188;
// The block size url_fdopen uses when the URL reports a maximum packet size of 0.
constexpr int IO_BUFFER_SIZE = 32768;
// The block of a plain growable memory output; a packet output uses its max_packet_size as the
// block instead.
constexpr int DYN_IO_BUFFER_SIZE = 1024;
// A streamed reading context reads forward instead of seeking within this much.
constexpr int SHORT_SEEK_THRESHOLD = 65536;
// dyn_buf_write refuses any write that would carry pos past this, so positions and the allocation
// stay within int.
constexpr int DYN_BUF_MAX_SIZE = (1 << 30) - 1;

// Evaluated at compile time: every byte is 0xFF except the 4-byte header, and PID 0x1FFF is the
// MPEG-2 null-packet PID, so receivers discard these packets.
constexpr std::array<uint8_t, TS_PACKET_SIZE> make_null_packet()
{
    std::array<uint8_t, TS_PACKET_SIZE> p{};
    for (auto &b : p)
        b = 0xFF;
    p[0] = 0x47;  // sync
    p[1] = 0x1F;  // PID 0x1FFF, no flags
    p[2] = 0xFF;
    p[3] = 0x10;  // payload only, continuity counter 0
    return p;
}

// Hands the bytes of the block on and starts the block again. A failed write
// loses its own block only: the first failure is kept in `error`, and later
// blocks are still handed on (each datagram of the output stands alone, so
// one refused record must not silence the stream for the rest of the run).
void flush_buffer(ByteIOContext *s)
{
    // An empty block hands nothing on and leaves pos and the checksum as they are.
    if (s->buf_ptr > s->buffer) {
        if (s->write_packet) {
            int ret = s->write_packet(s->opaque, s->buffer, int(s->buf_ptr - s->buffer));
            // Only the first failure is kept; a later success never clears it.
            if (ret < 0 && s->error == 0)
                s->error = ret;
        }
        // The checksum covers the bytes from checksum_ptr to the write position and then restarts
        // at the block's start, since the block is about to be reused.
        if (s->update_checksum) {
            s->checksum = s->update_checksum(s->checksum, s->checksum_ptr,
                                             unsigned(s->buf_ptr - s->checksum_ptr));
            s->checksum_ptr = s->buffer;
        }
        // For a writing context pos is the stream offset of the block's first byte; it advances
        // even when the write failed.
        s->pos += s->buf_ptr - s->buffer;
    }
    s->buf_ptr = s->buffer;
}

// Refills a reading block.
void fill_buffer(ByteIOContext *s)
{
    // Once the end is reached no more reads are tried; only a successful url_fseek clears
    // eof_reached.
    if (s->eof_reached)
        return;
    // The bytes still in the block are checksummed before read_packet overwrites them.
    if (s->update_checksum) {
        if (s->buf_end > s->checksum_ptr)
            s->checksum = s->update_checksum(s->checksum, s->checksum_ptr,
                                             unsigned(s->buf_end - s->checksum_ptr));
        s->checksum_ptr = s->buffer;
    }
    // A memory reader has no callback: init_put_byte already put its whole block in place.
    if (s->read_packet == nullptr) {
        s->eof_reached = 1;
        return;
    }
    int len = s->read_packet(s->opaque, s->buffer, s->buffer_size);
    // A read of 0 counts as the end; buf_ptr and buf_end stay unchanged, so callers see no new
    // bytes.
    if (len <= 0) {
        s->eof_reached = 1;
        if (len < 0 && s->error == 0)
            s->error = len;
        return;
    }
    // For reading, pos is the offset just past the block's last byte; url_fseek subtracts the
    // block's length to find its start.
    s->pos += len;
    s->buf_ptr = s->buffer;
    s->buf_end = s->buffer + len;
}

// The record behind a growable memory output; its block follows it in the
// same allocation.
struct DynBuffer {
    // Write position; dyn_buf_seek can move it below size.
    int pos;
    // End of the furthest byte ever written; url_close_dyn_buf returns it.
    int size;
    // Bytes allocated in buffer, 0 until the first write.
    int allocated_size;
    uint8_t *buffer;
    int io_buffer_size;
    uint8_t *io_buffer;
};

int dyn_buf_write(void *opaque, uint8_t *buf, int len)
{
    auto *d = static_cast<DynBuffer *>(opaque);
    // The sum is taken in 64 bits so it cannot overflow; new_size below pos catches a negative
    // len, e.g. pos 1000, len -5 gives 995 and -1.
    int64_t new_size = int64_t(d->pos) + len;
    if (new_size > DYN_BUF_MAX_SIZE || new_size < d->pos)
        return -1;
    // The first allocation is exactly the size needed; later ones grow by half plus one until the
    // data fits, e.g. 100 bytes needing 250 go 151, 227, 341.
    int64_t new_allocated = d->allocated_size ? d->allocated_size : new_size;
    while (new_size > new_allocated)
        new_allocated += new_allocated / 2 + 1;
    if (new_allocated > d->allocated_size) {
        auto *p = static_cast<uint8_t *>(av_realloc(d->buffer, size_t(new_allocated)));
        // A failed allocation leaves pos, size and the old buffer untouched.
        if (p == nullptr)
            return -1234;
        d->buffer = p;
        d->allocated_size = int(new_allocated);
    }
    if (len > 0)
        std::memcpy(d->buffer + d->pos, buf, size_t(len));
    d->pos = int(new_size);
    // size only grows, so seeking back and rewriting never shortens the result.
    d->size = std::max(d->size, d->pos);
    return len;
}

// Each block handed on becomes a 4-byte big-endian length and then its bytes, e.g. a 300-byte
// block becomes 00 00 01 2C and 300 bytes; a failed length write skips the data.
int dyn_packet_buf_write(void *opaque, uint8_t *buf, int len)
{
    uint8_t length[4];
    bytes::put32be(length, uint32_t(len));
    int ret = dyn_buf_write(opaque, length, 4);
    if (ret < 0)
        return ret;
    return dyn_buf_write(opaque, buf, len);
}

// Used only by the plain growable output; a target outside 0 to 0x7FFFFFFF is refused and pos
// stays put.
offset_t dyn_buf_seek(void *opaque, offset_t offset, int whence)
{
    auto *d = static_cast<DynBuffer *>(opaque);
    if (whence == SEEK_CUR)
        offset += d->pos;
    else if (whence == SEEK_END)
        offset += d->size;
    if (offset < 0 || offset > 0x7FFFFFFF)
        return -1;
    d->pos = int(offset);
    return 0;
}

// The record and its block share one allocation, freed together by url_close_dyn_buf; a packet
// output gets no seek callback, so url_fseek outside its block returns -EPIPE.
int open_dyn_buf(ByteIOContext *s, int max_packet_size)
{
    int io_buffer_size = max_packet_size ? max_packet_size : DYN_IO_BUFFER_SIZE;
    auto *d = static_cast<DynBuffer *>(av_malloc(sizeof(DynBuffer) + size_t(io_buffer_size)));
    if (d == nullptr)
        return -1;
    d->pos = 0;
    d->size = 0;
    d->allocated_size = 0;
    d->buffer = nullptr;
    d->io_buffer_size = io_buffer_size;
    d->io_buffer = reinterpret_cast<uint8_t *>(d + 1);
    init_put_byte(s, d->io_buffer, io_buffer_size, 1, d, nullptr,
                  max_packet_size ? dyn_packet_buf_write : dyn_buf_write,
                  max_packet_size ? nullptr : dyn_buf_seek);
    // Set after init_put_byte, which resets it to 0.
    s->max_packet_size = max_packet_size;
    return 0;
}

}  // namespace

// The padding put_flush_packet writes.
const std::array<uint8_t, 188> ts_null_packet = make_null_packet();

// ------------------------------------------------- opening, closing, block

int init_put_byte(ByteIOContext *s, unsigned char *buffer, int buffer_size, int write_flag,
                  void *opaque, int (*read_packet)(void *, uint8_t *, int),
                  int (*write_packet)(void *, uint8_t *, int),
                  offset_t (*seek)(void *, offset_t, int))
{
    s->buffer = buffer;
    s->buffer_size = buffer_size;
    s->buf_ptr = buffer;
    // A writing context starts with the whole block as room; a reading one starts empty, so the
    // first read calls fill_buffer.
    s->write_flag = write_flag ? 1 : 0;
    s->buf_end = s->write_flag ? buffer + buffer_size : buffer;
    s->opaque = opaque;
    s->read_packet = read_packet;
    s->write_packet = write_packet;
    s->seek = seek;
    s->pos = 0;
    s->must_flush = 0;
    s->eof_reached = 0;
    s->error = 0;
    s->is_streamed = 0;
    // Reset here; url_fdopen and open_dyn_buf set it after this call.
    s->max_packet_size = 0;
    s->update_checksum = nullptr;
    // pos is set to the block's size so url_fseek computes the block's start as offset 0.
    if (!s->write_flag && read_packet == nullptr) {
        // Memory to read from: the whole block is there already.
        s->pos = buffer_size;
        s->buf_end = buffer + buffer_size;
    }
    return 0;
}

int url_write_packet(void *opaque, uint8_t *buf, int buf_size)
{
    // Adaptors from the callback signatures to a URLContext held in opaque.
    return url_write(static_cast<URLContext *>(opaque), buf, buf_size);
}

int url_read_packet(void *opaque, uint8_t *buf, int buf_size)
{
    return url_read(static_cast<URLContext *>(opaque), buf, buf_size);
}

offset_t url_seek_packet(void *opaque, offset_t offset, int whence)
{
    return url_seek(static_cast<URLContext *>(opaque), offset, whence);
}

int url_fdopen(ByteIOContext *s, URLContext *h)
{
    // With a nonzero maximum the block equals it, so every full-block flush hands on exactly one
    // maximum-sized packet.
    int max_packet_size = url_get_max_packet_size(h);
    int buffer_size = max_packet_size ? max_packet_size : IO_BUFFER_SIZE;
    auto *buffer = static_cast<uint8_t *>(av_malloc(size_t(buffer_size)));
    if (buffer == nullptr)
        return -ENOMEM;
    init_put_byte(s, buffer, buffer_size, (h->flags & (URL_WRONLY | URL_RDWR)) != 0, h,
                  url_read_packet, url_write_packet, url_seek_packet);
    s->is_streamed = h->is_streamed;
    s->max_packet_size = max_packet_size;
    return 0;
}

int url_fopen(ByteIOContext *s, const char *filename, int flags)
{
    URLContext *h = nullptr;
    int err = url_open(&h, filename, flags);
    if (err < 0)
        return err;
    err = url_fdopen(s, h);
    if (err < 0) {
        // The URL is closed again so a failed allocation does not leave it open.
        url_close(h);
        return err;
    }
    return 0;
}

int url_fclose(ByteIOContext *s)
{
    // opaque is read first because the memset wipes it; the buffer freed here is the one
    // url_fdopen allocated.
    auto *h = static_cast<URLContext *>(s->opaque);
    av_free(s->buffer);
    std::memset(static_cast<void *>(s), 0, sizeof(*s));
    return h ? url_close(h) : 0;
}

// Only the direction and the block's end change; buf_ptr stays where it is and nothing is flushed.
int url_resetbuf(ByteIOContext *s, int flags)
{
    if (flags & URL_RDWR)
        return -EINVAL;
    if (flags & URL_WRONLY) {
        s->buf_end = s->buffer + s->buffer_size;
        s->write_flag = 1;
    } else {
        s->buf_end = s->buffer;
        s->write_flag = 0;
    }
    return 0;
}

// On allocation failure the old block stays; on success the old block is freed with any bytes it
// still held.
int url_setbufsize(ByteIOContext *s, int buf_size)
{
    auto *buffer = static_cast<uint8_t *>(av_malloc(size_t(buf_size)));
    if (buffer == nullptr)
        return -ENOMEM;
    av_free(s->buffer);
    s->buffer = buffer;
    s->buffer_size = buf_size;
    s->buf_ptr = buffer;
    url_resetbuf(s, s->write_flag ? URL_WRONLY : URL_RDONLY);
    return 0;
}

URLContext *url_fileno(ByteIOContext *s)
{
    return static_cast<URLContext *>(s->opaque);
}

int url_fget_max_packet_size(ByteIOContext *s)
{
    return s->max_packet_size;
}

// ---------------------------------------------------------------- writing

void put_byte(ByteIOContext *s, int b)
{
    *s->buf_ptr++ = uint8_t(b);
    // The block goes out as soon as it is full, so each hand-on carries exactly buffer_size bytes.
    if (s->buf_ptr >= s->buf_end)
        flush_buffer(s);
}

void put_buffer(ByteIOContext *s, const unsigned char *buf, int size)
{
    // The test is strict: an exact fit goes through the loop, which flushes the full block, e.g.
    // 10 bytes into 10 bytes of room.
    if (size > 0 && size < s->buf_end - s->buf_ptr) {
        // Fits with room to spare: no flush can follow.
        std::memcpy(s->buf_ptr, buf, size_t(size));
        s->buf_ptr += size;
        return;
    }
    while (size > 0) {
        int len = std::min(int(s->buf_end - s->buf_ptr), size);
        std::memcpy(s->buf_ptr, buf, size_t(len));
        s->buf_ptr += len;
        if (s->buf_ptr >= s->buf_end)
            flush_buffer(s);
        buf += len;
        size -= len;
    }
}

// The wider writers are built from put_byte in byte order, so a flush can fall between the bytes
// of one value.
void put_le16(ByteIOContext *s, unsigned int val)
{
    put_byte(s, int(val & 0xFF));
    put_byte(s, int((val >> 8) & 0xFF));
}

void put_be16(ByteIOContext *s, unsigned int val)
{
    put_byte(s, int((val >> 8) & 0xFF));
    put_byte(s, int(val & 0xFF));
}

void put_le24(ByteIOContext *s, unsigned int val)
{
    put_le16(s, val & 0xFFFF);
    put_byte(s, int((val >> 16) & 0xFF));
}

void put_be24(ByteIOContext *s, unsigned int val)
{
    put_be16(s, val >> 8);
    put_byte(s, int(val & 0xFF));
}

void put_le32(ByteIOContext *s, unsigned int val)
{
    put_le16(s, val & 0xFFFF);
    put_le16(s, val >> 16);
}

void put_be32(ByteIOContext *s, unsigned int val)
{
    put_be16(s, val >> 16);
    put_be16(s, val & 0xFFFF);
}

void put_le64(ByteIOContext *s, uint64_t val)
{
    put_le32(s, uint32_t(val));
    put_le32(s, uint32_t(val >> 32));
}

void put_be64(ByteIOContext *s, uint64_t val)
{
    put_be32(s, uint32_t(val >> 32));
    put_be32(s, uint32_t(val));
}

// No terminator is written, unlike put_strz.
void put_tag(ByteIOContext *s, const char *tag)
{
    while (*tag)
        put_byte(s, *tag++);
}

void put_strz(ByteIOContext *s, const char *str)
{
    // The length includes the terminator; a null string becomes one zero byte.
    if (str)
        put_buffer(s, reinterpret_cast<const unsigned char *>(str), int(std::strlen(str)) + 1);
    else
        put_byte(s, 0);
}

int url_fprintf(ByteIOContext *s, const char *fmt, ...)
{
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    // Output over 4095 bytes is cut; the return is the full length vsnprintf reports, e.g. 5000
    // while 4095 bytes are written.
    int ret = std::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    put_buffer(s, reinterpret_cast<const unsigned char *>(buf), int(std::strlen(buf)));
    return ret;
}

void put_flush_packet(ByteIOContext *s)
{
    // A full block goes out as it is; otherwise, e.g. 564 of 1316 bytes used, 752 bytes of room
    // take four null packets and put_buffer sends the filled block.
    if (s->buf_ptr >= s->buf_end) {
        flush_buffer(s);
    } else {
        // Whole null packets into the free room: the block goes out when they
        // fill it exactly; they never run past its end.
        int n = int(s->buf_end - s->buf_ptr) / TS_PACKET_SIZE;
        for (int i = 0; i < n; ++i)
            put_buffer(s, ts_null_packet.data(), TS_PACKET_SIZE);
    }
    // Cleared so url_fseek may again move within the block.
    s->must_flush = 0;
}

// ---------------------------------------------------------------- reading

int get_byte(ByteIOContext *s)
{
    if (s->buf_ptr < s->buf_end)
        return *s->buf_ptr++;
    fill_buffer(s);
    if (s->buf_ptr < s->buf_end)
        return *s->buf_ptr++;
    // The end of input reads as 0, like a zero byte; url_feof tells them apart.
    return 0;
}

int url_fgetc(ByteIOContext *s)
{
    if (s->buf_ptr < s->buf_end)
        return *s->buf_ptr++;
    fill_buffer(s);
    if (s->buf_ptr < s->buf_end)
        return *s->buf_ptr++;
    // Unlike get_byte, the end reads as -1.
    return -1;
}

unsigned int get_le16(ByteIOContext *s)
{
    // The first byte is read in its own statement: the operand order of | is unspecified, so one
    // expression could take the bytes in either order.
    unsigned int v = unsigned(get_byte(s));
    return v | unsigned(get_byte(s)) << 8;
}

unsigned int get_be16(ByteIOContext *s)
{
    unsigned int v = unsigned(get_byte(s)) << 8;
    return v | unsigned(get_byte(s));
}

unsigned int get_le24(ByteIOContext *s)
{
    unsigned int v = get_le16(s);
    return v | unsigned(get_byte(s)) << 16;
}

unsigned int get_be24(ByteIOContext *s)
{
    unsigned int v = get_be16(s) << 8;
    return v | unsigned(get_byte(s));
}

unsigned int get_le32(ByteIOContext *s)
{
    unsigned int v = get_le16(s);
    return v | get_le16(s) << 16;
}

unsigned int get_be32(ByteIOContext *s)
{
    unsigned int v = get_be16(s) << 16;
    return v | get_be16(s);
}

uint64_t get_le64(ByteIOContext *s)
{
    uint64_t v = get_le32(s);
    return v | uint64_t(get_le32(s)) << 32;
}

uint64_t get_be64(ByteIOContext *s)
{
    uint64_t v = uint64_t(get_be32(s)) << 32;
    return v | get_be32(s);
}

// Returns the bytes copied, fewer than size when the input ends.
int get_buffer(ByteIOContext *s, unsigned char *buf, int size)
{
    if (size <= 0)
        return 0;
    int size1 = size;
    while (size > 0) {
        int len = std::min(int(s->buf_end - s->buf_ptr), size);
        if (len > 0) {
            std::memcpy(buf, s->buf_ptr, size_t(len));
            buf += len;
            s->buf_ptr += len;
            size -= len;
            continue;
        }
        // Only when no checksum runs, since a direct read would bypass the block the checksum is
        // taken over; the emptied block makes the next read refill.
        if (size > s->buffer_size && s->update_checksum == nullptr) {
            // Large reads go straight into the caller's memory.
            if (s->read_packet == nullptr) {
                s->eof_reached = 1;
                break;
            }
            len = s->read_packet(s->opaque, buf, size);
            if (len <= 0) {
                s->eof_reached = 1;
                if (len < 0 && s->error == 0)
                    s->error = len;
                break;
            }
            s->pos += len;
            buf += len;
            size -= len;
            s->buf_ptr = s->buffer;
            s->buf_end = s->buffer;
        } else {
            fill_buffer(s);
            // Nothing came in: the input has ended.
            if (s->buf_end - s->buf_ptr <= 0)
                break;
        }
    }
    return size1 - size;
}

// At most one refill; returns 0 at the end and may return fewer than size bytes.
int get_partial_buffer(ByteIOContext *s, unsigned char *buf, int size)
{
    if (size < 0)
        return -1;
    int len = int(s->buf_end - s->buf_ptr);
    if (len == 0) {
        fill_buffer(s);
        len = int(s->buf_end - s->buf_ptr);
    }
    len = std::min(len, size);
    std::memcpy(buf, s->buf_ptr, size_t(len));
    s->buf_ptr += len;
    return len;
}

// The whole string through its terminator is consumed, bytes past maxlen - 1 are dropped, e.g.
// maxlen 4 over "hello" gives "hel"; the end of input ends it too.
char *get_strz(ByteIOContext *s, char *buf, int maxlen)
{
    int i = 0;
    int c;
    while ((c = get_byte(s)) != 0) {
        if (i < maxlen - 1)
            buf[i++] = char(c);
    }
    if (maxlen > 0)
        buf[i] = '\0';
    return buf;
}

// nullptr only when no byte is left at all; the newline is consumed but not stored, and a line too
// long for buf is cut.
char *url_fgets(ByteIOContext *s, char *buf, int buf_size)
{
    int c = url_fgetc(s);
    if (c < 0)
        return nullptr;
    char *q = buf;
    while (c >= 0 && c != '\n') {
        if (q - buf < buf_size - 1)
            *q++ = char(c);
        c = url_fgetc(s);
    }
    if (buf_size > 0)
        *q = '\0';
    return buf;
}

// Seven bits per byte, most significant first, while the top bit is set, e.g. 0x81 0x00 gives 128;
// the end of input reads as 0 and stops the loop.
uint64_t ff_get_v(ByteIOContext *s)
{
    uint64_t v = 0;
    int tmp;
    do {
        tmp = get_byte(s);
        v = (v << 7) + uint64_t(tmp & 127);
    } while (tmp & 128);
    return v;
}

int url_feof(ByteIOContext *s)
{
    return s->eof_reached;
}

int url_ferror(ByteIOContext *s)
{
    return s->error;
}

offset_t url_fseek(ByteIOContext *s, offset_t offset, int whence)
{
    if (whence != SEEK_SET && whence != SEEK_CUR)
        return -EINVAL;
    // Position of the block's first byte.
    offset_t base = s->pos - (s->write_flag ? 0 : s->buf_end - s->buffer);
    // base is pos for writing (the block's start) and pos minus the bytes held for reading, e.g.
    // pos 5000 with 1000 held gives 4000.
    if (whence == SEEK_CUR) {
        offset_t current = base + (s->buf_ptr - s->buffer);
        // url_ftell's case: the position without a flush or a seek.
        if (offset == 0)
            return current;
        offset += current;
    }
    offset_t rel = offset - base;
    offset_t held = s->buf_end - s->buffer;
    // A target inside the block only moves buf_ptr, unless a seek left must_flush set.
    if (!s->must_flush && rel >= 0 && rel < held) {
        s->buf_ptr = s->buffer + rel;
    } else if (s->is_streamed && !s->write_flag && rel >= 0 && rel < held + SHORT_SEEK_THRESHOLD) {
        // Streamed input: read forward to the offset.
        while (s->pos < offset && !s->eof_reached)
            fill_buffer(s);
        // The input ended before the offset.
        if (s->pos < offset) {
            // The input ended before the offset: stay at its end.
            s->buf_ptr = s->buf_end;
            return -EIO;
        }
        // pos now lies at or past the offset, so buf_ptr steps back from the block's end, e.g. pos
        // 9000, offset 8500 gives buf_end minus 500.
        s->buf_ptr = s->buf_end + (offset - s->pos);
    } else {
        // A writer hands its bytes on before moving and sets must_flush; a reader drops its block.
        if (s->write_flag) {
            flush_buffer(s);
            s->must_flush = 1;
        } else {
            s->buf_end = s->buffer;
        }
        s->buf_ptr = s->buffer;
        // With no seek callback the block is already flushed or dropped when -EPIPE returns.
        if (s->seek == nullptr)
            return -EPIPE;
        offset_t r = s->seek(s->opaque, offset, SEEK_SET);
        if (r < 0)
            return r;
        // The block is empty, so for both directions the block's start is now the offset.
        s->pos = offset;
    }
    // Any successful seek allows reading again.
    s->eof_reached = 0;
    return offset;
}

offset_t url_ftell(ByteIOContext *s)
{
    return url_fseek(s, 0, SEEK_CUR);
}

void url_fskip(ByteIOContext *s, offset_t offset)
{
    // The result is dropped, so a failed skip goes unreported.
    url_fseek(s, offset, SEEK_CUR);
}

offset_t url_fsize(ByteIOContext *s)
{
    if (s->seek == nullptr)
        return -EPIPE;
    // A size from AVSEEK_SIZE is taken as it is; otherwise the size is the last byte's offset plus
    // one, and the stream is sent back to pos.
    offset_t size = s->seek(s->opaque, 0, AVSEEK_SIZE);
    if (size >= 0)
        return size;
    size = s->seek(s->opaque, -1, SEEK_END);
    if (size < 0)
        return size;
    s->seek(s->opaque, s->pos, SEEK_SET);
    return size + 1;
}

// --------------------------------------------------------- memory outputs

int url_open_buf(ByteIOContext *s, uint8_t *buf, int buf_size, int flags)
{
    // No callbacks: a reader has its whole block at once.
    return init_put_byte(s, buf, buf_size, (flags & (URL_WRONLY | URL_RDWR)) != 0, nullptr,
                         nullptr, nullptr, nullptr);
}

// The count is the write position's distance from the block's start; nothing is freed.
int url_close_buf(ByteIOContext *s)
{
    // The bytes stay in the caller's memory; no null packets are added.
    return int(s->buf_ptr - s->buffer);
}

int url_open_dyn_buf(ByteIOContext *s)
{
    return open_dyn_buf(s, 0);
}

int url_open_dyn_packet_buf(ByteIOContext *s, int max_packet_size)
{
    // 0 is refused, as open_dyn_buf would read it as a plain output.
    if (max_packet_size <= 0)
        return -1;
    return open_dyn_buf(s, max_packet_size);
}

int url_close_dyn_buf(ByteIOContext *s, uint8_t **pbuffer)
{
    // Every byte written is handed on before the block goes; no null packets
    // are added.
    flush_buffer(s);
    // The grown memory passes to the caller; freeing the record also frees the block, so the
    // context must not be used again.
    auto *d = static_cast<DynBuffer *>(s->opaque);
    *pbuffer = d->buffer;
    // size, not pos: a seek back does not shorten it; a packet output's size includes each 4-byte
    // length, e.g. two 1316-byte blocks give 2640.
    int size = d->size;
    av_free(d);
    return size;
}

// --------------------------------------------------------------- checksums

void init_checksum(ByteIOContext *s, uint32_t (*update)(uint32_t, const uint8_t *, unsigned int),
                   uint32_t checksum)
{
    // Checksumming starts at the current position; a null update turns it off without a final
    // update.
    s->update_checksum = update;
    if (update) {
        s->checksum = checksum;
        s->checksum_ptr = s->buf_ptr;
    }
}

// Ends checksumming after a last update over the bytes since checksum_ptr; a second call returns
// the same value.
uint32_t get_checksum(ByteIOContext *s)
{
    if (s->update_checksum == nullptr)
        return s->checksum;  // no checksum runs: the last one's value
    s->checksum = s->update_checksum(s->checksum, s->checksum_ptr,
                                     unsigned(s->buf_ptr - s->checksum_ptr));
    s->update_checksum = nullptr;
    return s->checksum;
}

uint32_t ff_crc04C11DB7_update(uint32_t checksum, const uint8_t *buf, unsigned int len)
{
    // Adapts av_crc over its 0x04C11DB7 table to the update_checksum signature.
    return av_crc(av_crc04C11DB7, checksum, buf, len);
}
