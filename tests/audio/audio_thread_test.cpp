// The audio thread on the simulated board and DSP: Layer II frames reach the
// multiplexer's audio entry in order with PTS steps of 2160 once the video
// clock allows, nothing leaves before it does, and every way out (quit while
// the reader has stalled, failures before the reader exists) brings all
// parties to the stop point.
//
// The runs that encode use a stepped board clock, and the reader never finds
// the ring to the audio thread full (it waits for room, the clock standing
// still meanwhile): however late the machine lets either thread run, no
// sample is lost, so the frames and their PTS are exact.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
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
#include "platform/board/probe.h"
#include "platform/ce/audenc1.h"
#include "platform/dmai/dmai.h"
#include "platform/dsp/server.h"
#include "tests/board/board_fixture.h"
#include "tests/eventually.h"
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
// The Layer II process calls: counted; the call numbered g_processFault
// (from 1) fails, generates nothing or consumes nothing, as g_faultKind says.
// gone: the DSP goes before the call, as a crash takes it under the running
// thread; gone_while_stopping: so, once a stop is under way (the quit flag is
// set, as the console or another thread's reported failure sets it).
enum class ProcessFault { fail, nothing_generated, nothing_consumed, gone, gone_while_stopping };
int g_processCalls = 0;
int g_processFault = 0;
ProcessFault g_faultKind = ProcessFault::fail;
std::vector<Buffer_Handle> g_buffers;  // every buffer made, to find the input buffer by its address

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
int __real__Z13frm_buf_writeP7frm_bufPKvi(frm_buf *, const void *, int);

// The rings' writes wait for room (until the quit or the ring's end), so that
// a full ring, which would be emptied, never comes of a thread the machine
// held up: the reader's write waits for a free slot of the ring to the audio
// thread; the audio thread's write of a frame keeps the last slot of its ring
// of frames free until the test has set the video clock (the release that
// follows the write then empties it).
int __wrap__Z13frm_buf_writeP7frm_bufPKvi(frm_buf *ring, const void *src, int len)
{
    auto no_room = [ring] {
        if (ring == &spi_frm_buf)
            return frm_buf_check(ring) >= SPI_FRM_SLOT_CNT;
        if (ring == &audio_out_frm_buf)
            return frm_buf_check(ring) >= AUDIO_OUT_SLOT_CNT - 1 && get_video_pcr() == 0;
        return false;
    };
    while (no_room() && !gbl_get_quit())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return __real__Z13frm_buf_writeP7frm_bufPKvi(ring, src, len);
}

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
    if (g_failBuffer)
        return nullptr;
    Buffer_Handle h = __real__Z13Buffer_createiPK12Buffer_Attrs(size, attrs);
    g_buffers.push_back(h);
    return h;
}

XDAS_Int32 __real__Z15AUDENC1_processP11AUDENC1_ObjPK12XDM1_BufDescPS1_PK14AUDENC1_InArgsP15AUDENC1_OutArgs(
    AUDENC1_Handle, const XDM1_BufDesc *, XDM1_BufDesc *, const AUDENC1_InArgs *, AUDENC1_OutArgs *);

