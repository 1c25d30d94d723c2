// Process-wide values that start-up derives from the command line and the
// configuration, and the rules that derive them. Written once by main before
// any thread that reads them exists; read without a lock afterwards.
#pragma once

#include <cstdint>

// The video standard text of "-r" (at most 32 characters are copied in).
extern char video_std_string[64];
// Video standard code: 5 D1 NTSC, 6 D1 PAL, 9 720p 60, 13 1080p 30.
extern int video_std;
// GOP length in pictures, 10..60.
extern int gbl_gop_size;
// 1: split each picture into its two fields and encode each field.
extern int gbl_bob_enable;

enum {
    VIDEO_STD_D1_NTSC = 5,
    VIDEO_STD_D1_PAL = 6,
    VIDEO_STD_720P_60 = 9,
    VIDEO_STD_1080P_30 = 13,
};

// The video bit rate from the configured i4_bit_rate: i4_bit_rate x 80 / 100
// - 348746 above 999999, else 200000.
int32_t calc_video_bit_rate(int32_t i4_bit_rate);

struct video_std_choice {
    int code;    // VIDEO_STD_*
    int width;   // encoded picture size
    int height;
};
// Maps the standard text (exact, case-sensitive) and prints the choice; an
// unknown text falls back to NTSC after its message.
video_std_choice map_video_std(const char *text);

// Prints the configured GOP length; outside 10..60 prints the fall-back
// message and gives 60.
int clamp_gop_size(int intra_prd);

// Prints the whole switch ("VID_BOBALG_EN = %08x\n") and gives its bit 0.
int bob_enable_of(int bob_alg_en);

// Settings that main hands to the video thread.
struct startup_video_settings {
    int32_t video_bit_rate;
    int width;
    int height;
};
// Start-up's derivation steps in order: bit rate, video standard (video_std),
// GOP length (gbl_gop_size), deinterlace switch (gbl_bob_enable).
startup_video_settings derive_video_settings(void);
