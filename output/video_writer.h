// Video writer: puts every encoded access unit into the transport stream.
//
// video_write runs in the video thread, once per encoded picture (per field
// when deinterlacing), and holds mux_mutex for the whole access unit: it drops
// an empty access unit, puts a caption SEI into the access unit when a caption
// entry is queued (behind its access unit delimiter and the sequence and
// picture parameter sets that follow it: AUD, SPS, PPS, SEI, slices),
// re-seeds the driver's 27 MHz clock every 200th
// access unit when it has drifted, sends the access unit as one PES (DTS = PTS
// of the previous access unit) and then the XML status document of this access
// unit as one private-data PES with the same PTS.
//
// mux_write_audio is the audio thread's entry: one audio frame under the same
// lock; mux_write_tables the capture thread's, for the tables before the first
// access unit.
#pragma once

#include <cstdint>

#include "avformat/avformat.h"
#include "platform/dmai/Buffer.h"

constexpr int VIDEO_WRITER_WORK_BUF_SIZE = 524288;  // caption SEI + copy of the access unit
constexpr int VIDEO_WRITER_STATUS_BUF_SIZE = 2048;  // XML status document
constexpr uint32_t VIDEO_WRITER_STATS_PERIOD = 200; // access units between statistics points
constexpr uint64_t PTS_MASK_33 = (uint64_t(1) << 33) - 1;

// The driver clock is re-seeded one second behind the PTS when it is ahead of
// the PTS (diff < 0) or more than two seconds behind it, and the PTS allows it.
constexpr bool video_pcr_reseed_due(int64_t diff, uint64_t pts)
{
    return (diff < 0 || diff > 180000) && pts > 89999;
}

// Where the caption SEI goes into an Annex B access unit of len bytes: behind
// a leading access unit delimiter (a decoder takes it as the start of the
// access unit) and behind the sequence and picture parameter sets that follow
// it (a parser reads an SEI only once it knows the sequence), before anything
// else; 0 when the access unit begins with none of them or with no start code.
// A NAL unit ends where the next start code, with its leading zero bytes,
// begins, so zero bytes between NAL units stay in front of the next one.
int caption_sei_offset(const uint8_t *au, int len);

// Calls the write-packet step of the output format of output_ctx; its result.
int mux_write_packet(AVPacket *pkt);

// One audio frame as one PES on extra audio slot index, under mux_mutex.
void mux_write_audio(uint8_t index, const uint8_t *data, int len, uint64_t pts);

// The PAT and the PMT in a datagram of their own, under mux_mutex: the
// capture thread's while it skips the pictures of the start, once the stream
// set-up has opened the output.
void mux_write_tables();

// Writes one access unit and its status document. 0 after writing or dropping
// it, -1 when the buffer's used-byte count is negative.
int video_write(Buffer_Handle hBuf, uint64_t pts);
