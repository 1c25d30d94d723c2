// Audio thread: encodes the PCM records of the FPGA audio reader to MPEG-1
// Layer II on the DSP and releases the frames to the multiplexer's audio entry
// in step with the video clock.
//
// Every encoded frame is appended to the audio-out ring. After each append the
// release takes out the oldest frames, one at a time, and hands a frame to the
// multiplexer once the video PTS (clock of the last captured picture / 300)
// is above the frame's PTS + 64000, counted across the wrap of the PTS. The first frame that must still wait is
// kept aside (the held frame); it counts one wait per release at which it has
// to stay, and at the 51st such release in a row it is discarded.
//
// The thread is a party of the start and stop points. It starts the reader
// thread (spiThrFxn) at the highest FIFO priority; when it fails before the
// reader exists, a stand-in thread meets the stop point for the reader.
#pragma once

#include <cstdint>

#include "core/frm_buf.h"
#include "platform/dmai/Rendezvous.h"

// The audio thread's environment, filled by the main thread.
struct audioThreadEnv {
    Rendezvous_Handle startRendezvous;
    Rendezvous_Handle stopRendezvous;
};

// Thread entry; env points to an audioThreadEnv. Returns (void *)0 after a quit,
// (void *)-1 after a failure.
void *audioThrFxn(void *env);

// The audio-out ring: 100 slots of 4096 bytes, ring id 0, created at the
// thread's start and freed at its end.
constexpr int AUDIO_OUT_SLOT_SIZE = 0x1000;
constexpr int AUDIO_OUT_SLOT_CNT = 100;
extern frm_buf audio_out_frm_buf;

// ---- The release ------------------------------------------------------------

// 90 kHz ticks by which the video clock must have passed a frame's PTS.
constexpr uint64_t AUDIO_RELEASE_DELAY = 64000;
// Releases in a row at which a held frame may stay; one more discards it.
constexpr int AUDIO_HELD_WAIT_MAX = 50;
constexpr uint64_t AUDIO_PTS_MASK = (uint64_t(1) << 33) - 1;

// A frame with PTS pts may leave at video PTS video_pts: the video is more
// than 64000 ticks past it. PTS values wrap at 2^33 (every 26.5 hours), so the
// distance is taken modulo 2^33; a distance of 2^32 or more means the video is
// behind the frame (as before the first stamped picture, video PTS 0).
constexpr bool audio_frame_due(uint64_t video_pts, uint64_t pts)
{
    const uint64_t ahead = (video_pts - pts) & AUDIO_PTS_MASK;
    return ahead > AUDIO_RELEASE_DELAY && ahead < (uint64_t(1) << 32);
}

struct audio_release_state {
    int held_frm_len = -1;  // entry length of the held frame, -1 when none
    int held_wait_cnt = 0;  // releases in a row at which it had to stay
    uint8_t held[AUDIO_OUT_SLOT_SIZE];
};

// One release from ring: video_clock gives the 27 MHz clock of the last
// captured picture, write receives every frame that leaves (extra audio
// stream index 0, the frame's bytes, their count and its PTS).
void audio_release(frm_buf *ring, audio_release_state &st, uint64_t (*video_clock)(),
                   void (*write)(uint8_t index, const uint8_t *data, int len, uint64_t pts));