XDAS_Int32 __wrap__Z15AUDENC1_processP11AUDENC1_ObjPK12XDM1_BufDescPS1_PK14AUDENC1_InArgsP15AUDENC1_OutArgs(
    AUDENC1_Handle h, const XDM1_BufDesc *in, XDM1_BufDesc *out, const AUDENC1_InArgs *inArgs,
    AUDENC1_OutArgs *outArgs)
{
    if (g_processCalls + 1 == g_processFault &&
        (g_faultKind == ProcessFault::gone || g_faultKind == ProcessFault::gone_while_stopping)) {
        if (g_faultKind == ProcessFault::gone_while_stopping)
            gbl_request_quit();
        simdsp::server_release();
    }
    const XDAS_Int32 ret =
        __real__Z15AUDENC1_processP11AUDENC1_ObjPK12XDM1_BufDescPS1_PK14AUDENC1_InArgsP15AUDENC1_OutArgs(
            h, in, out, inArgs, outArgs);
    if (++g_processCalls != g_processFault)
        return ret;
    switch (g_faultKind) {
    case ProcessFault::fail:
        return AUDENC1_EFAIL;
    case ProcessFault::gone:
    case ProcessFault::gone_while_stopping:
        break;
    case ProcessFault::nothing_generated:
        outArgs->bytesGenerated = 0;
        break;
    case ProcessFault::nothing_consumed:
        for (Buffer_Handle b : g_buffers)
            if (Buffer_getUserPtr(b) == static_cast<XDAS_Int8 *>(in->descs[0].buf))
                Buffer_setNumBytesUsed(b, 0);
        break;
    }
    return ret;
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
        g_processCalls = g_processFault = 0;
        g_faultKind = ProcessFault::fail;
        g_buffers.clear();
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

    // Meets the stop point and returns the thread's result.
    intptr_t finish()
    {
        auto met = std::async(std::launch::async, [this] { Rendezvous_meet(env_.stopRendezvous); });
        EXPECT_EQ(met.wait_for(testwait::kHangGuard), std::future_status::ready) << "a party never arrived";
        void *result = nullptr;
        pthread_join(thread_, &result);
        keep_faults_visible();
        return reinterpret_cast<intptr_t>(result);
    }

    bool wait_for(const std::function<bool()> &cond) { return testwait::eventually(cond, std::chrono::milliseconds(5)); }

    audioThreadEnv env_{Rendezvous_create(3, &Rendezvous_Attrs_DEFAULT), Rendezvous_create(3, &Rendezvous_Attrs_DEFAULT)};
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
    board::probe_start(16);
    set_video_pcr(video_clock_ahead());
    start();
    Rendezvous_meet(env_.startRendezvous);
    ASSERT_TRUE(wait_for([] { return written_count() >= 2; }));
    // The reader has handed out both records; a few more polls, and it is
    // polling the stalled FIFO for a third.
    const uint64_t polls = board::probe_fifo().polls;
    ASSERT_TRUE(wait_for([polls] { return board::probe_fifo().polls >= polls + 3; }));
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

// ---- The encoder's answers ---------------------------------------------------------

TEST_F(AudioThread, FailedLayerIIEncodeEndsTheThread)
{
    power("time_scale = 2\nclock = stepped\n");
    set_video_pcr(video_clock_ahead());
    g_processFault = 3;
    testing::internal::CaptureStderr();
    start();
    Rendezvous_meet(env_.startRendezvous);
    EXPECT_EQ(finish(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Failed to encode audio buffer\n");
    EXPECT_EQ(gbl_get_quit(), 1);
    EXPECT_EQ(g_processCalls, 3) << "no record after the failure";
    EXPECT_EQ(written_count(), 2u);
    EXPECT_EQ(frm_buf_check(&audio_out_frm_buf), 0) << "the ring is freed";
}

// The DSP gone under the thread (at its third encode) is reported as a
// failure unless a stop was already under way; the thread ends either way.
class GoneDsp : public AudioThread {
protected:
    void run(ProcessFault fault, const char *err)
    {
        power("time_scale = 2\nclock = stepped\n");
        set_video_pcr(video_clock_ahead());
        g_processFault = 3;
        g_faultKind = fault;
        testing::internal::CaptureStderr();
        start();
        Rendezvous_meet(env_.startRendezvous);
        EXPECT_EQ(finish(), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), err);
        EXPECT_EQ(gbl_get_quit(), 1);
        EXPECT_EQ(g_processCalls, 3) << "no record after the failed call";
        EXPECT_EQ(written_count(), 2u);
        EXPECT_EQ(frm_buf_check(&audio_out_frm_buf), 0) << "the ring is freed";
    }
};

TEST_F(GoneDsp, WithNoStopUnderWayIsAFailure)
{
    run(ProcessFault::gone, "Error: Failed to encode audio buffer\n");
}

TEST_F(GoneDsp, WhileAStopIsUnderWayIsNotReported)
{
    run(ProcessFault::gone_while_stopping, "");
}

// A record the encoder answers without a frame is skipped with its warning;
// the thread goes on with the next record.
struct NoFrame {
    const char *name;
    ProcessFault kind;
    const char *warning;
};
// What a failure shows as the parameter: the case's name, not its bytes.
void PrintTo(const NoFrame &c, std::ostream *os)
{
    *os << c.name;
}

class AudioThreadNoFrame : public AudioThread, public ::testing::WithParamInterface<NoFrame> {};

TEST_P(AudioThreadNoFrame, RecordIsSkippedWithItsWarning)
{
    const NoFrame &c = GetParam();
    power("time_scale = 2\nclock = stepped\n");
    set_video_pcr(video_clock_ahead());
    g_processFault = 3;
    g_faultKind = c.kind;
    testing::internal::CaptureStdout();
    start();
    Rendezvous_meet(env_.startRendezvous);
    ASSERT_TRUE(wait_for([] { return written_count() >= 6; }));
    gbl_set_quit();
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(c.warning) + "\n");

    std::lock_guard<std::mutex> g(g_lock);
    std::vector<uint64_t> steps;
    for (size_t i = 1; i < g_written.size(); ++i)
        steps.push_back(g_written[i].pts - g_written[i - 1].pts);
    ASSERT_GE(steps.size(), 5u);
    EXPECT_EQ(steps[0], 2160u);
    EXPECT_EQ(steps[1], 4320u) << "the third record left no frame";
    for (size_t i = 2; i < steps.size(); ++i)
        EXPECT_EQ(steps[i], 2160u) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Encoder, AudioThreadNoFrame,
    ::testing::Values(NoFrame{"NothingGenerated", ProcessFault::nothing_generated,
                              "Warning, zero bytes output audio data generated"},
                      NoFrame{"NothingConsumed", ProcessFault::nothing_consumed,
                              "Warning, zero bytes input audio consumed"}),
    [](const testing::TestParamInfo<NoFrame> &info) { return std::string(info.param.name); });

// ---- Debug levels --------------------------------------------------------------------

class AudioThreadLevels : public AudioThread {
protected:
    void TearDown() override
    {
        global_debug = 0;
        AudioThread::TearDown();
    }
    // Runs the thread at `level` until `frames` frames have left; what it printed.
    std::string run_at(int level, size_t frames)
    {
        power("time_scale = 4\nclock = stepped\n");
        set_video_pcr(video_clock_ahead());
        global_debug = level;
        testing::internal::CaptureStdout();
        start();
        Rendezvous_meet(env_.startRendezvous);
        EXPECT_TRUE(wait_for([frames] { return written_count() >= frames; }));
        gbl_set_quit();
        EXPECT_EQ(finish(), 0);
        global_debug = 0;
        return testing::internal::GetCapturedStdout();
    }
    static std::vector<std::smatch> matches(const std::string &out, const std::regex &re)
    {
        std::vector<std::smatch> all;
        for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it)
            all.push_back(*it);
        return all;
    }
};

