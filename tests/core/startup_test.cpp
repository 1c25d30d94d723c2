// Start-up's derived settings: video bit rate, video standard, GOP length and
// deinterlace switch, with the lines each prints.
#include "core/startup.h"

#include <climits>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/system_cfg.h"
#include "tests/core/test_util.h"

namespace {

using core_test::stdout_of;

// Each expected value is the configured rate times 0.8, truncated, less 348746, for rates of
// 1000000 and up. Lower rates, zero and negatives all give 200000. Example: 5000000 gives 4000000
// - 348746 = 3651254, and 1000001 gives 800000.8, truncated to 800000, then 451254.
TEST(Startup, VideoBitRateFromTheConfiguredRate)
{
    struct Case {
        int32_t configured, expected;
    } cases[] = {
        {5000000, 3651254},   {1000000, 451254},       {999999, 200000},
        {0, 200000},          {-5000000, 200000},      {1000001, 451254},  // 800000.8 truncates
        {26843545, 21126090},  // the largest rate whose product fits in 32 bits
        {26843546, 21126090},  // from here on the 32-bit product would overflow
        {INT32_MAX, 1717638171},
    };
    // The rows at 26843545, 26843546 and INT32_MAX expect the exact result. The computation must
    // not wrap where the rate times 80 leaves 32 bits: 26843545 * 80 = 2147483600 fits, 26843546 *
    // 80 = 2147483680 does not.
    for (const Case &c : cases)
        EXPECT_EQ(calc_video_bit_rate(c.configured), c.expected) << c.configured;
}

// Matching is exact. Case, a trailing blank or any text other than the seven tags falls back to
// NTSC, with the error line printed before the usual one. __1080I__ gets the same 1080P_30 choice
// as __1080P__.
TEST(Startup, VideoStandardFromItsText)
{
    const std::string fallback = "Error: No valid VidStd setting found in file './vid_enc_cfg_720x480.txt', set to NTSC\n";
    struct Case {
        const char *text;
        int code, width, height;
        std::string printed;
    } cases[] = {
        {"__NTSC__", 5, 704, 480, "Set video_std = VideoStd_D1_NTSC\n"},
        {"__480I__", 5, 704, 480, "Set video_std = VideoStd_D1_NTSC\n"},
        {"__PAL__", 6, 704, 576, "Set video_std = VideoStd_D1_PAL\n"},
        {"__576I__", 6, 704, 576, "Set video_std = VideoStd_D1_PAL\n"},
        {"__720P__", 9, 1280, 720, "Set video_std = VideoStd_720P_60\n"},
        {"__1080I__", 13, 1920, 1080, "Set video_std = VideoStd_1080P_30\n"},
        {"__1080P__", 13, 1920, 1080, "Set video_std = VideoStd_1080P_30\n"},
        {"720p", 5, 704, 480, fallback + "Set video_std = VideoStd_D1_NTSC\n"},
        {"__pal__", 5, 704, 480, fallback + "Set video_std = VideoStd_D1_NTSC\n"},
        {"__PAL__ ", 5, 704, 480, fallback + "Set video_std = VideoStd_D1_NTSC\n"},
        {"", 5, 704, 480, fallback + "Set video_std = VideoStd_D1_NTSC\n"},
    };
    // got starts zeroed, so a width or height left unset by map_video_std cannot pass by leftover.
    for (const Case &c : cases) {
        video_std_choice got{};
        EXPECT_EQ(stdout_of([&] { got = map_video_std(c.text); }), c.printed) << c.text;
        EXPECT_EQ(got.code, c.code) << c.text;
        EXPECT_EQ(got.width, c.width) << c.text;
        EXPECT_EQ(got.height, c.height) << c.text;
    }
}

// Values 10 to 60 pass unchanged and any other becomes 60. The configured value is printed first
// in every case, then the range line only when it was clamped.
TEST(Startup, GopLengthClamp)
{
    const std::string range = "gbl_gop_size is out of range, use default value!!!\n";
    struct Case {
        int configured, expected;
        bool clamped;
    } cases[] = {
        {9, 60, true}, {10, 10, false}, {30, 30, false}, {60, 60, false},
        {61, 60, true}, {0, 60, true},  {-3, 60, true},
    };
    for (const Case &c : cases) {
        int got = 0;
        std::string expected = "gbl_gop_size = " + std::to_string(c.configured) + "\n" + (c.clamped ? range : "");
        EXPECT_EQ(stdout_of([&] { got = clamp_gop_size(c.configured); }), expected);
        EXPECT_EQ(got, c.expected) << c.configured;
    }
}

// The result is only the low bit of the configured value, while the line prints the whole value as
// eight lowercase hex digits. So -1 shows ffffffff and yields 1, and 2 yields 0.
TEST(Startup, DeinterlaceSwitchIsBitZero)
{
    struct Case {
        int configured, expected;
        const char *printed;
    } cases[] = {
        {0, 0, "VID_BOBALG_EN = 00000000\n"},
        {1, 1, "VID_BOBALG_EN = 00000001\n"},
        {2, 0, "VID_BOBALG_EN = 00000002\n"},
        {3, 1, "VID_BOBALG_EN = 00000003\n"},
        {0x1ABCDEF, 1, "VID_BOBALG_EN = 01abcdef\n"},
        {-1, 1, "VID_BOBALG_EN = ffffffff\n"},
    };
    for (const Case &c : cases) {
        int got = -1;
        EXPECT_EQ(stdout_of([&] { got = bob_enable_of(c.configured); }), c.printed);
        EXPECT_EQ(got, c.expected) << c.configured;
    }
}

// The inputs make each step take its less obvious path: 1000000 gives 451254, 61 is clamped to 60,
// 2 has bit zero clear, and __576I__ picks PAL at 704x576. The lines come out in the order
// standard, GOP, deinterlace.
TEST(Startup, DerivationStoresTheProcessWideValues)
{
    // Only these three variables are saved, and the standard text is put back as __NTSC__, so
    // later tests see the same inputs.
    int saved[3] = {i4_bit_rate, u4_intra_prd, bob_alg_en};
    i4_bit_rate = 1000000;
    u4_intra_prd = 61;
    bob_alg_en = 2;
    strcpy(video_std_string, "__576I__");
    startup_video_settings s{};
    EXPECT_EQ(stdout_of([&] { s = derive_video_settings(); }),
              "Set video_std = VideoStd_D1_PAL\n"
              "gbl_gop_size = 61\n"
              "gbl_gop_size is out of range, use default value!!!\n"
              "VID_BOBALG_EN = 00000002\n");
    EXPECT_EQ(s.video_bit_rate, 451254);
    EXPECT_EQ(s.width, 704);
    EXPECT_EQ(s.height, 576);
    EXPECT_EQ(video_std, 6);
    EXPECT_EQ(gbl_gop_size, 60);
    EXPECT_EQ(gbl_bob_enable, 0);
    i4_bit_rate = saved[0];
    u4_intra_prd = saved[1];
    bob_alg_en = saved[2];
    strcpy(video_std_string, "__NTSC__");
}

}  // namespace
