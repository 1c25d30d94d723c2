// The 20-byte header in front of every entry of the SPI ring (PCM) and of the
// audio-out ring (one Layer II frame):
//   bytes 0-7   pts: presentation time in 90 kHz units, little-endian
//   bytes 8-19  reserved, zero
// The payload follows at byte 20; its length is the entry length less 20.
#pragma once

#include <cstdint>
#include <cstring>

#include "base/bytes.h"

constexpr int AUDIO_FRM_HDR_SIZE = 20;

// Writes the whole header: the PTS and the zero bytes.
inline void audio_frm_hdr_put(uint8_t *entry, uint64_t pts)
{
    bytes::put64le(entry, pts);
    std::memset(entry + 8, 0, AUDIO_FRM_HDR_SIZE - 8);
}

inline uint64_t audio_frm_hdr_pts(const uint8_t *entry)
{
    return bytes::get64le(entry);
}
