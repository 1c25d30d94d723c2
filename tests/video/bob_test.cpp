// The deinterlacer's remote-call message, its stubs and stub table, and the
// client on the simulated DSP: a real field split, the request values per
// standard, and every failure with its message, result and clean-up.
//
// The test binary is linked with --wrap on a few codec framework operations
// (see bob.cmake) so that allocation, engine open, algorithm creation and
// message failures can be injected; unarmed, the wrappers pass every call on.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/shared_state.h"
#include "core/startup.h"
#include "platform/ce/memory.h"
#include "platform/dsp/server.h"
#include "tests/platform/ce_test_util.h"
#include "tests/platform/dsp_lock_watch.h"
#include "video/bob.h"
#include "video/bobCE.h"

// ---- Fault injection --------------------------------------------------------

namespace fake {

int failClientAllocAt = 0;  // 1-based among the client's buffer allocations; 0: none
int clientAllocs = 0;
std::vector<void *> clientBuffers;  // what those allocations returned
std::vector<void *> clientFrees;    // client-size blocks freed
bool failEngineOpen = false;
bool failVisaCreate = false;
bool failAllocMsg = false;
int engineOpens = 0;
std::vector<Engine_Handle> enginesOpened;
std::vector<Engine_Handle> enginesClosed;
const void *visaParams = nullptr;
int32_t visaParamWords[2] = {};  // the record's first two words, copied at the call
int visaMsgSize = 0;
std::string visaIface;

void reset()
{
    failClientAllocAt = clientAllocs = 0;
    clientBuffers.clear();
    clientFrees.clear();
    failEngineOpen = failVisaCreate = failAllocMsg = false;
    engineOpens = 0;
    enginesOpened.clear();
    enginesClosed.clear();
    visaParams = nullptr;
    visaParamWords[0] = visaParamWords[1] = 0;
    visaMsgSize = 0;
    visaIface.clear();
}

}  // namespace fake

namespace {
bool g_lockAtProcess = false;  // the DSP lock at the last remote split call
}  // namespace

extern "C" {
XDAS_Int32 __real__Z11BOB_processP8VISA_ObjPaS1_S1_PK10BOB_InArgsP11BOB_OutArgs(BOB_Handle, XDAS_Int8 *, XDAS_Int8 *,
                                                                               XDAS_Int8 *, const BOB_InArgs *,
                                                                               BOB_OutArgs *);
XDAS_Int32 __wrap__Z11BOB_processP8VISA_ObjPaS1_S1_PK10BOB_InArgsP11BOB_OutArgs(BOB_Handle h, XDAS_Int8 *in,
                                                                               XDAS_Int8 *out1, XDAS_Int8 *out2,
                                                                               const BOB_InArgs *inArgs,
                                                                               BOB_OutArgs *outArgs)
{
    g_lockAtProcess = dsp_lock_watch::locked;
    return __real__Z11BOB_processP8VISA_ObjPaS1_S1_PK10BOB_InArgsP11BOB_OutArgs(h, in, out1, out2, inArgs, outArgs);
}

void *__real__Z18Memory_contigAllocji(unsigned size, int align);
bool __real__Z17Memory_contigFreePvj(void *addr, unsigned size);
Engine_Handle __real__Z11Engine_openPKcPK12Engine_AttrsP12Engine_Error(const char *, const Engine_Attrs *,
                                                                      Engine_Error *);
void __real__Z12Engine_closeP10Engine_Obj(Engine_Handle);
VISA_Handle __real__Z11VISA_createP10Engine_ObjPKcPKviS2_(Engine_Handle, const char *, const void *, int,
                                                          const char *);
VISA_Msg __real__Z13VISA_allocMsgP8VISA_Obj(VISA_Handle);

void *__wrap__Z18Memory_contigAllocji(unsigned size, int align)
{
    if (size != static_cast<unsigned>(BOBCE_BUF_SIZE))
        return __real__Z18Memory_contigAllocji(size, align);
    void *p = ++fake::clientAllocs == fake::failClientAllocAt ? nullptr : __real__Z18Memory_contigAllocji(size, align);
    fake::clientBuffers.push_back(p);
    return p;
}

bool __wrap__Z17Memory_contigFreePvj(void *addr, unsigned size)
{
    if (size == static_cast<unsigned>(BOBCE_BUF_SIZE))
        fake::clientFrees.push_back(addr);
    return __real__Z17Memory_contigFreePvj(addr, size);
}

Engine_Handle __wrap__Z11Engine_openPKcPK12Engine_AttrsP12Engine_Error(const char *name, const Engine_Attrs *attrs,
                                                                      Engine_Error *ec)
{
    ++fake::engineOpens;
    if (fake::failEngineOpen) {
        if (ec)
            *ec = Engine_EDSPLOAD;
        return nullptr;
    }
    Engine_Handle e = __real__Z11Engine_openPKcPK12Engine_AttrsP12Engine_Error(name, attrs, ec);
    fake::enginesOpened.push_back(e);
    return e;
}

void __wrap__Z12Engine_closeP10Engine_Obj(Engine_Handle e)
{
    fake::enginesClosed.push_back(e);
    __real__Z12Engine_closeP10Engine_Obj(e);
}

VISA_Handle __wrap__Z11VISA_createP10Engine_ObjPKcPKviS2_(Engine_Handle e, const char *name, const void *params,
                                                          int msgSize, const char *iface)
{
    fake::visaParams = params;
    if (params != nullptr)
        std::memcpy(fake::visaParamWords, params, sizeof fake::visaParamWords);
    fake::visaMsgSize = msgSize;
    fake::visaIface = iface ? iface : "";
    if (fake::failVisaCreate)
        return nullptr;
    return __real__Z11VISA_createP10Engine_ObjPKcPKviS2_(e, name, params, msgSize, iface);
}

VISA_Msg __wrap__Z13VISA_allocMsgP8VISA_Obj(VISA_Handle h)
{
    return fake::failAllocMsg ? nullptr : __real__Z13VISA_allocMsgP8VISA_Obj(h);
}
}

