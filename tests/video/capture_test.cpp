// Capture creation, the video-lock test and the capture thread on the
// simulated board.
#include "video/capture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/hal.h"
#include "core/shared_state.h"
#include "platform/board/requests.h"
#include "platform/board/settings.h"
#include "platform/dmai/dmai.h"
#include "tests/core/hung_dsp_call.h"
#include "tests/core/test_util.h"
#include "tests/output/child_process.h"

// The multiplexer's entry for the tables before the first access unit: the
// test notes how many pictures were skipped at each call.
std::mutex tables_lock;
std::vector<uint32_t> tables_at_skip;

extern "C" void __wrap__Z16mux_write_tablesv()
{
    std::lock_guard<std::mutex> g(tables_lock);
    tables_at_skip.push_back(skip_frame_cnt);
}

namespace {

std::vector<uint32_t> tables_sent()
{
    std::lock_guard<std::mutex> g(tables_lock);
    return tables_at_skip;
}

board::Settings board_conf(const std::string &text)
{
    board::Settings s;
    EXPECT_EQ(board::parse_settings(text, s), "") << text;
    return s;
}

BufferGfx_Attrs capture_attrs(int videoStd)
{
    BufferGfx_Attrs a = BufferGfx_Attrs_DEFAULT;
    int std = videoStd == VideoStd_D1_PAL ? VideoStd_D1_PAL : VideoStd_D1_NTSC;
    EXPECT_EQ(BufferGfx_calcDimensions(std, ColorSpace_YUV422PSEMI, &a.dim), 0);
    a.colorSpace = ColorSpace_YUV422PSEMI;
    return a;
}

TEST(CaptureLock, LockAndActiveLineRange)
{
    ASSERT_EQ(hal_init(), 0);
    struct Case {
        const char *conf;
        int expected;
        const char *printed;
    } cases[] = {
        {"standard = NTSC", 0, ""},
        {"standard = PAL", 0, ""},
        {"active_lines = 441", 0, ""},
        {"active_lines = 589", 0, ""},
        {"active_lines = 440", -1, "TotalActLine = 440\n"},
        {"active_lines = 590", -1, "TotalActLine = 590\n"},
        {"standard = 720p", -1, "TotalActLine = 720\n"},
        {"standard = 1080", -1, "TotalActLine = 1080\n"},
        {"lock_lost_from = 0", -1, "lock = 0 \n "},
    };
    for (const Case &c : cases) {
        board::power_up(board_conf(c.conf));
        testing::internal::CaptureStdout();
        int r = check_video_lock();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, c.expected) << c.conf;
        EXPECT_EQ(out, c.printed) << c.conf;
    }
}

TEST(CaptureLock, RegistersReadLockThenBothLineCounts)
{
    ASSERT_EQ(hal_init(), 0);
    // 32-bit block reads of the long space: ctrl 0xE0000000 plus the register.
    struct Case {
        const char *conf;
        std::vector<uint32_t> ctrls;
    } cases[] = {
        {"", {0xE0000086, 0xE0000084, 0xE0000082}},
        {"active_lines = 700", {0xE0000086, 0xE0000084, 0xE0000082}},
        {"lock_lost_from = 0", {0xE0000086}},  // no lock: the line counts are not read
    };
    for (const Case &c : cases) {
        board::power_up(board_conf(c.conf));
        testing::internal::CaptureStdout();
        check_video_lock();
        testing::internal::GetCapturedStdout();
        std::vector<uint32_t> ctrls;
        for (const board::DeviceRequest &r : board::request_log()) {
            EXPECT_EQ(r.request, HAL_IOC_LONG);
            EXPECT_EQ(r.word_cnt, 2u);
            ctrls.push_back(r.ctrl);
        }
        EXPECT_EQ(ctrls, c.ctrls) << c.conf;
    }
}

TEST(CaptureWindow, CentredOnTheReferenceOnMultiplesOfEight)
{
    BufferGfx_Dimensions full{0, 0, 720, 480, 720}, w{};
    capture_center_window(full, 704, 480, &w);
    EXPECT_EQ(w.x, 8);
    EXPECT_EQ(w.y, 0);
    EXPECT_EQ(w.width, 704);
    EXPECT_EQ(w.height, 480);
    EXPECT_EQ(w.lineLength, 720);
    // (720 - 690) / 2 = 15 -> 8; (576 - 560) / 2 = 8.
    capture_center_window(BufferGfx_Dimensions{0, 0, 720, 576, 720}, 690, 560, &w);
    EXPECT_EQ(w.x, 8);
    EXPECT_EQ(w.y, 8);
}

