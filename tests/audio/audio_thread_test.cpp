// The audio thread on the simulated board and DSP: Layer II frames reach the
// multiplexer's audio entry in order with PTS steps of 2160 once the video
// clock allows, nothing leaves before it does, and every way out (quit while
// the reader has stalled, failures before the reader exists) brings all
// parties to the stop point.
#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "audio/spi_audio.h"
#include "core/hal.h"
#include "core/launch.h"
#include "core/shared_state.h"
#include "core/system_cfg.h"
#include "output/mux_locks.h"
#include "platform/board/clock.h"
#include "platform/dmai/dmai.h"
#include "tests/board/board_fixture.h"
#include "tests/platform/ce_test_util.h"

namespace {

struct Written {
    uint8_t index;
    std::vector<uint8_t> data;
    uint64_t pts;
};
std::mutex g_lock;
std::vector<Written> g_written;
bool g_failEngine = false;
bool g_failBuffer = false;

size_t written_count()
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_written.size();
}

}  // namespace

extern "C" {

Engine_Handle __real__Z11Engine_openPKcPK12Engine_AttrsP12Engine_Error(const char *, const Engine_Attrs *,
                                                                       Engine_Error *);
Buffer_Handle __real__Z13Buffer_createiPK12Buffer_Attrs(int32_t, const Buffer_Attrs *);

// The multiplexer's audio entry: the test keeps what it is given.
void __wrap__Z15mux_write_audiohPKhim(uint8_t index, const uint8_t *data, int len, uint64_t pts)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_written.push_back({index, std::vector<uint8_t>(data, data + len), pts});
}

Engine_Handle __wrap__Z11Engine_openPKcPK12Engine_AttrsP12Engine_Error(const char *name, const Engine_Attrs *a,
                                                                       Engine_Error *ec)
{
    return g_failEngine ? nullptr : __real__Z11Engine_openPKcPK12Engine_AttrsP12Engine_Error(name, a, ec);
}

Buffer_Handle __wrap__Z13Buffer_createiPK12Buffer_Attrs(int32_t size, const Buffer_Attrs *attrs)
{
    return g_failBuffer ? nullptr : __real__Z13Buffer_createiPK12Buffer_Attrs(size, attrs);
}

}  // extern "C"

