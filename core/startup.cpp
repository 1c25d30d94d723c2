/*
 * Derives the video thread's start-up settings from configuration variables and the standard text.
 * The bit rate comes from i4_bit_rate, the standard code and picture size from video_std_string
 * through a fixed table, the GOP length from u4_intra_prd and the deinterlace bit from bob_alg_en.
 * derive_video_settings runs the steps and writes video_std, gbl_gop_size and gbl_bob_enable, so
 * it sees loaded values only after the configuration files are imported.
 */
#include "core/startup.h"

#include <cstdio>
#include <cstring>

#include "core/system_cfg.h"

char video_std_string[64] = "__NTSC__";
int video_std = VIDEO_STD_D1_NTSC;
int gbl_gop_size = 0;
int gbl_bob_enable = 0;

namespace {

struct std_row {
    const char *text;
    int code;
    const char *name;
    int width, height;
};

const std_row std_rows[] = {
    {"__NTSC__", VIDEO_STD_D1_NTSC, "VideoStd_D1_NTSC", 704, 480},
    {"__480I__", VIDEO_STD_D1_NTSC, "VideoStd_D1_NTSC", 704, 480},
    {"__PAL__", VIDEO_STD_D1_PAL, "VideoStd_D1_PAL", 704, 576},
    {"__576I__", VIDEO_STD_D1_PAL, "VideoStd_D1_PAL", 704, 576},
    {"__720P__", VIDEO_STD_720P_60, "VideoStd_720P_60", 1280, 720},
    {"__1080I__", VIDEO_STD_1080P_30, "VideoStd_1080P_30", 1920, 1080},
    {"__1080P__", VIDEO_STD_1080P_30, "VideoStd_1080P_30", 1920, 1080},
};

constexpr int gop_min = 10;
constexpr int gop_max = 60;

}  // namespace

int32_t calc_video_bit_rate(int32_t i4_bit_rate)
{
    // Example: the default 5000000 gives 4000000 - 348746 = 3651254. Any value of 999999 or less,
    // zero and negatives included, gives 200000.
    if (i4_bit_rate <= 999999)
        return 200000;
    // In 64 bits the product cannot overflow, and for every configurable rate
    // the result fits in 32 bits; up to 26843545 it is the 32-bit result.
    return int32_t(int64_t(i4_bit_rate) * 80 / 100 - 348746);
}

video_std_choice map_video_std(const char *text)
{
    // Row 0 (NTSC, 704x480) is the fall-back. "__480I__" and "__1080I__" share the code and size
    // of "__NTSC__" and "__1080P__".
    const std_row *row = &std_rows[0];
    bool found = false;
    for (const std_row &r : std_rows) {
        if (strcmp(text, r.text) == 0) {
            row = &r;
            found = true;
            break;
        }
    }
    if (!found)
        printf("Error: No valid VidStd setting found in file '%s', set to NTSC\n", "./vid_enc_cfg_720x480.txt");
    printf("Set video_std = %s\n", row->name);
    return {row->code, row->width, row->height};
}

int clamp_gop_size(int intra_prd)
{
    printf("gbl_gop_size = %d\n", intra_prd);
    // Out of range gives the maximum, not the nearest bound: 5 becomes 60.
    if (intra_prd < gop_min || intra_prd > gop_max) {
        printf("gbl_gop_size is out of range, use default value!!!\n");
        return gop_max;
    }
    return intra_prd;
}

int bob_enable_of(int bob_alg_en)
{
    printf("VID_BOBALG_EN = %08x\n", unsigned(bob_alg_en));
    return bob_alg_en & 1;
}

startup_video_settings derive_video_settings(void)
{
    startup_video_settings s;
    s.video_bit_rate = calc_video_bit_rate(i4_bit_rate);
    video_std_choice choice = map_video_std(video_std_string);
    video_std = choice.code;
    s.width = choice.width;
    s.height = choice.height;
    gbl_gop_size = clamp_gop_size(u4_intra_prd);
    gbl_bob_enable = bob_enable_of(bob_alg_en);
    return s;
}
