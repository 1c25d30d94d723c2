// The unstarted speech thread and the engine routines: on this board the
// speech thread ends at its set-up with the message of the step that failed
// and still meets its rendezvous points; the engine routines' messages,
// buffers and failures.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <initializer_list>
#include <string>

#include "audio/ceapp.h"
#include "audio/ia_mp12_enc.h"
#include "audio/speech.h"
#include "core/shared_state.h"
#include "platform/ce/memory.h"
#include "platform/dmai/dmai.h"
#include "tests/platform/ce_test_util.h"

namespace {

// Makes a scratch directory with a tmp subdirectory and exports it as SIMBOARD for its lifetime; a
// path such as /missing has no directory under it.
class ScratchRoot {
public:
    ScratchRoot()
    {
        char tmpl[] = "/tmp/audio-speech-XXXXXX";
        // mkdtemp fills in the XXXXXX of the template in place and returns it, which is copied
        // into root_.
        root_ = mkdtemp(tmpl);
        mkdir((root_ + "/tmp").c_str(), 0755);
        setenv("SIMBOARD", root_.c_str(), 1);
    }
    ~ScratchRoot()
    {
        unsetenv("SIMBOARD");
        // The path is single-quoted for the shell; removal must succeed for the test to pass.
        EXPECT_EQ(system(("rm -rf '" + root_ + "'").c_str()), 0);
    }
    std::string path(const std::string &p) const { return root_ + p; }

private:
    std::string root_;
};

TEST(SpeechThread, EndsAtItsSetUpOnThisBoardAndMeetsBothPoints)
{
    CERuntime_init();
    Dmai_init();
    struct Case {
        const char *file;
        const char *engine;
        const char *out;
        const char *err;
    } cases[] = {
        {"/tmp/speech.g711", "encode1080p", "speechThrFxn................\n",
         "Error: Failed to create speech decoder: g711enc\n"},
        {"/tmp/speech.g711", "nosuch", "speechThrFxn................\nspeechThrFxn Failed...........................\n",
         "Error: Failed to open codec engine nosuch\n"},
        {"/missing/speech.g711", "encode1080p", "", "Error: Failed to open /missing/speech.g711 for writing\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.engine);
        ScratchRoot root;
        // The quit flag is cleared under the shared mutex so the 1 the thread leaves behind can be
        // checked at the end.
        pthread_mutex_lock(&gbl_mutex);
        gbl_quit_flag = 0;
        pthread_mutex_unlock(&gbl_mutex);
        Pause_Handle pause = Pause_create(&Pause_Attrs_DEFAULT);
        Pause_on(pause);  // released on the thread's way out
        // Both rendezvous objects count two parties, this test and the speech thread.
        speechThreadEnv env{Rendezvous_create(2, &Rendezvous_Attrs_DEFAULT),
                      Rendezvous_create(2, &Rendezvous_Attrs_DEFAULT),
                      pause,
                      Sound_Input_MIC,
                      c.file,
                      c.engine,
                      "g711enc",
                      nullptr,
                      nullptr};
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        pthread_t t;
        ASSERT_EQ(pthread_create(&t, nullptr, speechThrFxn, &env), 0);
        Rendezvous_meet(env.startRendezvous);  // forced by the thread
        // Waits on the pause in another thread so that a pause never released shows up as a
        // timeout instead of hanging the test.
        auto paused = std::async(std::launch::async, [&] { Pause_test(pause); });
        // A hang guard, far beyond what a sanitizer build on a busy machine needs.
        EXPECT_EQ(paused.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "pause released";
        // Meets the thread at its exit point, after which the join cannot block on it.
        Rendezvous_meet(env.stopRendezvous);
        void *result = nullptr;
        pthread_join(t, &result);
        keep_faults_visible();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        // The thread's exit value is -1 in every case.
        EXPECT_EQ(reinterpret_cast<intptr_t>(result), -1);
        EXPECT_EQ(gbl_get_quit(), 1);
        Pause_delete(pause);
        Rendezvous_delete(env.startRendezvous);
        Rendezvous_delete(env.stopRendezvous);
    }
}

TEST(CeApp, OpenCodecFindsNoEngineOfThatName)
{
    CERuntime_init();
    Engine_Handle engine = nullptr;
    AUDENC1_Handle codec = nullptr;
    testing::internal::CaptureStdout();
    // The engine name comes from inside ceapp_open_codec; both out handles must stay null on this
    // failure.
    EXPECT_EQ(ceapp_open_codec(&ia_mp12_enc_params(5000000).audencParams, &engine, &codec), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "CEapp-> ERROR: can't open engine mp12_enc_engine\n");
    EXPECT_EQ(engine, nullptr);
    EXPECT_EQ(codec, nullptr);
}

TEST(CeApp, IoBuffersAreContiguousAndFreed)
{
    CERuntime_init();
    // Two input buffers and one output buffer; each allocation prints two lines, in the order
    // input 0, input 1, output 0.
    XDM1_BufDesc in{}, out{};
    in.numBufs = 2;
    in.descs[0].bufSize = 4608;
    in.descs[1].bufSize = 100;
    out.numBufs = 1;
    out.descs[0].bufSize = 576;
    testing::internal::CaptureStdout();
    ASSERT_EQ(ceapp_alloc_io_bufs(&in, &out), 0);
    const std::string printed = testing::internal::GetCapturedStdout();

    std::string expected;
    for (const XDM1_SingleBufDesc *d : {&in.descs[0], &in.descs[1], &out.descs[0]}) {
        bool contiguous = false;
        // The lookup also reports whether the address lies in a contiguous block, and the expected
        // text is built from the same physical address.
        const uint32_t phys = Memory_getBufferPhysicalAddress(static_cast<XDAS_Int8 *>(d->buf), d->bufSize, &contiguous);
        EXPECT_TRUE(contiguous);
        char line[160];
        snprintf(line, sizeof line,
                 "CEapp-> Allocating contiguous buffer for 'io_data' of size %d...\n"
                 "CEapp-> Contiguous buffer allocated OK (phys. addr=0x%x)\n",
                 d->bufSize, phys);
        expected += line;
    }
    EXPECT_EQ(printed, expected);

    // Kept before freeing so the block can be looked up again once it has been freed.
    void *first = static_cast<XDAS_Int8 *>(in.descs[0].buf);
    EXPECT_EQ(ceapp_free_io_bufs(&in, &out), 0);
    bool contiguous = true;
    Memory_getBufferPhysicalAddress(first, 4608, &contiguous);
    EXPECT_FALSE(contiguous) << "freed";
}

TEST(CeApp, AllocationStopsAtTheFirstFailure)
{
    CERuntime_init();
    struct Case {
        int inSize, outSize;
        const char *tail;
        bool inKept;
    } cases[] = {
        {0, 64, "App-> Error allocating input buffer!\n", false},
        {64, 0, "App-> Error allocating output buffer!\n", true},
    };
    for (const Case &c : cases) {
        XDM1_BufDesc in{}, out{};
        in.numBufs = 1;
        in.descs[0].bufSize = c.inSize;
        out.numBufs = 1;
        out.descs[0].bufSize = c.outSize;
        testing::internal::CaptureStdout();
        EXPECT_EQ(ceapp_alloc_io_bufs(&in, &out), -1);
        const std::string printed = testing::internal::GetCapturedStdout();
        const std::string failed = "CEapp-> ERROR: Failed to allocate contiguous memory block.\n" + std::string(c.tail);
        ASSERT_GE(printed.size(), failed.size());
        // Only the tail is compared, since lines from successful earlier allocations come before
        // it.
        EXPECT_EQ(printed.substr(printed.size() - failed.size()), failed);
        EXPECT_EQ(static_cast<XDAS_Int8 *>(in.descs[0].buf) != nullptr, c.inKept) << "earlier buffers stay";
        if (c.inKept)
            ceapp_free_contig(static_cast<XDAS_Int8 *>(in.descs[0].buf), c.inSize);
    }
}

TEST(CeApp, CloseCodecDeletesAndCloses)
{
    CERuntime_init();
    Engine_Handle engine = Engine_open("encode1080p", nullptr, nullptr);
    ASSERT_NE(engine, nullptr);
    keep_faults_visible();
    // The engine and codec are opened directly so that only ceapp_close_codec's own output is
    // captured.
    AUDENC1_Handle codec = AUDENC1_create(engine, "mp12_enc", &ia_mp12_enc_params(5000000).audencParams);
    ASSERT_NE(codec, nullptr);
    testing::internal::CaptureStdout();
    ceapp_close_codec(engine, codec);
    const std::string printed = testing::internal::GetCapturedStdout();
    size_t pos = 0;
    while (pos < printed.size()) {
        EXPECT_EQ(printed.compare(pos, 6, "[DSP] "), 0) << printed;  // only the DSP's trace
        // find returns npos on a last line without a newline, and npos + 1 wraps to 0, which ends
        // the loop.
        pos = printed.find('\n', pos) + 1;
        if (pos == 0)
            break;
    }
    ceapp_close_codec(nullptr, nullptr);  // nothing to do
}

}  // namespace
