// The video thread's PTS rules and the reference buffer's size.
#include "video/video.h"

#include <gtest/gtest.h>

#include "core/shared_state.h"
#include "platform/dmai/VideoStd.h"

namespace {

TEST(VideoPts, FrameAndFieldOffsetsPerStandard)
{
    struct Case {
        uint64_t clock;
        int std;
        uint64_t frame, field0, field1;
    } cases[] = {
        {2702700, VideoStd_D1_NTSC, 12012, 10510, 12012},
        {2702700, VideoStd_D1_PAL, 12609, 10809, 12609},
        // 720p pictures take the NTSC offsets; 1080 lines carry no stamp (clock 0).
        {2702700, VideoStd_720P_60, 12012, 10510, 12012},
        {0, VideoStd_1080P_30, 3003, 1501, 3003},
        // The clock is divided (truncating) before the offset is added.
        {299, VideoStd_D1_NTSC, 3003, 1501, 3003},
        // Near the top of the 33-bit PTS range the sum is not wrapped here.
        {2576980377599ULL, VideoStd_D1_NTSC, 8589934591ULL + 3003, 8589934591ULL + 1501, 8589934591ULL + 3003},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(video_pts(c.clock, c.std, VIDEO_AU_FRAME), c.frame) << c.clock << " std " << c.std;
        EXPECT_EQ(video_pts(c.clock, c.std, VIDEO_AU_FIELD0), c.field0) << c.clock << " std " << c.std;
        EXPECT_EQ(video_pts(c.clock, c.std, VIDEO_AU_FIELD1), c.field1) << c.clock << " std " << c.std;
    }
}

TEST(VideoFrameCount, LevelOneLinesFromTheStartAndPastTwoToThe31)
{
    global_debug = 1;
    struct Case {
        int64_t from, frames;
        const char *printed;
    } cases[] = {
        {0, 70,
         "frameCnt=10\nframeCnt=20\nframeCnt=30\nframeCnt=40\nframeCnt=50\nframeCnt=60\n"
         "Following frameCnt message will be printed every 60 frames\nframeCnt=70\n"},
        {280, 100, "frameCnt=290\nframeCnt=300\nframeCnt=360\n"},
        // About 829 days of NTSC pictures: the count goes on, every 60 frames.
        {2147483580, 200, "frameCnt=2147483640\nframeCnt=2147483700\nframeCnt=2147483760\n"},
    };
    for (const Case &c : cases) {
        int64_t frameCnt = c.from;
        testing::internal::CaptureStdout();
        for (int64_t i = 0; i < c.frames; i++)
            video_count_frame(frameCnt);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.from;
        EXPECT_EQ(frameCnt, c.from + c.frames);
    }
    global_debug = 0;
}

TEST(VideoTiming, OnlyPicturesWhoseStartTimeWasNotedAreCounted)
{
    // Level 3004 is switched on while picture P + 50 is under way; the picture
    // counter is past 2^31 (it only grows). That picture's start time was never
    // noted: it is left out, and the first print covers pictures P + 51 to P + 100.
    const int64_t P = 2147483600;
    video_timing tm;
    testing::internal::CaptureStdout();
    for (int64_t n = P + 50; n <= P + 100; n++) {
        const int64_t k = n - P - 50;  // 0 for the picture under way at the switch
        video_picture_times pt;
        pt.noted = k > 0;
        const int64_t t1 = 5000000000 + n * 40000;
        if (pt.noted) {
            pt.t0 = t1 - (2000 + k);           // encode times 2001 .. 2050
            pt.tb0 = pt.t0 + 100;
            pt.tb1 = pt.tb0 + 500 + k;         // field-split times 501 .. 550
        }
        video_timing_add(tm, pt, t1, n);
    }
    // Then a hundred pictures in frame mode, all timed.
    for (int64_t n = P + 101; n <= P + 200; n++) {
        video_picture_times pt;
        pt.noted = true;
        pt.t0 = 7000000 + n;
        video_timing_add(tm, pt, pt.t0 + 3000, n);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "AVG_ENC_TIME: 2025(us), AVG_BOB_TIME:525(us), MAX_ENC_TIME:2050 , MAX_BOB_TIM:550\n"
              "AVG_ENC_TIME: 3000(us), AVG_BOB_TIME:0(us), MAX_ENC_TIME:3000 , MAX_BOB_TIM:0\n");

    // A print falls due on a picture whose times were not noted, with none
    // counted since the last print: nothing to print, nothing made up.
    testing::internal::CaptureStdout();
    video_picture_times late;
    video_timing_add(tm, late, 123456789, P + 300);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(VideoReferenceBuffer, WidthToThirtyTwoHeightToSixteen)
{
    struct Case {
        int32_t in, width, height;
    } cases[] = {{720, 736, 720}, {704, 704, 704}, {1080, 1088, 1088}, {480, 480, 480}, {576, 576, 576},
                 {1280, 1280, 1280}, {1920, 1920, 1920}};
    for (const Case &c : cases) {
        EXPECT_EQ(video_align_width(c.in), c.width) << c.in;
        EXPECT_EQ(video_align_height(c.in), c.height) << c.in;
    }
}

}  // namespace

// The video thread's start and end protocol on the simulated DSP: the main
// thread's encoder-ready point, the reference buffer for the capture thread,
// and the end on a flushed capture queue.
#include <cstdint>
#include <string>
#include <thread>

#include "core/shared_state.h"
#include "core/startup.h"
#include "platform/ce/engine.h"
#include "platform/dmai/dmai.h"
#include "tests/platform/ce_test_util.h"
#include "video/video_env.h"

namespace {

TEST(VideoThread, FlushedCaptureQueueEndsTheThreadWithZeroAfterOneLivenessStep)
{
    CERuntime_init();
    dsp_lock_init();
    global_debug = 0;
    gbl_gop_size = 30;
    gbl_bob_enable = 0;
    // The DSP is attached before the thread's own opens; faults stay visible.
    Engine_Handle attach = Engine_open("encode1080p", nullptr, nullptr);
    ASSERT_NE(attach, nullptr);
    keep_faults_visible();

    Rendezvous_Attrs ra = Rendezvous_Attrs_DEFAULT;
    Fifo_Attrs fa = Fifo_Attrs_DEFAULT;
    VideoEnv env{};
    init_video_env(&env);
    // This test is both the main thread and the capture thread: two parties.
    env.startRendezvous = Rendezvous_create(2, &ra);
    env.stopRendezvous = Rendezvous_create(2, &ra);
    env.encoderReadyRendezvous = Rendezvous_create(2, &ra);
    env.videoToCaptureFifo = Fifo_create(&fa);
    env.captureToVideoFifo = Fifo_create(&fa);
    env.videoBitRate = 4000000;
    env.imageWidth = 720;
    env.imageHeight = 480;
    env.videoStd = VideoStd_D1_NTSC;
    env.PicAFF = 1;

    testing::internal::CaptureStdout();
    void *result = reinterpret_cast<void *>(-7);
    std::thread video([&] { result = videoEncodeThrFxn(&env); });

    // Main: the encoder exists and its output size is known.
    Rendezvous_meet(env.encoderReadyRendezvous);
    EXPECT_GT(env.outputBufSize, 0);

    // Capture: the reference buffer has the encoder's aligned picture size.
    void *ref = nullptr;
    ASSERT_EQ(Fifo_get(env.videoToCaptureFifo, &ref), Dmai_EOK);
    BufferGfx_Dimensions dim{};
    BufferGfx_getDimensions(static_cast<Buffer_Handle>(ref), &dim);
    EXPECT_EQ(dim.x, 0);
    EXPECT_EQ(dim.y, 0);
    EXPECT_EQ(dim.width, 736);
    EXPECT_EQ(dim.height, 480);
    EXPECT_EQ(dim.lineLength, 736);
    Rendezvous_meet(env.startRendezvous);
    EXPECT_EQ(gbl_get_quit(), 0);

    // The capture thread leaves: its flushed queue ends the video thread.
    uint32_t before = life_cnt_get();
    Fifo_flush(env.captureToVideoFifo);
    void *none = nullptr;
    // The video thread flushes the queue back before it meets the stop point.
    EXPECT_EQ(Fifo_get(env.videoToCaptureFifo, &none), Dmai_EFLUSH);
    Rendezvous_meet(env.stopRendezvous);
    video.join();
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(reinterpret_cast<intptr_t>(result), 0);
    EXPECT_EQ(life_cnt_get(), before + 1);  // the wait returned once
    EXPECT_EQ(gbl_get_quit(), 1);
    // Encoder-ready was forced on the way out: a late meet returns at once.
    Rendezvous_meet(env.encoderReadyRendezvous);

    Fifo_delete(env.videoToCaptureFifo);
    Fifo_delete(env.captureToVideoFifo);
    Rendezvous_delete(env.startRendezvous);
    Rendezvous_delete(env.stopRendezvous);
    Rendezvous_delete(env.encoderReadyRendezvous);
    Engine_close(attach);
}

}  // namespace