namespace {

// ---- The message --------------------------------------------------------------

// A message as the framework hands it out, but every byte 0xEE, so that bytes
// a request must not touch stay visible.
std::vector<uint8_t> filled_msg()
{
    return std::vector<uint8_t>(BOB_MSGSIZE, 0xEE);
}

TEST(BobMessage, ProcessRequestBytes)
{
    std::vector<uint8_t> msg = filled_msg();
    const BOB_InArgs args = {524880, 524880, 0, 720, 576, 1};
    bob_put_process_msg(msg.data(), 0x10002000, 0x10181000, 0x8000F004, args);
    const std::vector<uint8_t> expected = {
        // 0-39: the framework's header, untouched
        0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
        0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
        0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
        0x00, 0x00, 0x00, 0x00,  // 40: command 0 (process)
        0xEE, 0xEE, 0xEE, 0xEE,  // 44: status, the DSP side's
        0x00, 0x20, 0x00, 0x10,  // 48: inBuf physical address
        0x00, 0x10, 0x18, 0x10,  // 52: outBuf1
        0x04, 0xF0, 0x00, 0x80,  // 56: outBuf2
        0x50, 0x02, 0x08, 0x00,  // 60: inBufSize 524880
        0x50, 0x02, 0x08, 0x00,  // 64: outBufSize 524880
        0x00, 0x00, 0x00, 0x00,  // 68: reserved
        0xD0, 0x02, 0x00, 0x00,  // 72: hSize 720
        0x40, 0x02, 0x00, 0x00,  // 76: vSize 576
        0x01, 0x00, 0x00, 0x00,  // 80: topFldFirst
        0xEE, 0xEE, 0xEE, 0xEE,  // 84: reply outBufValidBytes
    };
    EXPECT_EQ(msg, expected);
}

TEST(BobMessage, ControlRequestAndReplyBytes)
{
    std::vector<uint8_t> msg = filled_msg();
    bob_put_control_msg(msg.data(), 0x01020304, -2);
    const std::vector<uint8_t> expected = {
        0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
        0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
        0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
        0x01, 0x00, 0x00, 0x00,  // 40: command 1 (control)
        0xEE, 0xEE, 0xEE, 0xEE,  // 44: status
        0x04, 0x03, 0x02, 0x01,  // 48: command id
        0xFE, 0xFF, 0xFF, 0xFF,  // 52: first word of the parameter record
        0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
        0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,  // 56-87
    };
    EXPECT_EQ(msg, expected);

    std::vector<uint8_t> reply(BOB_MSGSIZE, 0);
    reply[84] = 0x00;
    reply[85] = 0x46;
    reply[86] = 0x05;
    reply[87] = 0x00;
    EXPECT_EQ(bob_get_valid_bytes(reply.data()), 345600);
    reply[87] = 0xFF;
    EXPECT_EQ(bob_get_valid_bytes(reply.data()), static_cast<int32_t>(0xFF054600));
}

// ---- Fixture on the simulated DSP ----------------------------------------------

constexpr unsigned kCaptureBytes = 864000;
constexpr int kChroma = 432000;
constexpr int kPitch = 720;

uint8_t luma_at(int line, int x) { return static_cast<uint8_t>(line * 7 + x * 3); }
uint8_t chroma_at(int line, int x) { return static_cast<uint8_t>(200 - line * 5 + x); }

class BobTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CERuntime_init();
        dsp_lock_init();
        video_std = 5;
        global_debug = 0;
        engine_ = Engine_open("encode1080p", nullptr, nullptr);
        ASSERT_NE(engine_, nullptr);
        keep_faults_visible();
        drain_dsp_trace();
        for (int8_t *&b : bufs_) {
            b = static_cast<int8_t *>(Memory_contigAlloc(kCaptureBytes, -1));
            ASSERT_NE(b, nullptr);
        }
        fake::reset();
    }
    void TearDown() override
    {
        bobCE_Delete();
        for (int8_t *b : bufs_)
            Memory_contigFree(b, kCaptureBytes);
        Engine_close(engine_);
        global_debug = 0;
        video_std = 5;
        fake::reset();
    }

    void drain_dsp_trace()
    {
        FILE *sink = fopen("/dev/null", "w");
        Engine_fwriteTrace(engine_, nullptr, sink);
        fclose(sink);
    }

    // Initialises the client with its output discarded.
    void initialize()
    {
        testing::internal::CaptureStdout();
        int32_t ret = bobCE_Initialize();
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(ret, 0);
    }

    // An interlaced picture whose every line says which it is.
    void draw_picture()
    {
        auto *in = reinterpret_cast<uint8_t *>(bufs_[0]);
        for (int line = 0; line < 600; ++line)
            for (int x = 0; x < kPitch; ++x) {
                in[line * kPitch + x] = luma_at(line, x);
                in[kChroma + line * kPitch + x] = chroma_at(line, x);
            }
        std::memset(bufs_[1], 0xAA, kCaptureBytes);
        std::memset(bufs_[2], 0xAA, kCaptureBytes);
    }

    int32_t process(std::string *out = nullptr)
    {
        testing::internal::CaptureStdout();
        int32_t ret = bobCE_Process(bufs_[0], bufs_[1], bufs_[2]);
        std::string text = testing::internal::GetCapturedStdout();
        if (out)
            *out = text;
        return ret;
    }

    Engine_Handle engine_ = nullptr;
    int8_t *bufs_[3] = {};  // picture, field 0, field 1: capture-size buffers
};

