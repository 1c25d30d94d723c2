// H.264 encoder settings: the two records that configure
// the DSP encoder, byte for byte.
#include "video/h264_settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/shared_state.h"
#include "core/startup.h"
#include "video/video_env.h"
#include "tests/video/video_env_fixture.h"

namespace {

// Turns a text of two-digit hexadecimal pairs into bytes, skipping spaces, so "0a ff" gives {0x0a,
// 0xff}; the input must be made of whole pairs.
std::vector<uint8_t> hex(const char *text)
{
    std::vector<uint8_t> out;
    // Adjacent string literals join their rows with no space between them, so "00 00""d0 02" reads
    // as "00 00d0 02". Because each step takes exactly two characters, "00d0" still splits into
    // 0x00 and 0xd0.
    for (const char *p = text; *p != '\0';) {
        if (*p == ' ') {
            p++;
            continue;
        }
        out.push_back(uint8_t(std::stoul(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

// Copies a record's raw object bytes, padding included, so a test can compare it byte for byte
// with an expected table.
template <class T>
std::vector<uint8_t> bytes_of(const T &record)
{
    std::vector<uint8_t> out(sizeof record);
    memcpy(out.data(), &record, sizeof record);
    return out;
}

using video_test::main_env;

// One run of fill_h264_params: the byte images of the creation record and the dynamic record, plus
// everything the call printed.
struct Filled {
    std::vector<uint8_t> create, dynamic;
    std::string out;
};

// Runs fill_h264_params on freshly dirtied records for env and the field-split flag bob_enable,
// capturing stdout around the call.
Filled fill(const VideoEnv &env, int bob_enable)
{
    // Records left dirty by an earlier use: filling starts from zero.
    h264_ext_params params;
    h264_ext_dyn_params dyn;
    // A byte the fill leaves untouched keeps 0xAA. It then differs from the expected table, whose
    // bytes in these tests are 0x00 or other values, so a skipped field or padding byte fails the
    // comparison.
    memset(&params, 0xAA, sizeof params);
    memset(&dyn, 0xAA, sizeof dyn);
    // Stdout must be captured before the call and released right after it, so that f.out holds the
    // fill's prints and nothing else.
    testing::internal::CaptureStdout();
    fill_h264_params(&env, bob_enable, &params, &dyn);
    Filled f;
    f.out = testing::internal::GetCapturedStdout();
    f.create = bytes_of(params);
    f.dynamic = bytes_of(dyn);
    return f;
}

// Checks both records exactly for four standards, each with the field split off and on.
TEST(H264Settings, RecordsPerStandardAndFieldSplit)
{
    struct Case {
        int std, bob, width, height;
        const char *create;
        const char *dynamic;
    };
    // Across these cases the creation records differ only in the four bytes at offset 20. The
    // dynamic records differ only in bytes 4 to 19. For standard 9, both field-split settings give
    // identical records.
    const Case cases[] = {
        {5, 0, 704, 480,
         "40 00 00 00 00 00 00 00 02 00 00 00 40 02 00 00"
         "d0 02 00 00 60 ea 00 00 b6 b6 37 00 03 00 00 00"
         "03 00 00 00 02 00 00 00 00 00 00 00 ff ff ff ff"
         "64 00 00 00 28 00 00 00 01 00 00 00 02 00 00 00",
         "80 00 00 00 e0 01 00 00 c0 02 00 00 30 75 00 00"
         "30 75 00 00 b6 b6 37 00 1e 00 00 00 02 00 00 00"
         "00 00 00 00 ff ff ff ff 00 00 00 00 00 00 00 00"
         "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
         "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
         "ff ff ff ff 1c 1c 20 33 00 00 00 00 00 00 00 01"
         "00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00"
         "00 00 00 00 00 07 00 01 00 00 01 03 00 00 00 00"},
        {5, 1, 704, 480,
         "40 00 00 00 00 00 00 00 02 00 00 00 40 02 00 00"
         "d0 02 00 00 60 ea 00 00 b6 b6 37 00 03 00 00 00"
         "03 00 00 00 02 00 00 00 00 00 00 00 ff ff ff ff"
         "64 00 00 00 28 00 00 00 01 00 00 00 02 00 00 00",
         "80 00 00 00 e0 01 00 00 c0 02 00 00 60 ea 00 00"
         "60 ea 00 00 b6 b6 37 00 1e 00 00 00 02 00 00 00"
         "00 00 00 00 ff ff ff ff 00 00 00 00 00 00 00 00"
         "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
         "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
         "ff ff ff ff 1c 1c 20 33 00 00 00 00 00 00 00 01"
         "00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00"
         "00 00 00 00 00 07 00 01 00 00 01 03 00 00 00 00"},
        {6, 0, 704, 576,
         "40 00 00 00 00 00 00 00 02 00 00 00 40 02 00 00"
         "d0 02 00 00 a8 61 00 00 b6 b6 37 00 03 00 00 00"
         "03 00 00 00 02 00 00 00 00 00 00 00 ff ff ff ff"
         "64 00 00 00 28 00 00 00 01 00 00 00 02 00 00 00",
         "80 00 00 00 40 02 00 00 c0 02 00 00 a8 61 00 00"
         "a8 61 00 00 b6 b6 37 00 1e 00 00 00 02 00 00 00"
         "00 00 00 00 ff ff ff ff 00 00 00 00 00 00 00 00"
         "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
         "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
         "ff ff ff ff 1c 1c 20 33 00 00 00 00 00 00 00 01"
         "00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00"
         "00 00 00 00 00 07 00 01 00 00 01 03 00 00 00 00"},
        {6, 1, 704, 576,
         "40 00 00 00 00 00 00 00 02 00 00 00 40 02 00 00"
         "d0 02 00 00 50 c3 00 00 b6 b6 37 00 03 00 00 00"
         "03 00 00 00 02 00 00 00 00 00 00 00 ff ff ff ff"
         "64 00 00 00 28 00 00 00 01 00 00 00 02 00 00 00",
         "80 00 00 00 40 02 00 00 c0 02 00 00 50 c3 00 00"
         "50 c3 00 00 b6 b6 37 00 1e 00 00 00 02 00 00 00"
         "00 00 00 00 ff ff ff ff 00 00 00 00 00 00 00 00"
         "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
         "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
         "ff ff ff ff 1c 1c 20 33 00 00 00 00 00 00 00 01"
         "00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00"
         "00 00 00 00 00 07 00 01 00 00 01 03 00 00 00 00"},
        {9, 0, 1280, 720,
         "40 00 00 00 00 00 00 00 02 00 00 00 40 02 00 00"
         "d0 02 00 00 60 ea 00 00 b6 b6 37 00 03 00 00 00"
         "03 00 00 00 02 00 00 00 00 00 00 00 ff ff ff ff"
         "64 00 00 00 28 00 00 00 01 00 00 00 02 00 00 00",
         "80 00 00 00 d0 02 00 00 00 05 00 00 60 ea 00 00"
         "60 ea 00 00 b6 b6 37 00 1e 00 00 00 02 00 00 00"
         "00 00 00 00 ff ff ff ff 00 00 00 00 00 00 00 00"
         "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
         "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
         "ff ff ff ff 1c 1c 20 33 00 00 00 00 00 00 00 01"
         "00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00"
         "00 00 00 00 00 07 00 01 00 00 01 03 00 00 00 00"},
        {9, 1, 1280, 720,
         "40 00 00 00 00 00 00 00 02 00 00 00 40 02 00 00"
         "d0 02 00 00 60 ea 00 00 b6 b6 37 00 03 00 00 00"
         "03 00 00 00 02 00 00 00 00 00 00 00 ff ff ff ff"
         "64 00 00 00 28 00 00 00 01 00 00 00 02 00 00 00",
         "80 00 00 00 d0 02 00 00 00 05 00 00 60 ea 00 00"
         "60 ea 00 00 b6 b6 37 00 1e 00 00 00 02 00 00 00"
         "00 00 00 00 ff ff ff ff 00 00 00 00 00 00 00 00"
         "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
         "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
         "ff ff ff ff 1c 1c 20 33 00 00 00 00 00 00 00 01"
         "00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00"
         "00 00 00 00 00 07 00 01 00 00 01 03 00 00 00 00"},
        {13, 0, 1920, 1080,
         "40 00 00 00 00 00 00 00 02 00 00 00 40 02 00 00"
         "d0 02 00 00 60 ea 00 00 b6 b6 37 00 03 00 00 00"
         "03 00 00 00 02 00 00 00 00 00 00 00 ff ff ff ff"
         "64 00 00 00 28 00 00 00 01 00 00 00 02 00 00 00",
         "80 00 00 00 38 04 00 00 80 07 00 00 30 75 00 00"
         "30 75 00 00 b6 b6 37 00 1e 00 00 00 02 00 00 00"
         "00 00 00 00 ff ff ff ff 00 00 00 00 00 00 00 00"
         "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
         "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
         "ff ff ff ff 1c 1c 20 33 00 00 00 00 00 00 00 01"
         "00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00"
         "00 00 00 00 00 07 00 01 00 00 01 03 00 00 00 00"},
        {13, 1, 1920, 1080,
         "40 00 00 00 00 00 00 00 02 00 00 00 40 02 00 00"
         "d0 02 00 00 60 ea 00 00 b6 b6 37 00 03 00 00 00"
         "03 00 00 00 02 00 00 00 00 00 00 00 ff ff ff ff"
         "64 00 00 00 28 00 00 00 01 00 00 00 02 00 00 00",
         "80 00 00 00 38 04 00 00 80 07 00 00 60 ea 00 00"
         "60 ea 00 00 b6 b6 37 00 1e 00 00 00 02 00 00 00"
         "00 00 00 00 ff ff ff ff 00 00 00 00 00 00 00 00"
         "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
         "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
         "ff ff ff ff 1c 1c 20 33 00 00 00 00 00 00 00 01"
         "00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00"
         "00 00 00 00 00 07 00 01 00 00 01 03 00 00 00 00"},
    };
    // global_debug is a shared global that other tests raise. Resetting it keeps the fill's
    // level-dependent prints out of this run.
    global_debug = 0;
    for (const Case &c : cases) {
        // Names the case in any failure message, since the loop's cases share the same assertions.
        SCOPED_TRACE("standard " + std::to_string(c.std) + ", field split " + std::to_string(c.bob));
        const Filled f = fill(main_env(c.std, c.width, c.height), c.bob);
        EXPECT_EQ(f.create, hex(c.create));
        EXPECT_EQ(f.dynamic, hex(c.dynamic));
    }
}

// Sets several settings away from main_env's values. Each expected table below then shows where
// that setting lands in the two records.
TEST(H264Settings, EnvironmentSettingsReachTheirBytes)
{
    // Main profile: no scaling matrices, no 8x8 intra (whatever the settings
    // say); QP 253 + 4 wraps to 1; PicAFF is cut to its low byte.
    VideoEnv env = main_env(5, 704, 480);
    env.videoBitRate = 2500000;
    env.Interlaced = 1;
    env.profileIdc = 77;
    env.levelIdc = 31;
    env.EntropyCodingMode = 0;
    env.ScalingMatType = 5;
    env.intraFrameInterval = 12;
    env.QPFixed = 253;
    env.BFramesCount = 2;
    env.PicAFF = 0x101;
    // The field split is off, so the frame-rate bytes are the same as in the plain standard-5 case
    // of the table test.
    const Filled f = fill(env, 0);
    EXPECT_EQ(f.create, hex("40 00 00 00 00 00 00 00 02 00 00 00 40 02 00 00"
                            "d0 02 00 00 60 ea 00 00 a0 25 26 00 03 00 00 00"
                            "03 00 00 00 02 00 00 00 01 00 00 00 ff ff ff ff"
                            "4d 00 00 00 1f 00 00 00 00 00 00 00 04 00 00 00"));
    EXPECT_EQ(f.dynamic, hex("80 00 00 00 e0 01 00 00 c0 02 00 00 30 75 00 00"
                             "30 75 00 00 a0 25 26 00 0c 00 00 00 02 00 00 00"
                             "00 00 00 00 ff ff ff ff 02 00 00 00 00 00 00 00"
                             "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
                             "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
                             "ff ff ff ff fd fd 01 33 00 00 00 00 00 00 00 01"
                             "00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00"
                             "00 00 00 00 00 07 00 01 00 00 01 00 00 00 00 00"));
}

// word15 is compared against the single byte at offset 60 of the creation record, and byte123
// against offset 123 of the dynamic record. Among the tested profiles, 100 and 110 give 2 and 3;
// 66, 77 and 99 give 4 and 0.
TEST(H264Settings, ProfileDecidesScalingMatrixAndIntra8x8)
{
    struct Case {
        int32_t profile, word15;
        uint8_t byte123;
    };
    // Each Case is copied by value from the initializer list; the struct holds only three small
    // fields.
    for (const Case c : {Case{66, 4, 0}, Case{77, 4, 0}, Case{99, 4, 0}, Case{100, 2, 3}, Case{110, 2, 3}}) {
        SCOPED_TRACE(c.profile);
        VideoEnv env = main_env(5, 704, 480);
        env.profileIdc = c.profile;
        const Filled f = fill(env, 0);
        EXPECT_EQ(f.create[60], c.word15);
        EXPECT_EQ(f.dynamic[123], c.byte123);
        // Byte 122 of the dynamic record stays 1 whatever the profile.
        EXPECT_EQ(f.dynamic[122], 1);
    }
}

// The three frame-rate lines are printed at every debug level. The content-type line is added in
// front of them only once global_debug reaches 2.
TEST(H264Settings, PrintsFrameRatesAlwaysAndContentTypeAtLevel2)
{
    const std::string rates_pal = "extDynParams.videncDynamicParams.refFrameRate\t\t= 50000\n"
                                  "extDynParams.videncDynamicParams.targetFrameRate\t= 50000\n"
                                  "rateControlPreset              = 2\n";
    global_debug = 0;
    // PAL with the field split on, at level 0, prints exactly the three rate lines.
    EXPECT_EQ(fill(main_env(6, 704, 576), 1).out, rates_pal);

    // Level 2 adds the content-type line. Its wording follows env.Interlaced.
    global_debug = 2;
    VideoEnv env = main_env(6, 704, 576);
    EXPECT_EQ(fill(env, 1).out,
              "envp->Interlaced=0 and inputContentType\t\t\t\t= IVIDEO_PROGRESSIVE\n" + rates_pal);
    // Any nonzero Interlaced is treated as 1. The print shows "Interlaced=1" and creation byte 40
    // is 1, not 7.
    env.Interlaced = 7;
    const Filled f = fill(env, 1);
    EXPECT_EQ(f.out, "envp->Interlaced=1 and inputContentType\t\t\t\t= IVIDEO_INTERLACED\n" + rates_pal);
    EXPECT_EQ(f.create[40], 1);
    // Restored so that later tests in the same process start at level 0.
    global_debug = 0;
}

// Checks h264_frame_rate directly over standard and field split, without filling any record.
TEST(H264Settings, FrameRateRule)
{
    struct Case {
        int std, bob;
        int32_t rate;
    };
    // With the field split at 1, the rate doubles for standards 5, 6 and 13. Standard 9 gives
    // 60000 either way.
    const Case cases[] = {
        {5, 0, 30000}, {5, 1, 60000}, {6, 0, 25000}, {6, 1, 50000}, {9, 0, 60000},
        {9, 1, 60000}, {13, 0, 30000}, {13, 1, 60000},
        {5, 3, 30000},  // the field split is on only for exactly 1
    };
    // The failure message names standard and field split, because EXPECT_EQ alone would not
    // identify the case.
    for (const Case &c : cases)
        EXPECT_EQ(h264_frame_rate(c.std, c.bob), c.rate) << c.std << "/" << c.bob;
}

}  // namespace