struct CreateCase {
    const char *board;
    int videoStd;
    bool created;
    const char *message;  // a line creation prints
};

TEST(CaptureCreate, StandardsThatFitTheBuffersAndThoseThatDoNot)
{
    const CreateCase cases[] = {
        {"standard = NTSC", VideoStd_D1_NTSC, true, "videoStd=5 width=720, height=480 \n"},
        {"standard = PAL", VideoStd_D1_PAL, true, "videoStd=6 width=720, height=576 \n"},
        {"standard = 720p", VideoStd_720P_60, false, "Failed to intialize capture driver buffers on /dev/video0\n"},
        // Nothing selects the component input for 1080 lines: the standard
        // request already fails (the id's low 32 bits are printed).
        {"standard = 1080", VideoStd_1080P_30, false, "Failed to VIDIOC_S_STD 0\n"},
    };
    for (const CreateCase &c : cases) {
        board::power_up(board_conf(c.board));
        BufferGfx_Attrs a = capture_attrs(c.videoStd);
        BufTab_Handle tab = BufTab_create(CAPTURE_NUM_BUFS, CAPTURE_BUF_SIZE, BufferGfx_getBufferAttrs(&a));
        ASSERT_NE(tab, nullptr);
        Capture_Attrs attrs = Capture_Attrs_DEFAULT;
        attrs.numBufs = CAPTURE_NUM_BUFS;
        bool hd = c.videoStd == VideoStd_720P_60 || c.videoStd == VideoStd_1080P_30;
        attrs.videoInput = hd ? Capture_Input_COMPONENT : Capture_Input_COMPOSITE;
        attrs.videoStd = c.videoStd;

        testing::internal::CaptureStdout();
        Capture_Handle h = qel_Capture_create(tab, &attrs, c.videoStd);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.message), std::string::npos) << c.board << "\n" << out;
        ASSERT_EQ(h != nullptr, c.created) << c.board << "\n" << out;
        if (h != nullptr) {
            EXPECT_EQ(h->userAlloc, 1);
            EXPECT_EQ(h->started, 1);
            EXPECT_EQ(h->hBufTab, tab);
            EXPECT_EQ(Capture_getVideoStd(h), c.videoStd);
            Buffer_Handle pic = nullptr;
            ASSERT_EQ(Capture_get(h, &pic), 0);
            EXPECT_EQ(Buffer_getBufTab(pic), tab);
            EXPECT_EQ(Capture_put(h, pic), 0);
            EXPECT_EQ(Capture_delete(h), 0);
        }
        // A failed creation closed the device: the next creation may open it.
        BufTab_delete(tab);
    }
}

TEST(CaptureCreate, WithoutATableTheDriverAllocates)
{
    board::power_up(board::Settings{});
    Capture_Attrs attrs = Capture_Attrs_DEFAULT;
    attrs.numBufs = 3;
    testing::internal::CaptureStdout();
    Capture_Handle h = qel_Capture_create(nullptr, &attrs, VideoStd_D1_NTSC);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->userAlloc, 0);
    EXPECT_NE(h->hBufTab, nullptr);
    EXPECT_EQ(BufTab_getNumBufs(h->hBufTab), 3);
    Capture_delete(h);
}

