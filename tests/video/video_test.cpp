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
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "core/shared_state.h"
#include "core/startup.h"
#include "output/mux_locks.h"
#include "platform/board/settings.h"
#include "platform/ce/engine.h"
#include "platform/ce/memory.h"
#include "platform/dmai/dmai.h"
#include "platform/dsp/server.h"
#include "tests/output/child_process.h"
#include "tests/platform/ce_test_util.h"
#include "video/capture.h"
#include "video/video_env.h"

// Every process call of the DSP is made under the DSP lock: counting its takes
// lets a test take the DSP away between two calls of one picture, as a crash
// does under the running thread, and also start a stop there, as the console
// or another thread's failure does (C++ symbol names).
std::atomic<int> g_releaseAtLock{0};
std::atomic<bool> g_stopAtRelease{false};

extern "C" {
void __real__Z8dsp_lockv();
void __wrap__Z8dsp_lockv()
{
    if (g_releaseAtLock.load() > 0 && g_releaseAtLock.fetch_sub(1) == 1) {
        simdsp::server_release();
        if (g_stopAtRelease)
            gbl_request_quit();
    }
    __real__Z8dsp_lockv();
}
}

namespace {

// The video thread's environment for an NTSC run whose other parties are the
// test itself (main and capture thread): rendezvous points of two, both queues.
VideoEnv ntsc_video_env()
{
    Rendezvous_Attrs ra = Rendezvous_Attrs_DEFAULT;
    Fifo_Attrs fa = Fifo_Attrs_DEFAULT;
    VideoEnv env{};
    init_video_env(&env);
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
    return env;
}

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