// ---- Stubs and stub table --------------------------------------------------------

TEST_F(BobTest, StubTableAndExtensionCalls)
{
    EXPECT_EQ(BOB_STUBS.ialg.implementationId, &BOB_STUBS);
    for (auto *slot : BOB_STUBS.ialg.instanceFxns)
        EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(BOB_STUBS.process, &BOB_processStub);
    EXPECT_EQ(BOB_STUBS.control, &BOB_controlStub);
    EXPECT_EQ(BOB_PARAMS.size, 8);
    EXPECT_EQ(BOB_PARAMS.mode, 1);

    // Without parameters the extension sends BOB_PARAMS, with 88-byte messages.
    BOB_Handle h = BOB_create(engine_, "bob", nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(fake::visaParams, &BOB_PARAMS);
    EXPECT_EQ(fake::visaMsgSize, 88);
    EXPECT_EQ(fake::visaIface, "ti.sdo.extensions.bob.IBOB");
    EXPECT_EQ(VISA_getAlgFxns(h), &BOB_STUBS.ialg);

    // Control calls reach the DSP side: it knows id 0 and refuses others.
    const BOB_DynParams dyn = {sizeof(BOB_DynParams)};
    EXPECT_EQ(BOB_control(h, BOB_GETSTATUS, &dyn), 0);
    EXPECT_EQ(BOB_control(h, 9, &dyn), -5);

    // A process call through the extension: a real split of the capture buffers.
    draw_picture();
    const BOB_InArgs args = {524880, 524880, 0, 720, 480, 1};
    BOB_OutArgs outArgs = {-7};
    EXPECT_EQ(BOB_process(h, bufs_[0], bufs_[1], bufs_[2], &args, &outArgs), 0);
    EXPECT_EQ(outArgs.outBufValidBytes, 2 * 720 * 480);
    EXPECT_EQ(static_cast<uint8_t>(bufs_[2][kPitch]), luma_at(1, 0));

    // Every message went back to the pool: as many calls again still get one.
    for (int i = 0; i < VISA_MSGPOOLSIZE + 1; ++i)
        EXPECT_EQ(BOB_control(h, BOB_GETSTATUS, &dyn), 0);

    // A stub without a message free: -2, nothing sent.
    fake::failAllocMsg = true;
    EXPECT_EQ(BOB_control(h, BOB_GETSTATUS, &dyn), -2);
    EXPECT_EQ(BOB_process(h, bufs_[0], bufs_[1], bufs_[2], &args, &outArgs), -2);
    fake::failAllocMsg = false;

    EXPECT_EQ(BOB_process(nullptr, bufs_[0], bufs_[1], bufs_[2], &args, &outArgs), -1);
    EXPECT_EQ(BOB_control(nullptr, BOB_GETSTATUS, &dyn), -1);
    BOB_delete(h);
}

// ---- The client --------------------------------------------------------------------

TEST_F(BobTest, InitializeOpensItsOwnEngineAndTheAlgorithm)
{
    testing::internal::CaptureStdout();
    ASSERT_EQ(bobCE_Initialize(), 0);
    std::string text = testing::internal::GetCapturedStdout();
    // The DSP server's trace, copied out with its prefix, then the client's line.
    EXPECT_EQ(text, "[DSP] bob: created\n\n\nApp-> (bob) Algorithm is opened !\n");
    ASSERT_EQ(fake::enginesOpened.size(), 1u);
    EXPECT_NE(fake::enginesOpened[0], engine_);
    ASSERT_NE(fake::visaParams, nullptr);
    EXPECT_EQ(fake::visaParamWords[0], 8);
    EXPECT_EQ(fake::visaParamWords[1], 1);

    // The client's own buffers: three, contiguous over the request size.
    int8_t *own[] = {bobCE_GetInBuf(), bobCE_GetOutBuf1(), bobCE_GetOutBuf2()};
    for (int8_t *b : own)
        EXPECT_NE(Memory_getBufferPhysicalAddress(b, BOBCE_BUF_SIZE, nullptr), 0u);
    EXPECT_EQ(std::vector<void *>(own, own + 3), fake::clientBuffers);

    EXPECT_EQ(bobCE_Delete(), 0);
    EXPECT_EQ(fake::clientFrees, fake::clientBuffers);
    EXPECT_EQ(fake::enginesClosed, fake::enginesOpened);
}

TEST_F(BobTest, SplitsAPictureIntoItsTwoFields)
{
    initialize();
    struct Case {
        int videoStd;
        int lines;  // vSize of the request
    };
    const Case cases[] = {{5, 480}, {6, 576}, {9, 480}, {13, 480}};
    for (const Case &c : cases) {
        video_std = c.videoStd;
        draw_picture();
        std::string text;
        ASSERT_EQ(process(&text), 0) << "standard " << c.videoStd;
        EXPECT_EQ(text, "");
        for (int field = 0; field < 2; ++field) {
            const auto *out = reinterpret_cast<const uint8_t *>(bufs_[1 + field]);
            int wrong = 0;
            for (int line = 0; line < 600; ++line) {
                // Top field first: field 0 holds the even lines, field 1 the
                // odd ones, each line twice; below vSize nothing is written.
                const int source = (line & ~1) + field;
                for (int x = 0; x < kPitch; ++x) {
                    const uint8_t y = out[line * kPitch + x], cbcr = out[kChroma + line * kPitch + x];
                    if (line < c.lines)
                        wrong += y != luma_at(source, x) || cbcr != chroma_at(source, x);
                    else
                        wrong += y != 0xAA || cbcr != 0xAA;
                }
            }
            EXPECT_EQ(wrong, 0) << "standard " << c.videoStd << " field " << field;
        }
    }
}

TEST_F(BobTest, HoldsTheDspLockAroundTheSplit)
{
    initialize();
    draw_picture();
    g_lockAtProcess = false;
    EXPECT_EQ(bobCE_Process(bufs_[0], bufs_[1], bufs_[2]), 0);
    EXPECT_TRUE(g_lockAtProcess) << "the split ran without the DSP lock";
    EXPECT_FALSE(dsp_lock_watch::locked) << "and the lock is free again afterwards";
}

TEST_F(BobTest, RequestLineEverySixtiethCallAtDebugLevelOne)
{
    initialize();
    draw_picture();
    const std::string line =
        "bobCE_Process! bobInArgs.inBufSize=524880, outBufSize=524880, hSize=720d vSize=480, topFldFirst=1\n";
    for (int level : {2, 60, 0}) {
        global_debug = level;
        for (int i = 0; i < 61; ++i) {
            std::string text;
            ASSERT_EQ(process(&text), 0);
            ASSERT_EQ(text, "") << "level " << level;
        }
    }
    // The counter kept counting at the other levels; the line comes every 60 calls.
    global_debug = 1;
    std::vector<int> printedAt;
    for (int i = 0; i < 120; ++i) {
        std::string text;
        ASSERT_EQ(process(&text), 0);
        if (!text.empty()) {
            EXPECT_EQ(text, line);
            printedAt.push_back(i);
        }
    }
    ASSERT_EQ(printedAt.size(), 2u);
    EXPECT_EQ(printedAt[1] - printedAt[0], 60);
}

// The very first call of the process prints the line (run in a fresh process).
TEST_F(BobTest, FirstCallOfTheProcessPrintsTheRequestLine)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            initialize();
            draw_picture();
            global_debug = 1;
            std::string text;
            const bool ok = process(&text) == 0 && text.rfind("bobCE_Process! ", 0) == 0;
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(BobTest, BuffersNotContiguousGiveMinusTwoWithoutADspCall)
{
    initialize();
    draw_picture();
    // Contiguous, but shorter than the 524880 bytes the request names.
    auto *shortBuf = static_cast<int8_t *>(Memory_contigAlloc(4096, -1));
    std::vector<int8_t> heap(kCaptureBytes, 0x55);
    struct Case {
        const char *name;
        int8_t *in, *out1, *out2;
        const char *expected;
    };
    const Case cases[] = {
        {"input on the heap", heap.data(), bufs_[1], bufs_[2],
         "ERROR: Memory_getBufferPhysicalAddress inBufSize=524880\n"
         "bobCE_Process status=-2, bobOutArgs.outBufValidBytes=0\n"},
        {"input too short", shortBuf, bufs_[1], bufs_[2],
         "ERROR: Memory_getBufferPhysicalAddress inBufSize=524880\n"
         "bobCE_Process status=-2, bobOutArgs.outBufValidBytes=0\n"},
        {"first field on the heap", bufs_[0], heap.data(), bufs_[2],
         "ERROR: Memory_getBufferPhysicalAddress outBuf1Size=524880\n"
         "bobCE_Process status=-2, bobOutArgs.outBufValidBytes=0\n"},
        {"second field too short", bufs_[0], bufs_[1], shortBuf,
         "ERROR: Memory_getBufferPhysicalAddress outBuf2Size=524880\n"
         "bobCE_Process status=-2, bobOutArgs.outBufValidBytes=0\n"},
        {"second field on the heap", bufs_[0], bufs_[1], heap.data(),
         "ERROR: Memory_getBufferPhysicalAddress outBuf2Size=524880\n"
         "bobCE_Process status=-2, bobOutArgs.outBufValidBytes=0\n"},
    };
    // Each case more often than the message pool holds: a kept message would
    // leave later calls without one.
    for (int round = 0; round < VISA_MSGPOOLSIZE; ++round)
        for (const Case &c : cases) {
            testing::internal::CaptureStdout();
            EXPECT_EQ(bobCE_Process(c.in, c.out1, c.out2), -2) << c.name;
            EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected) << c.name;
        }
    // Nothing reached the DSP: the field buffers are as they were...
    EXPECT_EQ(static_cast<uint8_t>(bufs_[1][0]), 0xAA);
    EXPECT_EQ(static_cast<uint8_t>(bufs_[2][kChroma]), 0xAA);
    // ...and no message was kept: a split still gets one.
    EXPECT_EQ(process(), 0);
    EXPECT_EQ(static_cast<uint8_t>(bufs_[1][0]), luma_at(0, 0));
    Memory_contigFree(shortBuf, 4096);
}