TEST(CaptureCreate, PutBackGoesThroughTheCreatedCapture)
{
    board::power_up(board_conf("time_scale = 8"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(capture_put_back(nullptr), 0);  // no capture yet: nothing happens
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    BufferGfx_Attrs a = capture_attrs(VideoStd_D1_NTSC);
    BufTab_Handle tab = BufTab_create(CAPTURE_NUM_BUFS, CAPTURE_BUF_SIZE, BufferGfx_getBufferAttrs(&a));
    Capture_Attrs attrs = Capture_Attrs_DEFAULT;
    attrs.numBufs = CAPTURE_NUM_BUFS;
    testing::internal::CaptureStdout();
    gbl_capture = qel_Capture_create(tab, &attrs, VideoStd_D1_NTSC);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(gbl_capture, nullptr);
    // Take every buffer from the driver, give one back, and it is captured again.
    Buffer_Handle taken[CAPTURE_NUM_BUFS];
    for (Buffer_Handle &b : taken)
        ASSERT_EQ(Capture_get(gbl_capture, &b), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(capture_put_back(taken[2]), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "put back caputure start...\nput back caputure end!\n");
    Buffer_Handle again = nullptr;
    ASSERT_EQ(Capture_get(gbl_capture, &again), 0);
    EXPECT_EQ(again, taken[2]);
    Capture_delete(gbl_capture);
    gbl_capture = nullptr;
    BufTab_delete(tab);
}

TEST(CaptureCreate, MissingDeviceIsReported)
{
    board::power_up(board::Settings{});
    Capture_Attrs attrs = Capture_Attrs_DEFAULT;
    attrs.captureDevice = "/nonexistent/video9";
    testing::internal::CaptureStdout();
    EXPECT_EQ(qel_Capture_create(nullptr, &attrs, VideoStd_D1_NTSC), nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Cannot open /nonexistent/video9 (", 0), 0u) << out;
}

// The video thread's side of the capture thread: two queues and the points.
struct CaptureRig {
    Fifo_Attrs fa = Fifo_Attrs_DEFAULT;
    Rendezvous_Attrs ra = Rendezvous_Attrs_DEFAULT;
    CaptureEnv env{};
    BufTab_Handle refTab = nullptr;

    explicit CaptureRig(int videoStd)
    {
        env.startRendezvous = Rendezvous_create(2, &ra);
        env.stopRendezvous = Rendezvous_create(2, &ra);
        env.captureToVideoFifo = Fifo_create(&fa);
        env.videoToCaptureFifo = Fifo_create(&fa);
        env.videoStd = videoStd;
        BufferGfx_Attrs a = BufferGfx_Attrs_DEFAULT;
        a.colorSpace = ColorSpace_YUV422PSEMI;
        a.dim = {0, 0, 704, videoStd == VideoStd_D1_PAL ? 576 : 480, 704};
        refTab = BufTab_create(1, 704 * 576 * 2, BufferGfx_getBufferAttrs(&a));
    }
    ~CaptureRig()
    {
        BufTab_delete(refTab);
        Fifo_delete(env.captureToVideoFifo);
        Fifo_delete(env.videoToCaptureFifo);
        Rendezvous_delete(env.startRendezvous);
        Rendezvous_delete(env.stopRendezvous);
        // The field buffers live as long as the process in the system; here
        // each run of the thread makes its own.
        if (gbl_field_buf0 != nullptr)
            BufTab_delete(Buffer_getBufTab(gbl_field_buf0));
        gbl_field_buf0 = gbl_field_buf1 = nullptr;
    }
};

TEST(CaptureThread, SkipsSixteenPicturesThenOnePictureInFlightUntilTheQueueIsFlushed)
{
    board::power_up(board_conf("time_scale = 8"));
    ASSERT_EQ(hal_init(), 0);
    CaptureRig rig(VideoStd_D1_NTSC);
    void *result = reinterpret_cast<void *>(-7);
    testing::internal::CaptureStdout();
    std::thread capture([&] { result = videoCaptureThrFxn(&rig.env); });

    ASSERT_EQ(Fifo_put(rig.env.videoToCaptureFifo, BufTab_getBuf(rig.refTab, 0)), 0);
    Rendezvous_meet(rig.env.startRendezvous);
    ASSERT_NE(gbl_field_buf0, nullptr);
    ASSERT_NE(gbl_field_buf1, nullptr);
    EXPECT_EQ(Buffer_getSize(gbl_field_buf0), CAPTURE_BUF_SIZE);

    for (int i = 0; i < 3; i++) {
        void *pic = nullptr;
        ASSERT_EQ(Fifo_get(rig.env.captureToVideoFifo, &pic), 0);
        EXPECT_EQ(skip_frame_cnt, CAPTURE_SKIP_FRAMES);
        // The stream's tables after every third skipped picture, none with
        // the pictures handed on.
        EXPECT_EQ(tables_sent(), std::vector<uint32_t>({3, 6, 9, 12, 15}));
        // One picture in flight: nothing more until this one goes back.
        EXPECT_EQ(Fifo_getNumEntries(rig.env.captureToVideoFifo), 0);
        Buffer_Handle h = static_cast<Buffer_Handle>(pic);
        EXPECT_EQ(Buffer_getSize(h), CAPTURE_BUF_SIZE);
        BufferGfx_Dimensions d;
        BufferGfx_getDimensions(h, &d);
        EXPECT_EQ(d.x, 8);
        EXPECT_EQ(d.width, 704);
        EXPECT_EQ(d.height, 480);
        EXPECT_EQ(d.lineLength, 720);
        ASSERT_EQ(Fifo_put(rig.env.videoToCaptureFifo, pic), 0);
    }
    // The video thread leaves: the capture thread ends with 0 and flushes its queue.
    Fifo_flush(rig.env.videoToCaptureFifo);
    Rendezvous_meet(rig.env.stopRendezvous);
    capture.join();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(gbl_get_quit(), 1);
    void *none = nullptr;
    EXPECT_EQ(Fifo_get(rig.env.captureToVideoFifo, &none), Dmai_EFLUSH);
    EXPECT_NE(out.find("===============================bufSize = 864000\n"), std::string::npos) << out;
}

TEST(CaptureThreadDeathTest, LostSignalEndsTheProcessWithMinusOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            board::power_up(board_conf("time_scale = 8\nlock_lost_from = 40"));
            hal_init();
            CaptureRig rig(VideoStd_D1_NTSC);
            std::thread capture([&] { videoCaptureThrFxn(&rig.env); });
            Fifo_put(rig.env.videoToCaptureFifo, BufTab_getBuf(rig.refTab, 0));
            Rendezvous_meet(rig.env.startRendezvous);
            for (;;) {
                void *pic = nullptr;
                if (Fifo_get(rig.env.captureToVideoFifo, &pic) != 0)
                    break;
                Fifo_put(rig.env.videoToCaptureFifo, pic);
            }
            capture.join();
        },
        testing::ExitedWithCode(255), "Error: Sigal lost, quit fast!!!\n");
}

TEST(CaptureThread, FailedCreationShutsDownThroughTheStopPoint)
{
    board::power_up(board_conf("standard = 1080"));
    ASSERT_EQ(hal_init(), 0);
    CaptureRig rig(VideoStd_1080P_30);
    void *result = nullptr;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    std::thread capture([&] { result = videoCaptureThrFxn(&rig.env); });
    // The start point is forced, the queue towards the video thread flushed.
    Rendezvous_meet(rig.env.startRendezvous);
    void *none = nullptr;
    EXPECT_EQ(Fifo_get(rig.env.captureToVideoFifo, &none), Dmai_EFLUSH);
    Rendezvous_meet(rig.env.stopRendezvous);
    capture.join();
    testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reinterpret_cast<intptr_t>(result), -1);
    EXPECT_EQ(err, "Error: Failed to create capture device, video input connected?\n");
    EXPECT_EQ(gbl_get_quit(), 1);
}

TEST(CaptureThread, DebugLevel3000DumpsLumaThenChromaOfEachEncodedPicture)
{
    // The quit flag cannot be cleared: an earlier test of this process that
    // ended a capture thread leaves it set (CTest runs each test alone).
    if (gbl_get_quit())
        GTEST_SKIP() << "the quit flag was set by an earlier test of this process";
    core_test::ScratchBoard scratch;  // the dump file lands in its /tmp
    board::power_up(board_conf("time_scale = 8"));
    ASSERT_EQ(hal_init(), 0);
    CaptureRig rig(VideoStd_D1_NTSC);
    global_debug = 3000;
    global_debug_changed = 1;
    testing::internal::CaptureStdout();
    std::thread capture([&] { videoCaptureThrFxn(&rig.env); });
    ASSERT_EQ(Fifo_put(rig.env.videoToCaptureFifo, BufTab_getBuf(rig.refTab, 0)), 0);
    Rendezvous_meet(rig.env.startRendezvous);

    // One picture after the sixteen skipped ones, then the video thread leaves.
    void *pic = nullptr;
    ASSERT_EQ(Fifo_get(rig.env.captureToVideoFifo, &pic), 0);
    const auto *bytes = reinterpret_cast<const char *>(Buffer_getUserPtr(static_cast<Buffer_Handle>(pic)));
    const std::string luma(bytes, 720 * 480);
    const std::string chroma(bytes + CAPTURE_BUF_SIZE / 2, 720 * 480);
    Fifo_flush(rig.env.videoToCaptureFifo);
    Rendezvous_meet(rig.env.stopRendezvous);
    capture.join();
    testing::internal::GetCapturedStdout();
    global_debug = 0;

    // The skipped pictures dump nothing; the picture handed over dumps its
    // luma plane, then its chroma plane from half the buffer.
    const std::string dumped = scratch.read("/tmp/video_raw_data");
    ASSERT_EQ(dumped.size(), 2u * 720 * 480);
    EXPECT_NE(luma, chroma);
    EXPECT_TRUE(dumped.compare(0, luma.size(), luma) == 0);
    EXPECT_TRUE(dumped.compare(luma.size(), chroma.size(), chroma) == 0);
}

// The capture thread with a board whose lock drops for `glitch` tests after
// every picture, in a child process: the video thread's side hands `pictures`
// pictures back, then leaves. With `hung_call`, another worker is inside a DSP
// call that outlasts the exit's wait, failing with `hung_call` as its line.
testing_child::Outcome capture_with_lock_glitches(unsigned glitch, int pictures, const char *hung_call = nullptr)
{
    return testing_child::run_in_child([=] {
        // A fresh start in the child, whatever earlier tests of this process left.
        gbl_quit_flag = 0;
        gbl_quit_cause = GBL_QUIT_NONE;
        skip_frame_cnt = 0;
        if (dsp_lock_init() != 0)
            return 92;
        if (hung_call != nullptr)
            hung_dsp_call::start(hung_call);
        board::power_up(board_conf("time_scale = 8\nlock_glitch = " + std::to_string(glitch)));
        if (hal_init() != 0)
            return 90;
        CaptureRig rig(VideoStd_D1_NTSC);
        void *result = nullptr;
        std::thread capture([&] { result = videoCaptureThrFxn(&rig.env); });
        Fifo_put(rig.env.videoToCaptureFifo, BufTab_getBuf(rig.refTab, 0));
        Rendezvous_meet(rig.env.startRendezvous);
        for (int i = 0; i < pictures; i++) {
            void *pic = nullptr;
            if (Fifo_get(rig.env.captureToVideoFifo, &pic) != 0)
                return 91;
            Fifo_put(rig.env.videoToCaptureFifo, pic);
        }
        Fifo_flush(rig.env.videoToCaptureFifo);
        Rendezvous_meet(rig.env.stopRendezvous);
        capture.join();
        // Lock tests that passed: each reads the line count of register 132 once.
        int passed = 0;
        for (const board::DeviceRequest &r : board::request_log())
            passed += r.ctrl == 0xE0000084;
        fprintf(stderr, "passed %d result %d quit %d\n", passed, int(reinterpret_cast<intptr_t>(result)),
                gbl_get_quit());
        return 0;
    });
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        n++;
    return n;
}

TEST(CaptureThread, LockGlitchesOfUpToThreeTestsBeforeEveryPictureAreRiddenOut)
{
    // The count of failed tests starts again at every picture: one to three
    // failures in a row, picture after picture, never end the process.
    for (unsigned glitch : {1u, 2u, 3u}) {
        SCOPED_TRACE(glitch);
        testing_child::Outcome o = capture_with_lock_glitches(glitch, 20);
        ASSERT_TRUE(o.exited);
        EXPECT_EQ(o.status, 0) << o.err;
        int passed = -1, result = -1, quit = -1;
        ASSERT_EQ(sscanf(o.err.c_str(), "passed %d result %d quit %d", &passed, &result, &quit), 3) << o.err;
        EXPECT_EQ(result, 0);
        EXPECT_EQ(quit, 1);
        // 16 pictures skipped and 20 handed over, each after a passed test.
        EXPECT_GE(passed, 36);
        EXPECT_EQ(count_of(o.out, "lock = 0 \n "), size_t(passed) * glitch) << o.out;
    }
}

// The lost signal's exit says it alone. The audio thread's encodes go on
// beside the capture: one may be inside a call that outlasts the exit's wait
// and fails as the exit releases the DSP; the exit has set the quit flag
// first, so that failure is the stop's, not news.
TEST(CaptureThread, FourFailedLockTestsInARowEndTheProcess)
{
    for (const char *hung_call : {static_cast<const char *>(nullptr), "Error: Failed to encode audio buffer\n"}) {
        SCOPED_TRACE(hung_call != nullptr ? "a call outlasts the exit's wait" : "no call under way");
        testing_child::Outcome o = capture_with_lock_glitches(4, 20, hung_call);
        ASSERT_TRUE(o.exited);
        EXPECT_EQ(o.status, 255);
        EXPECT_EQ(o.err, "Error: Sigal lost, quit fast!!!\n");
        EXPECT_EQ(count_of(o.out, "lock = 0 \n "), 4u) << o.out;
    }
}

}  // namespace