    // This test is both the main thread and the capture thread: two parties.
    VideoEnv env = ntsc_video_env();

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

// ---- Failures of the thread (a child process each: the quit flag stays set) ----

struct FailureRow {
    const char *rule;
    const char *board;   // board.conf: the simulated DSP call that fails
    int bob;             // gbl_bob_enable
    bool picture;        // a picture is captured after the start
    const char *err;     // the thread's standard error
    // The last line on standard output: the failing layer's own detail, or,
    // where that layer prints none, the line before the failure.
    const char *detail;
    int release_at = 0;  // the DSP goes, as in a crash, before this process call of the picture (from 1)
    bool stop = false;   // and a stop is under way from then on (the quit flag is set)
};

// Runs the video thread against a board with `row.board`, acting as the main
// and the capture thread, and reports how the thread ended and what it left.
testing_child::Outcome run_failing_thread(const FailureRow &row)
{
    return testing_child::run_in_child([&] {
        board::Settings s;
        if (!board::parse_settings(row.board, s).empty())
            return 90;
        board::power_up(s);
        gbl_quit_flag = 0;  // a fresh start in the child, whatever earlier tests of this process left
        CERuntime_init();
        dsp_lock_init();
        mux_locks_init();
        global_debug = 0;
        gbl_gop_size = 30;
        gbl_bob_enable = row.bob;

        VideoEnv env = ntsc_video_env();
        // The capture thread's pictures and field buffers.
        BufferGfx_Attrs ga = BufferGfx_Attrs_DEFAULT;
        ga.colorSpace = ColorSpace_YUV422PSEMI;
        ga.dim = {0, 0, 720, 480, 720};
        BufTab_Handle pictures = BufTab_create(3, CAPTURE_BUF_SIZE, BufferGfx_getBufferAttrs(&ga));
        gbl_field_buf0 = BufTab_getBuf(pictures, 1);
        gbl_field_buf1 = BufTab_getBuf(pictures, 2);

        void *result = reinterpret_cast<void *>(-7);
        std::thread video([&] { result = videoEncodeThrFxn(&env); });
        Rendezvous_meet(env.encoderReadyRendezvous);  // met, or forced by the failing thread
        void *ref = nullptr;
        int got = Fifo_get(env.videoToCaptureFifo, &ref);
        const int8_t *refData = got == Dmai_EOK ? Buffer_getUserPtr(static_cast<Buffer_Handle>(ref)) : nullptr;
        Rendezvous_meet(env.startRendezvous);
        if (got == Dmai_EOK && row.picture) {
            g_stopAtRelease = row.stop;
            g_releaseAtLock = row.release_at;
            Fifo_put(env.captureToVideoFifo, BufTab_getBuf(pictures, 0));
            got = Fifo_get(env.videoToCaptureFifo, &ref);  // the thread flushes this queue on its way out
        }
        int flushed = got == Dmai_EFLUSH || Fifo_get(env.videoToCaptureFifo, &ref) == Dmai_EFLUSH;
        Rendezvous_meet(env.stopRendezvous);
        video.join();
        // Every engine handle closed (the server stops with the last one) and
        // the reference buffer's contiguous memory given back.
        int released = !simdsp::server_running() &&
                       (refData == nullptr || Memory_getBufferPhysicalAddress(refData, 1, nullptr) == 0);
        fflush(stdout);
        fprintf(stderr, "result %d quit %d flushed %d released %d\n", int(reinterpret_cast<intptr_t>(result)),
                gbl_get_quit(), flushed, released);
        return 0;
    });
}

TEST(VideoThreadFailure, MessageQuitFlagResultAndCleanUp)
{
    const FailureRow rows[] = {
        {"the field splitter fails to start while deinterlacing is off", "dsp_fail = VISA_create", 0, false,
         "Error: bobCE_Initialize() wrong, exit! \n", "App-> ERROR: can't open bobHandle bob\n"},
        {"the thread's own engine open fails (the field splitter's is the first)",
         "dsp_fail = Engine_open\ndsp_fail_from = 1", 0, false, "Error: Engine_open failed: encode1080p\n",
         "App-> (bob) Algorithm is opened !\n"},
        {"the encoder is not created", "dsp_fail = VIDENC1_create", 0, false,
         "Error: Failed to create h264 video encoder\n",
         "qelDbg: Failed to open video encode algorithm: h264enc_1080p (0x5)\n"},
        {"the encoder's parameters are refused", "dsp_fail = VIDENC1_control", 0, false,
         "Error: Failed to create h264 video encoder\n", "XDM_SETPARAMS failed status = 0xffffffff | 0x8000\n"},
        {"an encode fails", "dsp_fail = VIDENC1_process", 0, true, "Error: Failed to encode video buffer\n",
         "VIDENC1_process() failed with a fatal error -1 (0x8000)\n"},
        {"a field split fails", "dsp_fail = VISA_call", 1, true, "Error: Failed to call bobCE_Process(),ret = -1, i=0\n",
         "bobCE_Process status=-1, bobOutArgs.outBufValidBytes=0\n"},
        {"a field's encode fails", "dsp_fail = VIDENC1_process", 1, true,
         "Error: Failed to call Venc1_process_bob(),ret = -1, i=0\n",
         "Venc1_process_bob(): VIDENC1_process() failed with a fatal error -1 (0x8000)\n"},
        // The DSP gone with no stop under way (a crash or reset of the DSP):
        // the failed call is reported like any other.
        {"the DSP goes before an encode", "", 0, true, "Error: Failed to encode video buffer\n",
         "VIDENC1_process() failed with a fatal error -2 (0)\n", 1},
        {"the DSP goes before a field split", "", 1, true, "Error: Failed to call bobCE_Process(),ret = -1, i=0\n",
         "bobCE_Process status=-1, bobOutArgs.outBufValidBytes=0\n", 1},
        {"the DSP goes between the field split and the field's encode", "", 1, true,
         "Error: Failed to call Venc1_process_bob(),ret = -1, i=0\n",
         "Venc1_process_bob(): VIDENC1_process() failed with a fatal error -2 (0)\n", 2},
    };
    for (const FailureRow &row : rows) {
        SCOPED_TRACE(row.rule);
        testing_child::Outcome o = run_failing_thread(row);
        ASSERT_TRUE(o.exited) << o.err;
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, std::string(row.err) + "result -1 quit 1 flushed 1 released 1\n");
        const std::string detail = row.detail;
        ASSERT_FALSE(detail.empty());
        EXPECT_TRUE(o.out.size() >= detail.size() &&
                    o.out.compare(o.out.size() - detail.size(), detail.size(), detail) == 0)
            << o.out;
    }
}

}  // namespace

namespace {

// Once a stop is under way (the console's quit, or a failure another thread
// has reported), a process call that fails is its consequence: reported by
// nobody, though the thread still ends as it does after a failure.
TEST(VideoThreadFailure, CallsFailingWhileAStopIsUnderWayAreNotReported)
{
    const FailureRow rows[] = {
        {"before an encode", "", 0, true, "", "", 1, true},
        {"before a field split", "", 1, true, "", "", 1, true},
        {"between the field split and the field's encode", "", 1, true, "", "", 2, true},
    };
    for (const FailureRow &row : rows) {
        SCOPED_TRACE(row.rule);
        testing_child::Outcome o = run_failing_thread(row);
        ASSERT_TRUE(o.exited) << o.err;
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, "result -1 quit 1 flushed 1 released 1\n");
        EXPECT_EQ(o.out.find("fail"), std::string::npos) << o.out;
        EXPECT_EQ(o.out.find("status="), std::string::npos) << o.out;
    }
}

}  // namespace