TEST_F(BobTest, FailedCallsPrintTheirStatus)
{
    initialize();
    draw_picture();
    struct Case {
        const char *name;
        std::function<int32_t()> call;
        int32_t status;
        bool printed;  // the status line; not while a stop is under way
    };
    const Case cases[] = {
        {"no message free",
         [&] {
             fake::failAllocMsg = true;
             int32_t r = bobCE_Process(bufs_[0], bufs_[1], bufs_[2]);
             fake::failAllocMsg = false;
             return r;
         },
         -2, true},
        // The client's own buffers are too small for the capture layout that
        // the DSP side expects: it refuses them with its own status.
        {"refused by the DSP side",
         [&] { return bobCE_Process(bobCE_GetInBuf(), bobCE_GetOutBuf1(), bobCE_GetOutBuf2()); }, -4, true},
        // Gone under the client with no stop under way, as after a crash.
        {"DSP gone",
         [&] {
             simdsp::server_release();
             return bobCE_Process(bufs_[0], bufs_[1], bufs_[2]);
         },
         -1, true},
        // Once a stop is under way (the quit flag is set: a quit, or a failure
        // another thread reported), the failure is its consequence.
        {"DSP gone while a stop is under way",
         [&] {
             gbl_quit_flag = 1;
             int32_t r = bobCE_Process(bufs_[0], bufs_[1], bufs_[2]);
             gbl_quit_flag = 0;
             return r;
         },
         -1, false},
    };
    for (const Case &c : cases) {
        // A successful split first, so that a stale valid-byte count would show.
        if (simdsp::server_running()) {
            ASSERT_EQ(process(), 0) << c.name;
        }
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.call(), c.status) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  c.printed ? "bobCE_Process status=" + std::to_string(c.status) + ", bobOutArgs.outBufValidBytes=0\n"
                            : "")
            << c.name;
    }
}

