/*
 * Turns the clock stamp written into each captured picture into the picture clock that the
 * encoder's output is stamped with. calc_video_pcr runs the steps in order: pcr_stamp_take copies
 * the bytes out and hides them, pcr_stamp_decode rebuilds base and extension, set_video_pcr
 * publishes the raw clock, and video_pcr_check judges the step. The check state is the single
 * file-level g_state, so one run of pictures is tracked across all calls.
 */
#include "video/video_pcr.h"

#include <sys/time.h>

#include <cassert>
#include <cstdio>
#include <cstring>

#include "core/shared_state.h"
#include "output/mux_locks.h"

namespace {

constexpr int STD_D1_NTSC = 5;
constexpr int STD_D1_PAL = 6;
constexpr int STD_720P_60 = 9;

// One picture interval in 27 MHz ticks.
constexpr uint64_t NTSC_FRAME = 900900;   // 30000/1001 Hz
constexpr uint64_t PAL_FRAME = 1080000;   // 25 Hz
constexpr uint64_t P720_FRAME = 450450;   // 60000/1001 Hz
constexpr uint64_t P720_FRAME_60 = 450000; // 60 Hz

// Once this many pictures were handled, this many wrong steps in a row end the encoder.
constexpr int64_t GIVE_UP_AFTER_PICTURES = 60;
constexpr int32_t GIVE_UP_AFTER_WRONG = 19;

video_pcr_state g_state;

// The module's microsecond wall clock.
int64_t video_profile_time()
{
    struct timeval tv = {0, 0};
    if (gettimeofday(&tv, nullptr) == -1)
        printf("ERROR: ARM PROFILE: gettimeofday() has returned -1. \n");
    return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// For 720p only the two 720p intervals pass. Every other standard accepts either SD interval, so a
// PAL picture stepping 900900 counts as good.
bool step_is_good(int videoStd, uint64_t step)
{
    // Either standard-definition rate is accepted for either standard.
    if (videoStd == STD_720P_60)
        return step == P720_FRAME || step == P720_FRAME_60;
    return step == NTSC_FRAME || step == PAL_FRAME;
}

// Any standard without its own case predicts the NTSC interval.
uint64_t predicted_step(int videoStd)
{
    switch (videoStd) {
    case STD_D1_PAL:
        return PAL_FRAME;
    case STD_720P_60:
        return P720_FRAME;
    default:
        return NTSC_FRAME;
    }
}

using ull = unsigned long long;

}  // namespace

bool pcr_stamp_supported(int videoStd)
{
    return videoStd == STD_D1_NTSC || videoStd == STD_D1_PAL || videoStd == STD_720P_60;
}

void pcr_stamp_take(uint8_t *pic, size_t size, int videoStd, uint8_t b[PCR_STAMP_LEN])
{
    assert(pic != nullptr && pcr_stamp_supported(videoStd));
    if (videoStd == STD_720P_60) {
        // The buffer must hold at least 2000 + 1280 + 14 = 3294 bytes.
        assert(size >= PCR_720P_OFFSET + PCR_720P_LINE + PCR_STAMP_LEN);
        uint8_t *stamp = pic + PCR_720P_OFFSET;
        memcpy(b, stamp, PCR_STAMP_LEN);
        memcpy(stamp, stamp + PCR_720P_LINE, PCR_STAMP_LEN);
        return;
    }
    constexpr size_t n = PCR_STAMP_LEN / 2;
    uint8_t *luma = pic + PCR_SD_LINE;
    uint8_t *chroma = pic + size / 2 + PCR_SD_LINE;
    // With each plane at least 1447 bytes (2 x 720 + 7), the copy from the next line stays inside
    // the plane.
    assert(size / 2 >= 2 * PCR_SD_LINE + n);
    for (size_t i = 0; i < n; i++) {
        b[2 * i] = chroma[i];
        b[2 * i + 1] = luma[i];
    }
    memcpy(chroma, chroma + PCR_SD_LINE, n);
    memcpy(luma, luma + PCR_SD_LINE, n);
}

pcr_stamp pcr_stamp_decode(const uint8_t b[PCR_STAMP_LEN])
{
    // Example: b[0] = 0x1A and b[1] = 0x2B give value(0) = 0x0A | 0x20 = 0x2A. value(1) is not
    // used. The low bit of b[2] becomes extension bit 8, and the low bit of b[12] becomes base bit
    // 32.
    auto value = [b](int k) { return uint32_t((b[2 * k] & 0x0F) | (b[2 * k + 1] & 0xF0)); };
    pcr_stamp s;
    s.ext = value(0) | uint32_t(b[2] & 1) << 8;
    s.base = uint64_t(value(2)) | uint64_t(value(3)) << 8 | uint64_t(value(4)) << 16 |
             uint64_t(value(5)) << 24 | uint64_t(b[12] & 1) << 32;
    s.clock = (s.base * 300 + s.ext) % PCR_CLOCK_MOD;
    return s;
}

uint64_t pcr_step(uint64_t clock, uint64_t last_clock)
{
    // The base and extension parts are differenced separately. Example: from last 3005 (base 10,
    // ext 5) to clock 903905 (base 3013, ext 5), the step is (3013 − 10) x 300 + 5 − 5 = 900900,
    // one NTSC frame.
    return ((clock / 300 - last_clock / 300) % PCR_BASE_MOD) * 300 + clock % 300 - last_clock % 300;
}

int video_pcr_check(video_pcr_state &st, int videoStd, const pcr_stamp &stamp, uint64_t now,
                    uint64_t *pcr)
{
    assert(pcr_stamp_supported(videoStd));
    // The step is measured from the previous raw stamp even after a prediction was handed out. So
    // after a clock jump, the next picture is good again if it advances one interval from the new
    // stamp.
    const uint64_t step = pcr_step(stamp.clock, st.last_fpga_pcr);

    if (global_debug == 2002 && st.pcr_cnt % 50 == 0) {
        printf("Fpga_pcr=%llu, diff=%llu\n", ull(stamp.clock), ull(step));
        printf("Base:0x%08llx,  Ext:0x%0llx\n", ull(stamp.base), ull(stamp.ext));
    }
    if (global_debug == 2005) {
        st.host_time_sum += now - st.last_host_time;
        if (st.pcr_cnt % 50 == 0) {
            printf("cur_host_time(%llu), last_host_time(%llu), diff=(%llu)\n", ull(now),
                   ull(st.last_host_time), ull(st.host_time_sum / 50));
            st.host_time_sum = 0;
        }
    }

    uint64_t picture_clock;
    if (step_is_good(videoStd, step)) {
        st.wrong_pcr_cnt = 0;
        // A good step resynchronises the handed-out clock with the stamp and ends the wrong run.
        st.last_fpga_pcr = st.last_pcr = picture_clock = stamp.clock;
    } else if (st.pcr_cnt == 0) {
        // The first picture has nothing to be measured against.
        st.last_fpga_pcr = st.last_pcr = picture_clock = stamp.clock;
        // The first picture is counted as wrong, so a wrong second step continues a run of 1.
        st.wrong_pcr_cnt++;
    } else {
        st.last_fpga_pcr = stamp.clock;
        // Example: NTSC with a previous picture clock of 1000000 hands out 1900900, whatever the
        // stamp says.
        st.last_pcr += predicted_step(videoStd);
        picture_clock = st.last_pcr;
        printf("Wrong FPGA_PCR, use faked pcr(%llu), fpga_pcr_base=0x%llx, diff=0x%llx, cnt=%lld\n",
               ull(picture_clock), ull(stamp.base), ull(step), (long long)st.pcr_cnt);
        printf("Wrong FPGA_PCR, cur_host_time(%llu), last_host_time(%llu), diff=(%llu)\n", ull(now),
               ull(st.last_host_time), ull(now - st.last_host_time));
        st.wrong_pcr_cnt++;
    }
    st.last_host_time = now;

    // Giving up needs more than 60 pictures handled and 20 or more wrong steps in a row. The
    // picture is then neither counted nor stored, though last_host_time and the stamp clocks have
    // already moved.
    if (st.pcr_cnt > GIVE_UP_AFTER_PICTURES && st.wrong_pcr_cnt > GIVE_UP_AFTER_WRONG)
        return VIDEO_PCR_GIVE_UP;
    st.pcr_cnt++;
    if (pcr != nullptr)
        *pcr = picture_clock;
    return 0;
}

int calc_video_pcr(Buffer_Handle hBuf, int videoStd, uint64_t *pcr)
{
    assert(hBuf != nullptr);
    // For an unsupported standard no stamp is read or hidden, g_state is left untouched and the
    // clock is 0.
    if (!pcr_stamp_supported(videoStd)) {
        printf("standard is not been supported!\n");
        if (pcr != nullptr)
            *pcr = 0;
        return 0;
    }

    uint8_t b[PCR_STAMP_LEN];
    pcr_stamp_take(reinterpret_cast<uint8_t *>(Buffer_getUserPtr(hBuf)),
                   size_t(Buffer_getSize(hBuf)), videoStd, b);
    if (global_debug == 2003) {
        printf("pcr_bytes:\n");
        for (uint8_t byte : b)
            printf("%02x ", byte);
        printf("\n");
    }

    const pcr_stamp stamp = pcr_stamp_decode(b);
    // The shared clock always carries the stamp as read, also when the check
    // below hands the caller a prediction instead.
    set_video_pcr(stamp.clock);
    // The wall clock only feeds the debug prints and the "Wrong FPGA_PCR" line.
    return video_pcr_check(g_state, videoStd, stamp, uint64_t(video_profile_time()), pcr);
}
