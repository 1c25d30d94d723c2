// Picture clock stamps: the 27 MHz clock that the FPGA writes into every
// captured picture.
//
// calc_video_pcr reads the 14 stamp bytes of a captured picture, hides them
// with the pixels of the line below, publishes the stamp as the shared video
// clock and checks that it advanced by one picture interval. A wrong step gets
// a predicted clock; a long run of wrong steps makes the caller give up.
//
// The steps of calc_video_pcr are also offered one by one (stamp bytes,
// decoding, step, the check against the previous picture) so that each rule
// can be exercised on its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/dmai/Buffer.h"

// calc_video_pcr's result when the stamps have stayed wrong for too long.
constexpr int VIDEO_PCR_GIVE_UP = -2;

// Reads the picture clock of one captured picture (which the call modifies: the
// stamp is hidden). pcr receives the picture clock and may be null. Returns 0,
// also for a standard that carries no stamp (picture clock 0), or
// VIDEO_PCR_GIVE_UP when the stamps have stayed wrong for too long.
int calc_video_pcr(Buffer_Handle hBuf, int videoStd, uint64_t *pcr);

// --- The steps of calc_video_pcr ------------------------------------------

constexpr size_t PCR_STAMP_LEN = 14;
// Line length of both planes of a standard-definition capture buffer.
constexpr size_t PCR_SD_LINE = 720;
// The 720p stamp lies at this byte of the buffer, and one 720p line is this long.
constexpr size_t PCR_720P_OFFSET = 2000;
constexpr size_t PCR_720P_LINE = 1280;
// 300 x 2^33 - 1, the modulus of the stamp clock; 2^33 - 1, the modulus of the step's base part.
constexpr uint64_t PCR_CLOCK_MOD = 2576980377599ULL;
constexpr uint64_t PCR_BASE_MOD = 8589934591ULL;

// True for the standards whose pictures carry a stamp: 5 (D1 NTSC), 6 (D1 PAL), 9 (720p).
bool pcr_stamp_supported(int videoStd);

// Copies the 14 stamp bytes b0..b13 of the picture out into b and hides the
// stamp. pic/size is the whole capture buffer (luma plane at 0, chroma plane at
// size / 2). For standard definition b(2i) is chroma byte 720 + i and b(2i+1)
// luma byte 720 + i (i = 0..6), and bytes 720..726 of each plane are then
// overwritten with bytes 1440..1446 of that plane. For 720p the bytes are
// 2000..2013 of the buffer, overwritten with the bytes one 720p line further on.
// The standard must carry a stamp (pcr_stamp_supported).
void pcr_stamp_take(uint8_t *pic, size_t size, int videoStd, uint8_t b[PCR_STAMP_LEN]);

struct pcr_stamp {
    uint64_t base;   // 33-bit base
    uint32_t ext;    // 9-bit extension
    uint64_t clock;  // (base x 300 + ext) mod PCR_CLOCK_MOD
};

// Decodes the stamp fields: byte k of value is (b[2k] & 0x0F) | (b[2k+1] & 0xF0).
pcr_stamp pcr_stamp_decode(const uint8_t b[PCR_STAMP_LEN]);

// The step from the previous stamp clock to this one, in unsigned 64-bit
// arithmetic with wrap-around.
uint64_t pcr_step(uint64_t clock, uint64_t last_clock);

// What calc_video_pcr keeps from picture to picture.
struct video_pcr_state {
    uint64_t last_fpga_pcr = 0;  // stamp clock of the previous picture
    uint64_t last_pcr = 0;       // picture clock handed out for the previous picture
    int64_t pcr_cnt = 0;         // pictures of a supported standard handled so far (only grows: 64-bit)
    int32_t wrong_pcr_cnt = 0;   // consecutive pictures whose step was wrong
    uint64_t last_host_time = 0; // wall clock of the previous picture, microseconds
    uint64_t host_time_sum = 0;  // wall-clock intervals since the last timing print
};

// Checks one picture's stamp against the previous one (now: the wall clock in
// microseconds), updates the state, prints the diagnostics of the debug level
// and the "Wrong FPGA_PCR" lines, and stores the picture clock through pcr (may
// be null). Returns 0, or VIDEO_PCR_GIVE_UP without storing or counting the
// picture. The standard must carry a stamp.
int video_pcr_check(video_pcr_state &st, int videoStd, const pcr_stamp &stamp, uint64_t now,
                    uint64_t *pcr);
