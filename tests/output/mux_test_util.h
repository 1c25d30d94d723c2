// Helpers of the multiplexer and byte-output tests: byte vectors, a recording
// write callback, an independent MPEG-2 CRC-32.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "output/mpegts.h"

namespace muxtest {

using Bytes = std::vector<uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes fill(size_t n, uint8_t v = 0xFF) { return Bytes(n, v); }

// n bytes 0, 1, 2, ... (mod 256) starting at first.
inline Bytes counting(size_t n, uint8_t first = 0)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(first + i);
    return b;
}

inline Bytes slice(const Bytes &b, size_t from, size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }

inline Bytes null_packet() { return cat({{0x47, 0x1F, 0xFF, 0x10}, fill(184)}); }

// MPEG-2 CRC-32 (ISO/IEC 13818-1 Annex A), bit by bit: the tests' own
// reference, independent of the library's table.
inline uint32_t mpeg_crc32(const uint8_t *p, size_t n)
{
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= uint32_t(p[i]) << 24;
        for (int b = 0; b < 8; ++b)
            crc = (crc & 0x80000000) ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
    }
    return crc;
}

// A section with its CRC_32 appended (most significant byte first).
inline Bytes with_crc(Bytes section)
{
    uint32_t crc = mpeg_crc32(section.data(), section.size());
    section.insert(section.end(), {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)});
    return section;
}

// One call of the write callback, with the multiplexer's flags at that moment.
struct WriteCall {
    Bytes bytes;
    int audio_active;
    int private_active;
    int64_t last_pes_pts;
};

struct Recorder {
    std::vector<WriteCall> calls;
    int fail_next = 0;  // result of the next call when not 0 (then reset)

    static int write(void *opaque, uint8_t *buf, int size)
    {
        auto *r = static_cast<Recorder *>(opaque);
        r->calls.push_back({Bytes(buf, buf + size), ts_audio_pes_active, ts_private_pes_active, ts_last_pes_pts});
        if (r->fail_next != 0) {
            int ret = r->fail_next;
            r->fail_next = 0;
            return ret;
        }
        return size;
    }

    // All bytes of the calls from index `from` on, cut into 188-byte packets.
    std::vector<Bytes> packets(size_t from = 0) const
    {
        std::vector<Bytes> out;
        for (size_t c = from; c < calls.size(); ++c)
            for (size_t i = 0; i + 188 <= calls[c].bytes.size(); i += 188)
                out.push_back(slice(calls[c].bytes, i, 188));
        return out;
    }
};

// Puts the multiplexer's process-wide values back to their start values.
inline void reset_mux_globals()
{
    const ExtraPidEntry initial[EXTRA_PID_COUNT] = {{0, 0x200}, {0, 0x201}, {0, 0}, {0, 0}, {0, 0}, {0, 0x264}};
    for (int i = 0; i < EXTRA_PID_COUNT; ++i)
        extra_pid_table[i] = initial[i];
    extra_audio_pid_count = 1;
    ts_mux_rate = 0;
    ts_audio_pes_active = 0;
    ts_private_pes_active = 0;
    ts_last_pes_pts = 0;
}

inline int pid_of(const Bytes &packet) { return (packet[1] & 0x1F) << 8 | packet[2]; }
inline int cc_of(const Bytes &packet) { return packet[3] & 0x0F; }

}  // namespace muxtest