TEST_F(BobTest, FailedInitializeKeepsWhatItGotForDelete)
{
    struct Case {
        const char *name;
        std::function<void()> arm;
        int32_t result;
        const char *out;
        const char *err;
        size_t buffersFreed;
        bool engineClosed;
    };
    const Case cases[] = {
        {"first buffer", [] { fake::failClientAllocAt = 1; }, -1, "App-> ERROR: Allocate memory failed!\n", "", 2,
         false},
        {"second buffer", [] { fake::failClientAllocAt = 2; }, -1, "App-> ERROR: Allocate memory failed!\n", "", 2,
         false},
        {"third buffer", [] { fake::failClientAllocAt = 3; }, -1, "App-> ERROR: Allocate memory failed!\n", "", 2,
         false},
        {"engine", [] { fake::failEngineOpen = true; }, -2, "", "ERROR: can't open engine encode1080p\n", 3, false},
        {"algorithm", [] { fake::failVisaCreate = true; }, -3, "App-> ERROR: can't open bobHandle bob\n", "", 3,
         true},
    };
    for (const Case &c : cases) {
        fake::reset();
        c.arm();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(bobCE_Initialize(), c.result) << c.name;
        std::string err = testing::internal::GetCapturedStderr();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.substr(out.size() < strlen(c.out) ? 0 : out.size() - strlen(c.out)), c.out) << c.name;
        EXPECT_EQ(err, c.err) << c.name;
        ASSERT_EQ(fake::clientBuffers.size(), 3u) << c.name << ": all three allocations are tried";

        fake::failEngineOpen = fake::failVisaCreate = false;
        EXPECT_EQ(bobCE_Delete(), 0);
        std::vector<void *> obtained;
        for (void *b : fake::clientBuffers)
            if (b != nullptr)
                obtained.push_back(b);
        EXPECT_EQ(fake::clientFrees, obtained) << c.name;
        EXPECT_EQ(fake::clientFrees.size(), c.buffersFreed) << c.name;
        EXPECT_EQ(fake::enginesClosed, c.engineClosed ? fake::enginesOpened : std::vector<Engine_Handle>{})
            << c.name;
        // A second delete releases nothing again.
        fake::clientFrees.clear();
        fake::enginesClosed.clear();
        EXPECT_EQ(bobCE_Delete(), 0);
        EXPECT_TRUE(fake::clientFrees.empty() && fake::enginesClosed.empty()) << c.name;
    }
}

}  // namespace
