// The picture-stamp decoder: the 14 stamp bytes the FPGA writes into every
// captured picture, read, hidden, decoded and checked from picture to picture.
//
// Input: byte 0 the debug level (bits 0-1: one of those with stamp diagnostics,
// or 0) and the pictures counted before (bits 2-7, k: none for 0, otherwise
// 2^31 - 4k, so that the count passes 2^31 within the input's pictures, as
// that of an encoder running for over a year at 60 pictures a second does),
// byte 1 the video standard code (0..15: 5 NTSC, 6 PAL and 9 720p carry a
// stamp), then per picture 14 stamp bytes and a 16-bit wall-clock step in
// microseconds. Each input starts from a fresh picture-to-picture state; the
// whole of calc_video_pcr (with the module's one state) runs on every picture too.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/shared_state.h"
#include "fuzz/fuzz_util.h"
#include "output/mux_locks.h"
#include "platform/dmai/Buffer.h"
#include "video/video_pcr.h"

namespace {

constexpr int32_t kPictureBytes = 864000;  // every capture buffer, 4:2:2 semi-planar
constexpr int kDebugLevels[] = {0, 2002, 2003, 2005};
constexpr uint64_t kNtscFrame = 900900, kPalFrame = 1080000, k720pFrame = 450450;

Buffer_Handle picture;

// Puts the stamp bytes where the standard carries them; the line below holds
// bytes that must cover the stamp afterwards.
void place_stamp(uint8_t *pic, int videoStd, const uint8_t b[PCR_STAMP_LEN], uint8_t below)
{
    if (videoStd == 9) {
        memcpy(pic + PCR_720P_OFFSET, b, PCR_STAMP_LEN);
        memset(pic + PCR_720P_OFFSET + PCR_720P_LINE, below, PCR_STAMP_LEN);
        return;
    }
    uint8_t *luma = pic + PCR_SD_LINE, *chroma = pic + kPictureBytes / 2 + PCR_SD_LINE;
    for (size_t i = 0; i < PCR_STAMP_LEN / 2; i++) {
        chroma[i] = b[2 * i];
        luma[i] = b[2 * i + 1];
    }
    memset(luma + PCR_SD_LINE, below, PCR_STAMP_LEN / 2);
    memset(chroma + PCR_SD_LINE, below, PCR_STAMP_LEN / 2);
}

bool hidden(const uint8_t *pic, int videoStd, uint8_t below)
{
    auto all = [below](const uint8_t *p, size_t n) {
        for (size_t i = 0; i < n; i++)
            if (p[i] != below)
                return false;
        return true;
    };
    if (videoStd == 9)
        return all(pic + PCR_720P_OFFSET, PCR_STAMP_LEN);
    return all(pic + PCR_SD_LINE, PCR_STAMP_LEN / 2) && all(pic + kPictureBytes / 2 + PCR_SD_LINE, PCR_STAMP_LEN / 2);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::make_board_folder();
    mux_locks_init();
    picture = Buffer_create(kPictureBytes, &Buffer_Attrs_DEFAULT);
    if (picture == nullptr)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input in(data, size);
    const uint8_t head = in.u8();
    global_debug = kDebugLevels[head % 4];
    const int videoStd = in.u8() % 16;
    const bool stamped = pcr_stamp_supported(videoStd);
    uint8_t *pic = reinterpret_cast<uint8_t *>(Buffer_getUserPtr(picture));

    video_pcr_state st;
    if (head >> 2 != 0)
        st.pcr_cnt = (int64_t(1) << 31) - 4 * (head >> 2);
    uint64_t now = 0;
    for (int n = 0; n < 200 && in.left() >= PCR_STAMP_LEN; n++) {
        uint8_t b[PCR_STAMP_LEN];
        for (uint8_t &x : b)
            x = in.u8();
        now += in.u16();
        const uint8_t below = uint8_t(n);

        uint64_t pcr = 1;
        if (!stamped) {
            if (calc_video_pcr(picture, videoStd, &pcr) != 0 || pcr != 0)
                abort();
            continue;
        }
        // The steps one by one, on a fresh state.
        place_stamp(pic, videoStd, b, below);
        uint8_t got[PCR_STAMP_LEN];
        pcr_stamp_take(pic, kPictureBytes, videoStd, got);
        if (memcmp(got, b, PCR_STAMP_LEN) != 0 || !hidden(pic, videoStd, below))
            abort();
        const pcr_stamp s = pcr_stamp_decode(got);
        if (s.base >> 33 != 0 || s.ext >> 9 != 0 || s.clock >= PCR_CLOCK_MOD ||
            s.clock != (s.base * 300 + s.ext) % PCR_CLOCK_MOD)
            abort();
        const uint64_t last = st.last_pcr;
        const int64_t count = st.pcr_cnt;
        const int r = video_pcr_check(st, videoStd, s, now, &pcr);
        if (r == VIDEO_PCR_GIVE_UP) {
            if (count <= 60 || st.wrong_pcr_cnt <= 19)
                abort();
        } else {
            // The stamp's clock, or one picture interval on from the last one handed out.
            const uint64_t step = pcr - last;
            if (r != 0 || (pcr != s.clock && step != kNtscFrame && step != kPalFrame && step != k720pFrame))
                abort();
            if (st.pcr_cnt != count + 1)
                abort();
        }

        // The whole call, as the video thread makes it.
        place_stamp(pic, videoStd, b, below);
        const int whole = calc_video_pcr(picture, videoStd, &pcr);
        if ((whole != 0 && whole != VIDEO_PCR_GIVE_UP) || get_video_pcr() != s.clock)
            abort();
    }
    return 0;
}