TEST_F(AudioThreadLevels, Level1TotalsForTheFirstFrameAndEvery50th)
{
    const std::string out = run_at(1, 52);
    const auto lines = matches(out, std::regex("total_encoded audio data=(\\d+),in_consumed=4608,out_generateed=576\n"));
    ASSERT_GE(lines.size(), 2u) << out;
    std::string all;
    for (size_t k = 0; k < lines.size(); ++k) {
        EXPECT_EQ(std::stoul(lines[k][1]), (1 + 50 * k) * 576) << "the first frame, then every 50th";
        all += lines[k].str();
    }
    EXPECT_EQ(out, all);
}

TEST_F(AudioThreadLevels, Level1003ShowsEveryHeldFrameAgainstTheVideoClock)
{
    const std::string out = run_at(1003, 4);
    const auto lines = matches(out, std::regex("video_pts = (\\d+), audio_pts = (\\d+)\\(\\+64000\\)\n"));
    std::lock_guard<std::mutex> g(g_lock);
    ASSERT_GE(lines.size(), g_written.size());
    for (size_t i = 0; i < g_written.size(); ++i) {
        EXPECT_EQ(std::stoull(lines[i][2]), g_written[i].pts) << i;
        // The clock is read at each release: the board moved on meanwhile.
        EXPECT_GE(std::stoull(lines[i][1]), g_written[i].pts + 64000);
    }
}

TEST_F(AudioThreadLevels, Level1005TimesTheEncodeOfEvery100thRecord)
{
    const std::string out = run_at(1005, 101);
    const auto lines = matches(out, std::regex("AUD ERR: LHOSTIME:(\\d+), CURHOSTTIME:(\\d+), ENCTIMEDIFF:(\\d+)\n"));
    ASSERT_GE(lines.size(), 1u) << out;
    EXPECT_LE(lines.size(), size_t(written_count() + frm_buf_check(&audio_out_frm_buf)) / 100 + 1);
    std::string all;
    for (const std::smatch &m : lines) {
        EXPECT_EQ(std::stoll(m[2]) - std::stoll(m[1]), std::stoll(m[3]));
        all += m.str();
    }
    EXPECT_EQ(out, all);
}

TEST_F(AudioThreadLevels, Level1002DumpsTheFramesToCapAudioMpa)
{
    char tmpl[] = "/tmp/audio-mpa-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    ASSERT_EQ(mkdir((root + "/tmp").c_str(), 0755), 0);
    setenv("SIMBOARD", root.c_str(), 1);
    const std::string out = run_at(1002, 5);
    unsetenv("SIMBOARD");

    std::vector<uint8_t> dump;
    if (FILE *f = fopen((root + "/tmp/cap_audio.mpa").c_str(), "rb")) {
        uint8_t b[4096];
        for (size_t n; (n = fread(b, 1, sizeof b, f)) > 0;)
            dump.insert(dump.end(), b, b + n);
        fclose(f);
    }
    EXPECT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
    std::lock_guard<std::mutex> g(g_lock);
    // Every frame encoded, in order; those that left are the first of them.
    ASSERT_EQ(dump.size() % 576, 0u);
    ASSERT_GE(dump.size(), g_written.size() * 576);
    for (size_t i = 0; i < g_written.size(); ++i)
        EXPECT_TRUE(std::equal(g_written[i].data.begin(), g_written[i].data.end(), dump.begin() + long(576 * i))) << i;
    std::string saved;
    for (size_t i = 0; i < dump.size() / 576; ++i)
        saved += "576 captured data saved\n";
    EXPECT_EQ(out, saved);
}

}  // namespace
