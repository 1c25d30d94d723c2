// The video thread's environment: encoder defaults, the settings check and print.
#include "video/video_env.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/startup.h"
#include "tests/video/video_env_fixture.h"

namespace {

using video_test::main_env;

// Every member of the record, to compare two records without their padding.
std::vector<int64_t> members(const VideoEnv &e)
{
    // Pointers are compared as integers and every int member is listed, so two records compare by
    // value whatever their padding bytes hold, which a struct copy need not preserve.
    return {int64_t(reinterpret_cast<intptr_t>(e.startRendezvous)),
            int64_t(reinterpret_cast<intptr_t>(e.stopRendezvous)),
            int64_t(reinterpret_cast<intptr_t>(e.encoderReadyRendezvous)),
            int64_t(reinterpret_cast<intptr_t>(e.videoToCaptureFifo)),
            int64_t(reinterpret_cast<intptr_t>(e.captureToVideoFifo)),
            e.outputBufSize, e.videoBitRate, e.imageWidth, e.imageHeight, e.videoStd, e.profileIdc,
            e.levelIdc, e.ScalingMatType, e.EntropyCodingMode, e.refFrameRate, e.intraFrameInterval,
            e.Intra8x8EnableFlag, e.Transform8x8DisableFlag, e.QPFixed, e.Interlaced, e.BFramesCount,
            e.yuv_planar, e.PicAFF};
}

TEST(VideoEnv, InitWritesTheEncoderDefaultsOnly)
{
    VideoEnv env;
    // Filling with 0x5A marks every member, so any member that init_video_env leaves unwritten
    // still reads 0x5A5A5A5A.
    memset(&env, 0x5A, sizeof env);
    // init_video_env takes intraFrameInterval from this global, so 45 appears as the sixth
    // expected value.
    gbl_gop_size = 45;
    init_video_env(&env);
    const int32_t settings[] = {env.profileIdc,     env.levelIdc,           env.ScalingMatType,
                                env.EntropyCodingMode, env.refFrameRate,    env.intraFrameInterval,
                                env.Intra8x8EnableFlag, env.Transform8x8DisableFlag, env.QPFixed,
                                env.Interlaced,     env.BFramesCount,       env.yuv_planar,
                                env.PicAFF,         env.videoBitRate};
    // Same order as settings; videoBitRate is set to 0 here, and main_env fills it in afterwards.
    const int32_t expected[] = {100, 40, 2, 1, 30000, 45, 3, 0, 28, 0, 0, 0, 0, 0};
    for (size_t i = 0; i < std::size(expected); i++)
        EXPECT_EQ(settings[i], expected[i]) << i;
    // What the main thread fills is left alone.
    EXPECT_EQ(env.imageWidth, 0x5A5A5A5A);
    EXPECT_EQ(env.videoStd, 0x5A5A5A5A);
    EXPECT_EQ(env.outputBufSize, 0x5A5A5A5A);
}

TEST(VideoEnv, CheckReplacesEachSettingOutsideItsValues)
{
    struct Case {
        // A member pointer, so one loop can set a bad value in any int32_t field of the record.
        int32_t VideoEnv::*field;
        int32_t bad, replaced;
        const char *message;
    };
    // Replacements are not always the default: BFramesCount 3 becomes 2 and -1 becomes 0,
    // Interlaced 5 becomes 1 and -3 becomes 0, while refFrameRate 29999 and 90001 both become
    // 30000 and intraFrameInterval -1 becomes 60.
    const Case cases[] = {
        {&VideoEnv::profileIdc, 88, 100, "Error in profileIdc:88\n"},
        {&VideoEnv::levelIdc, 41, 40, "Error in videoEnv->levelIdc : 41\n"},
        {&VideoEnv::ScalingMatType, 7, 0, "Error in videoEnv->ScalingMatType\t: 7\n"},
        {&VideoEnv::ScalingMatType, -1, 0, "Error in videoEnv->ScalingMatType\t: -1\n"},
        {&VideoEnv::EntropyCodingMode, 2, 1, "Error in videoEnv->EntropyCodingMode\t: 2\n"},
        {&VideoEnv::refFrameRate, 29999, 30000, "Error in videoEnv->refFrameRate\t\t: 29999\n"},
        {&VideoEnv::refFrameRate, 90001, 30000, "Error in videoEnv->refFrameRate\t\t: 90001\n"},
        {&VideoEnv::intraFrameInterval, -1, 60, "Error in videoEnv->intraFrameInterval\t\t: -1\n"},
        {&VideoEnv::Intra8x8EnableFlag, 4, 1, "Error in videoEnv->Intra8x8EnableFlag\t\t: 4\n"},
        {&VideoEnv::Transform8x8DisableFlag, 2, 0, "Error in videoEnv->Transform8x8DisableFlag\t: 2\n"},
        {&VideoEnv::Interlaced, 5, 1, "Error in videoEnv->Interlaced : 5\n"},
        {&VideoEnv::Interlaced, -3, 0, "Error in videoEnv->Interlaced : -3\n"},
        {&VideoEnv::yuv_planar, 2, 1, "Error in videoEnv->yuv_planar: 2\n"},
        {&VideoEnv::PicAFF, -1, 0, "Error in videoEnv->PicAFF: -1\n"},
        {&VideoEnv::BFramesCount, 3, 2, "Error in videoEnv->BFramesCount : 3\n"},
        {&VideoEnv::BFramesCount, -1, 0, "Error in videoEnv->BFramesCount : -1\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // Each case starts from a fresh valid record, so only the one bad field can produce a
        // message.
        VideoEnv env = main_env(5, 704, 480);
        env.*c.field = c.bad;
        VideoEnv expected = env;
        // expected differs from the broken record only in the replaced field, so the member
        // comparison also proves that check_video_env changed nothing else.
        expected.*c.field = c.replaced;
        testing::internal::CaptureStdout();
        check_video_env(&env);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
        EXPECT_EQ(members(env), members(expected));
    }
}

TEST(VideoEnv, CheckKeepsAllowedSettingsSilently)
{
    struct Case {
        int32_t VideoEnv::*field;
        int32_t value;
    };
    // Each value is allowed on its own, so check must print nothing and change nothing; 90000 and
    // 2 are the upper ends that the replace test's 90001 and 3 lie just beyond.
    const Case cases[] = {
        {&VideoEnv::profileIdc, 66}, {&VideoEnv::profileIdc, 77}, {&VideoEnv::levelIdc, 30},
        {&VideoEnv::levelIdc, 32}, {&VideoEnv::ScalingMatType, 6}, {&VideoEnv::ScalingMatType, 50},
        {&VideoEnv::ScalingMatType, 100}, {&VideoEnv::EntropyCodingMode, 0}, {&VideoEnv::refFrameRate, 90000},
        {&VideoEnv::intraFrameInterval, 0}, {&VideoEnv::Intra8x8EnableFlag, 0}, {&VideoEnv::Interlaced, 1},
        {&VideoEnv::BFramesCount, 2}, {&VideoEnv::QPFixed, 999},
    };
    for (const Case &c : cases) {
        VideoEnv env = main_env(5, 704, 480);
        env.*c.field = c.value;
        // The copy is taken after the change, so the comparison asks only whether the check
        // altered anything.
        const VideoEnv before = env;
        testing::internal::CaptureStdout();
        check_video_env(&env);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.value;
        EXPECT_EQ(members(env), members(before)) << c.value;
    }
}

TEST(VideoEnv, PrintListsTheMainSettings)
{
    // main_env sets GOP 30 and bit rate 3651254, which is where those two values below come from.
    VideoEnv env = main_env(5, 704, 480);
    testing::internal::CaptureStdout();
    print_video_env(&env);
    // Eleven settings are printed; BFramesCount, yuv_planar, PicAFF and the picture size are not
    // among them.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "videoEnv->profileIdc\t\t\t= 100\n"
              "videoEnv->levelIdc\t\t\t= 40\n"
              "videoEnv->ScalingMatType\t\t\t= 2\n"
              "videoEnv->EntropyCodingMode\t\t\t= 1\n"
              "videoEnv->refFrameRate\t\t\t= 30000\n"
              "videoEnv->intraFrameInterval\t\t\t= 30\n"
              "videoEnv->Intra8x8EnableFlag\t\t\t= 3\n"
              "videoEnv->Transform8x8DisableFlag\t\t\t= 0\n"
              "videoEnv->QPFixed\t\t\t= 28\n"
              "videoEnv->videoBitRate\t\t\t= 3651254\n"
              "videoEnv->Interlaced\t\t\t= 0\n");
}

}  // namespace
