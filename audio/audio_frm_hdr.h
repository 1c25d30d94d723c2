// The record audio_frm_hdr, 20 bytes in front of every entry of the SPI ring
// (PCM) and of the audio-out ring (one Layer II frame):
//   bytes 0-7   pts: presentation time in 90 kHz units, unsigned, little-endian
//   bytes 8-19  reserved, zero
// The payload follows at byte 20; its length is the entry length less 20.
#pragma once

#include <cstdint>
#include <cstring>

#include "base/bytes.h"

struct audio_frm_hdr {
    uint64_t pts = 0;
    uint8_t reserved[12] = {};  // written as zero
};

constexpr int AUDIO_FRM_HDR_SIZE = 20;
static_assert(AUDIO_FRM_HDR_SIZE == sizeof(audio_frm_hdr::pts) + sizeof(audio_frm_hdr::reserved));

// Writes the whole header at the start of an entry: the PTS and the zero bytes.
inline void audio_frm_hdr_put(uint8_t *entry, const audio_frm_hdr &hdr)
{
    bytes::put64le(entry, hdr.pts);
    std::memset(entry + 8, 0, AUDIO_FRM_HDR_SIZE - 8);
}

// The header at the start of an entry.
inline audio_frm_hdr audio_frm_hdr_get(const uint8_t *entry)
{
    audio_frm_hdr hdr;
    hdr.pts = bytes::get64le(entry);
    std::memcpy(hdr.reserved, entry + 8, sizeof hdr.reserved);
    return hdr;
}