namespace {

// A video clock ten seconds ahead of the board: every audio frame of the test is due.
uint64_t video_clock_ahead()
{
    return board::clock_now() + 10ull * 27000000;
}

class AudioThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        pthread_mutex_lock(&gbl_mutex);
        gbl_quit_flag = 0;
        pthread_mutex_unlock(&gbl_mutex);
        global_debug = 0;
        g_written.clear();
        g_failEngine = g_failBuffer = false;
        i4_bit_rate = 5000000;
        mux_locks_init();
        set_video_pcr(0);
        CERuntime_init();
        Dmai_init();
        dsp_lock_init();
    }

    void TearDown() override
    {
        Rendezvous_delete(env_.startRendezvous);
        Rendezvous_delete(env_.stopRendezvous);
    }

    void power(const std::string &conf)
    {
        boardtest::fresh_board(boardtest::conf(conf));
        ASSERT_EQ(hal_init(), 0);
    }

    // Starts the audio thread as the main thread does, with the test as the third party:
    // at its real-time priority, below the reader's, where the process may use it
    // (otherwise a loaded machine can keep it from the ring the reader fills).
    void start()
    {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        sched_param param{};
        param.sched_priority = launch_priority_audio();
        pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
        pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
        pthread_attr_setschedparam(&attr, &param);
        if (pthread_create(&thread_, &attr, audioThrFxn, &env_) != 0) {
            ASSERT_EQ(pthread_create(&thread_, nullptr, audioThrFxn, &env_), 0);
        }
        pthread_attr_destroy(&attr);
    }

    // Meets the stop point (all three parties within 5 s) and returns the thread's result.
    intptr_t finish()
    {
        auto met = std::async(std::launch::async, [this] { Rendezvous_meet(env_.stopRendezvous); });
        EXPECT_EQ(met.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "a party never arrived";
        void *result = nullptr;
        pthread_join(thread_, &result);
        keep_faults_visible();
        return reinterpret_cast<intptr_t>(result);
    }

    bool wait_for(const std::function<bool()> &cond)
    {
        for (int i = 0; i < 500 && !cond(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return cond();
    }

    AudioEnv env_{Rendezvous_create(3, &Rendezvous_Attrs_DEFAULT), Rendezvous_create(3, &Rendezvous_Attrs_DEFAULT)};
    pthread_t thread_{};
};

TEST_F(AudioThread, FramesLeaveInOrderOnceTheVideoClockAllows)
{
    power("time_scale = 2\nclock = stepped\n");
    start();
    Rendezvous_meet(env_.startRendezvous);

    // Before the first stamped picture the video clock is 0: frames queue up.
    ASSERT_TRUE(wait_for([] { return frm_buf_check(&audio_out_frm_buf) >= 5; }));
    EXPECT_EQ(written_count(), 0u);

    set_video_pcr(video_clock_ahead());
    ASSERT_TRUE(wait_for([] { return written_count() >= 15; }));
    gbl_set_quit();
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(frm_buf_check(&audio_out_frm_buf), 0) << "the ring is freed";

    std::lock_guard<std::mutex> g(g_lock);
    for (size_t i = 0; i < g_written.size(); ++i) {
        const Written &w = g_written[i];
        EXPECT_EQ(w.index, 0);
        ASSERT_EQ(w.data.size(), 576u) << "192 kbit/s at 48 kHz";
        EXPECT_EQ(w.data[0], 0xFF);
        EXPECT_EQ(w.data[1], 0xFC);
        EXPECT_EQ(w.data[2] & 0xFC, 0xA4);
        if (i > 0) {
            EXPECT_GE(w.pts - g_written[i - 1].pts, 2159u) << i;
            EXPECT_LE(w.pts - g_written[i - 1].pts, 2161u) << i;
        }
    }
    // The first frame is that of the first record: about one minute of board clock.
    EXPECT_GE(g_written[0].pts, 60u * 90000);
    EXPECT_LT(g_written[0].pts, 62u * 90000);
}

TEST_F(AudioThread, QuitWhileTheReaderWaitsForSamples)
{
    // Two records of samples, then the FIFO stalls: the reader polls and the
    // audio thread waits on the ring when the quit comes.
    power("time_scale = 2\nclock = stepped\naudio_stall_from = 12\n");
    set_video_pcr(video_clock_ahead());
    start();
    Rendezvous_meet(env_.startRendezvous);
    ASSERT_TRUE(wait_for([] { return written_count() >= 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    testing::internal::CaptureStderr();
    gbl_set_quit();
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a quit is no failure";
    EXPECT_EQ(written_count(), 2u);
}

TEST_F(AudioThread, FailuresBeforeTheReaderStillReachTheStopPoint)
{
    struct Case {
        bool *fault;
        const char *err;
    } cases[] = {
        {&g_failEngine, ""},  // the encoder module reports through its trace lines
        {&g_failBuffer, "Error: Failed to allocate audio buffers\n"},
    };
    for (const Case &c : cases) {
        SetUp();
        TearDown();
        env_ = {Rendezvous_create(3, &Rendezvous_Attrs_DEFAULT), Rendezvous_create(3, &Rendezvous_Attrs_DEFAULT)};
        power("time_scale = 4\n");
        *c.fault = true;
        testing::internal::CaptureStderr();
        start();
        Rendezvous_meet(env_.startRendezvous);  // forced by the failing thread
        EXPECT_EQ(finish(), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(gbl_get_quit(), 1);
        EXPECT_EQ(frm_buf_check(&audio_out_frm_buf), 0);
        *c.fault = false;
    }
}

}  // namespace
