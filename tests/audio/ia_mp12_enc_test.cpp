// The Layer II encoder module on the simulated DSP: create parameters by the
// configured bit rate, frames that a Layer II decoder plays, the arguments of
// the process call, the DSP lock, failures with their clean-up and trace lines.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "audio/audio_enc_interface.h"
#include "audio/ia_mp12_enc.h"
#include "core/shared_state.h"
#include "core/system_cfg.h"
#include "platform/dmai/dmai.h"
#include "tests/platform/ce_test_util.h"
#include "tests/platform/dsp_lock_watch.h"

// ---- Fault injection and call log around the codec framework ---------------

namespace {

std::vector<std::string> g_calls;
bool g_failOpen = false, g_failCreate = false, g_failControl = false, g_failProcess = false;
bool g_zeroProcess = false;
std::vector<int32_t> g_createWords;  // the create record as the DSP received it
AUDENC1_InArgs g_inArgs{};
int32_t g_inBufSize = 0, g_outBufSize = 0, g_numInBufs = 0, g_numOutBufs = 0;
bool g_lockHeld = false;  // the DSP lock at the last process call

}  // namespace

extern "C" {

// With the linker's symbol wrapping, calls to these mangled codec-framework names land in the
// __wrap_ functions below, and the __real_ declarations reach the original implementations; extern
// "C" keeps the mangled spellings as literal symbol names.
Engine_Handle __real__Z11Engine_openPKcPK12Engine_AttrsP12Engine_Error(const char *, const Engine_Attrs *,
                                                                       Engine_Error *);
void __real__Z12Engine_closeP10Engine_Obj(Engine_Handle);
AUDENC1_Handle __real__Z14AUDENC1_createP10Engine_ObjPKcPK14AUDENC1_Params(Engine_Handle, const char *,
                                                                        const AUDENC1_Params *);
XDAS_Int32 __real__Z15AUDENC1_controlP11AUDENC1_ObjiPK21AUDENC1_DynamicParamsP14AUDENC1_Status(
    AUDENC1_Handle, XDAS_Int32, const AUDENC1_DynamicParams *, AUDENC1_Status *);
XDAS_Int32 __real__Z15AUDENC1_processP11AUDENC1_ObjPK12XDM1_BufDescPS1_PK14AUDENC1_InArgsP15AUDENC1_OutArgs(
    AUDENC1_Handle, const XDM1_BufDesc *, XDM1_BufDesc *, const AUDENC1_InArgs *, AUDENC1_OutArgs *);
void __real__Z14AUDENC1_deleteP11AUDENC1_Obj(AUDENC1_Handle);

// The engine name is logged before the fault check, so a refused open still shows up in the call
// sequence the create-failure test compares.
Engine_Handle __wrap__Z11Engine_openPKcPK12Engine_AttrsP12Engine_Error(const char *name, const Engine_Attrs *a,
                                                                       Engine_Error *ec)
{
    g_calls.push_back(std::string("Engine_open ") + name);
    if (g_failOpen)
        return nullptr;
    return __real__Z11Engine_openPKcPK12Engine_AttrsP12Engine_Error(name, a, ec);
}

void __wrap__Z12Engine_closeP10Engine_Obj(Engine_Handle e)
{
    g_calls.push_back("Engine_close");
    __real__Z12Engine_closeP10Engine_Obj(e);
}

AUDENC1_Handle __wrap__Z14AUDENC1_createP10Engine_ObjPKcPK14AUDENC1_Params(Engine_Handle e, const char *name,
                                                                         const AUDENC1_Params *p)
{
    g_calls.push_back(std::string("AUDENC1_create ") + name);
    // The params record is copied as 32-bit words, size/4 of them, so a 64-byte record yields the
    // 16 words checked in CreateParametersByConfiguredBitRate; the copy is taken before the fault
    // check so it exists even when create is refused.
    const auto *w = reinterpret_cast<const int32_t *>(p);
    g_createWords.assign(w, w + p->size / 4);
    if (g_failCreate)
        return nullptr;
    return __real__Z14AUDENC1_createP10Engine_ObjPKcPK14AUDENC1_Params(e, name, p);
}

XDAS_Int32 __wrap__Z15AUDENC1_controlP11AUDENC1_ObjiPK21AUDENC1_DynamicParamsP14AUDENC1_Status(
    AUDENC1_Handle h, XDAS_Int32 id, const AUDENC1_DynamicParams *d, AUDENC1_Status *s)
{
    // Both record pointers are dereferenced for their sizes, so the encoder must always pass real
    // dynamic-params and status records; the log entry reads command, dynamic-params size, status
    // size.
    g_calls.push_back("AUDENC1_control " + std::to_string(id) + " " + std::to_string(d->size) + " " +
                      std::to_string(s->size));
    if (g_failControl)
        return AUDENC1_EFAIL;
    return __real__Z15AUDENC1_controlP11AUDENC1_ObjiPK21AUDENC1_DynamicParamsP14AUDENC1_Status(h, id, d, s);
}

XDAS_Int32 __wrap__Z15AUDENC1_processP11AUDENC1_ObjPK12XDM1_BufDescPS1_PK14AUDENC1_InArgsP15AUDENC1_OutArgs(
    AUDENC1_Handle h, const XDM1_BufDesc *in, XDM1_BufDesc *out, const AUDENC1_InArgs *inArgs,
    AUDENC1_OutArgs *outArgs)
{
    // The arguments and descriptor sizes are captured before any fault branch, so every process
    // call records them, including refused ones; only the first descriptor of each side is
    // recorded.
    g_inArgs = *inArgs;
    g_numInBufs = in->numBufs;
    g_numOutBufs = out->numBufs;
    g_inBufSize = in->descs[0].bufSize;
    g_outBufSize = out->descs[0].bufSize;
    // Sampled inside the call, so it shows whether the caller held the DSP lock while the codec
    // ran, not afterwards.
    g_lockHeld = dsp_lock_watch::locked;
    XDAS_Int32 ret;
    if (g_failProcess) {
        // The failure path leaves bytesGenerated untouched, and its extended error 0x4000 is what
        // the error trace in ProcessResults prints.
        outArgs->extendedError = 0x4000;
        ret = AUDENC1_EFAIL;
    } else if (g_zeroProcess) {
        outArgs->bytesGenerated = 0;
        ret = AUDENC1_EOK;
    } else {
        ret = __real__Z15AUDENC1_processP11AUDENC1_ObjPK12XDM1_BufDescPS1_PK14AUDENC1_InArgsP15AUDENC1_OutArgs(
            h, in, out, inArgs, outArgs);
    }
    return ret;
}

void __wrap__Z14AUDENC1_deleteP11AUDENC1_Obj(AUDENC1_Handle h)
{
    g_calls.push_back("AUDENC1_delete");
    __real__Z14AUDENC1_deleteP11AUDENC1_Obj(h);
}

}  // extern "C"

namespace {

class Mp12Enc : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Silences FFmpeg's decoder below errors and clears the trace mask, so stdout carries no
        // trace lines unless a test enables a class; the saved mask is restored in TearDown.
        av_log_set_level(AV_LOG_ERROR);
        CERuntime_init();
        dsp_lock_init();
        savedFlags_ = dmai_trace_mask.flags;
        dmai_trace_mask.flags = 0;
        // Default configuration; per the first test's cases, 5000000 selects the 192000 bit rate.
        i4_bit_rate = 5000000;
        g_calls.clear();
        g_failOpen = g_failCreate = g_failControl = g_failProcess = g_zeroProcess = false;
        keep_faults_visible();
    }
    void TearDown() override
    {
        // Also runs when create() was never called, leaving hAe_ null, which ia_mp12_enc_delete
        // accepts as DeleteOrderAndNullHandle shows.
        ia_mp12_enc_delete(hAe_);
        Buffer_delete(in_);
        Buffer_delete(out_);
        dmai_trace_mask.flags = savedFlags_;
    }

    void create()
    {
        // Both buffers are sized from what the encoder reports; because the ASSERTs sit in a void
        // helper, a fatal failure returns only from create(), not from the calling test.
        hAe_ = ia_mp12_enc_create();
        ASSERT_NE(hAe_, nullptr);
        in_ = Buffer_create(audio_enc_getInBufSize(hAe_), &Buffer_Attrs_DEFAULT);
        out_ = Buffer_create(audio_enc_getOutBufSize(hAe_), &Buffer_Attrs_DEFAULT);
        ASSERT_NE(in_, nullptr);
        ASSERT_NE(out_, nullptr);
    }

    // 1152 stereo sample frames of a 1 kHz tone (left) and 500 Hz (right) from frame `from`.
    void fill_tone(uint64_t from)
    {
        // Writes interleaved 16-bit little-endian samples, left then right, 4 bytes per frame, so
        // 1152 frames fill exactly 4608 bytes, the reported input size.
        auto *p = reinterpret_cast<uint8_t *>(Buffer_getUserPtr(in_));
        for (int f = 0; f < 1152; ++f) {
            // Time comes from the absolute frame index, so consecutive calls continue the tone
            // without a phase jump; from=1152, f=0 gives t=0.024 s.
            const double t = double(from + f) / 48000.0;
            const auto l = int16_t(std::lround(8000 * std::sin(2 * M_PI * 1000 * t)));
            const auto r = int16_t(std::lround(8000 * std::sin(2 * M_PI * 500 * t)));
            // The uint16_t cast keeps the two's-complement bits of negative samples before the
            // high byte is taken.
            p[4 * f] = uint8_t(l);
            p[4 * f + 1] = uint8_t(uint16_t(l) >> 8);
            p[4 * f + 2] = uint8_t(r);
            p[4 * f + 3] = uint8_t(uint16_t(r) >> 8);
        }
        Buffer_setNumBytesUsed(in_, 4608);
    }

    audio_enc_Handle hAe_ = nullptr;
    Buffer_Handle in_ = nullptr;
    Buffer_Handle out_ = nullptr;
    uint8_t savedFlags_ = 0;
};

TEST_F(Mp12Enc, CreateParametersByConfiguredBitRate)
{
    // Values up to 1000000 select 64000 and larger ones 192000; INT32_MIN and -1 also select
    // 192000, matching an unsigned comparison of the configured value.
    struct Case {
        int32_t configured;
        int32_t bitRate;
    } cases[] = {
        {0, 64000},          {1000000, 64000},   {1000001, 192000},
        {5000000, 192000},   {INT32_MIN, 192000} /* 2147483648 unsigned */, {-1, 192000},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ia_mp12_enc_params(c.configured).audencParams.bitRate, c.bitRate) << c.configured;

    i4_bit_rate = 1000000;
    create();
    // The whole create record must match word for word, its leading word being the record size in
    // bytes.
    const std::vector<int32_t> words = {64, 48000, 64000, 1, 2, 0, 1, 16, 192000, 0, 1, 0, 0, 2, 0, 0};
    EXPECT_EQ(g_createWords, words);
    // The control call after create is the one whose failure trace, in
    // CreateFailuresReleaseWhatWasObtained, names XDM_GETBUFINFO.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"Engine_open encode1080p", "AUDENC1_create mp12_enc",
                                                 "AUDENC1_control 5 28 180"}));
    EXPECT_EQ(hAe_->bytesPerSample, 2);
    EXPECT_EQ(hAe_->numChannels, 2);
    // 1152 frames × 2 channels × 2 bytes = 4608; the output must hold at least the 576-byte frames
    // the 192000 rate produces.
    EXPECT_EQ(audio_enc_getInBufSize(hAe_), 4608);
    EXPECT_GE(audio_enc_getOutBufSize(hAe_), 576);
    EXPECT_EQ(audio_enc_getVisaHandle(hAe_), hAe_->hEncode);
}

// Every frame is a Layer II frame at 48 kHz with CRC of the chosen rate, and
// FFmpeg's decoder plays the stream back as 1152 stereo frames each.
TEST_F(Mp12Enc, FramesALayerIIDecoderPlays)
{
    struct Case {
        int32_t configured;
        uint8_t header2;  // bit-rate index and 48 kHz
        int frameBytes;
    } cases[] = {{5000000, 0xA4, 576}, {1000000, 0x44, 192}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.configured);
        // A fresh encoder for each case; the pointers are nulled because TearDown does not reset
        // them, and the fixture's own TearDown later deletes the last case's objects once.
        TearDown();
        hAe_ = nullptr;
        in_ = out_ = nullptr;
        SetUp();
        // Set after SetUp, which would otherwise reset it to 5000000.
        i4_bit_rate = c.configured;
        create();

        const AVCodec *dec = avcodec_find_decoder(AV_CODEC_ID_MP2);
        ASSERT_NE(dec, nullptr);
        AVCodecContext *ctx = avcodec_alloc_context3(dec);
        ASSERT_EQ(avcodec_open2(ctx, dec, nullptr), 0);
        AVPacket *pkt = av_packet_alloc();
        AVFrame *frm = av_frame_alloc();
        int decoded = 0;
        for (int i = 0; i < 8; ++i) {
            // Eight consecutive frames of one continuous tone, starting at frames 0, 1152, 2304
            // and so on.
            fill_tone(uint64_t(i) * 1152);
            ASSERT_EQ(ia_mp12_enc_process(hAe_, in_, out_), 0);
            EXPECT_TRUE(g_lockHeld) << "process runs under the DSP lock";
            EXPECT_FALSE(dsp_lock_watch::locked) << "and gives it back";
            const int n = Buffer_getNumBytesUsed(out_);
            ASSERT_EQ(n, c.frameBytes);
            const auto *b = reinterpret_cast<const uint8_t *>(Buffer_getUserPtr(out_));
            EXPECT_EQ(b[0], 0xFF);
            EXPECT_EQ(b[1], 0xFC) << "MPEG-1 Layer II with CRC";
            // The mask drops the two low bits of the third header byte, which hold padding and
            // private flags, leaving the rate and sample-rate fields.
            EXPECT_EQ(b[2] & 0xFC, c.header2);
            ASSERT_EQ(av_new_packet(pkt, n), 0);
            std::memcpy(pkt->data, b, size_t(n));
            ASSERT_EQ(avcodec_send_packet(ctx, pkt), 0);
            av_packet_unref(pkt);
            // The decoder may hold output back, so every frame it has ready is drained after each
            // packet; only the total across all eight packets must reach 8.
            while (avcodec_receive_frame(ctx, frm) == 0) {
                EXPECT_EQ(frm->nb_samples, 1152);
                EXPECT_EQ(frm->sample_rate, 48000);
                EXPECT_EQ(frm->ch_layout.nb_channels, 2);
                ++decoded;
            }
        }
        EXPECT_EQ(decoded, 8);
        av_frame_free(&frm);
        av_packet_free(&pkt);
        avcodec_free_context(&ctx);
    }
}

TEST_F(Mp12Enc, ProcessArgumentsFromTheBuffers)
{
    create();
    struct Case {
        int32_t used;
        int32_t samples;
    } cases[] = {{4608, 1152}, {4606, 1151}, {4, 1}, {2, 0}};
    for (const Case &c : cases) {
        fill_tone(0);
        // Overrides the 4608 bytes that fill_tone sets.
        Buffer_setNumBytesUsed(in_, c.used);
        ASSERT_EQ(ia_mp12_enc_process(hAe_, in_, out_), 0);
        EXPECT_EQ(g_inArgs.size, 20);
        EXPECT_EQ(g_inArgs.numInSamples, c.samples) << c.used;
        EXPECT_EQ(g_inArgs.ancData.buf.value(), 0u);
        EXPECT_EQ(g_inArgs.ancData.bufSize, 0);
        EXPECT_EQ(g_numInBufs, 1);
        EXPECT_EQ(g_numOutBufs, 1);
        EXPECT_EQ(g_inBufSize, Buffer_getSize(in_)) << "the whole buffer, not the bytes used";
        EXPECT_EQ(g_outBufSize, Buffer_getSize(out_));
    }
}

TEST_F(Mp12Enc, ProcessResults)
{
    create();
    fill_tone(0);

    g_zeroProcess = true;
    // The stale 99 must be replaced by the zero the codec reports.
    Buffer_setNumBytesUsed(out_, 99);
    EXPECT_EQ(ia_mp12_enc_process(hAe_, in_, out_), 0);
    EXPECT_EQ(Buffer_getNumBytesUsed(out_), 0) << "nothing generated is no error";

    g_zeroProcess = false;
    g_failProcess = true;
    // A failed process returns -1 and leaves the output byte count alone, so the 77 must survive.
    Buffer_setNumBytesUsed(out_, 77);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ia_mp12_enc_process(hAe_, in_, out_), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "no trace line with the mask clear";
    EXPECT_EQ(Buffer_getNumBytesUsed(out_), 77) << "left as it was";

    dmai_trace_mask.flags = TRACE_ERROR;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ia_mp12_enc_process(hAe_, in_, out_), -1);
    // The trace line carries both the return code and the wrapper's extended error in hex.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[ia_mp12_enc] AUDENC1_process() failed with error (-1 ext: 0x4000)\n");
}

TEST_F(Mp12Enc, CreateFailuresReleaseWhatWasObtained)
{
    struct Case {
        bool *fault;
        // The refused create reports on stderr without the trace prefix, while the other two go
        // through the error trace on stdout.
        std::string out;  // trace lines, error class enabled
        std::string err;
        std::vector<std::string> calls;
    } cases[] = {
        {&g_failOpen, "[ia_mp12_enc] Failed to open audio encode algorithm: encode1080p\n", "",
         {"Engine_open encode1080p"}},
        {&g_failCreate, "", "Error: Failed to open audio encode algorithm: mp12_enc\n",
         {"Engine_open encode1080p", "AUDENC1_create mp12_enc", "Engine_close"}},
        {&g_failControl, "[ia_mp12_enc] XDM_GETBUFINFO failed, status=-1\n", "",
         {"Engine_open encode1080p", "AUDENC1_create mp12_enc", "AUDENC1_control 5 28 180", "AUDENC1_delete",
          "Engine_close"}},
    };
    // Enables the error trace class so the expected stdout lines appear.
    dmai_trace_mask.flags = TRACE_ERROR;
    for (const Case &c : cases) {
        g_calls.clear();
        *c.fault = true;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(ia_mp12_enc_create(), nullptr);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(g_calls, c.calls);
        *c.fault = false;
    }
}

TEST_F(Mp12Enc, DeleteOrderAndNullHandle)
{
    // A null handle returns 0 without touching the framework.
    EXPECT_EQ(ia_mp12_enc_delete(nullptr), 0);
    EXPECT_TRUE(g_calls.empty());
    create();
    // Clears the create calls so only the delete sequence, codec first and then engine, is
    // compared.
    g_calls.clear();
    EXPECT_EQ(ia_mp12_enc_delete(hAe_), 0);
    // Nulled so TearDown does not delete the handle a second time.
    hAe_ = nullptr;
    EXPECT_EQ(g_calls, (std::vector<std::string>{"AUDENC1_delete", "Engine_close"}));
}

TEST_F(Mp12Enc, PreconditionsAreAsserted)
{
    // The threadsafe style re-executes the test program up to the death statement in a child,
    // instead of forking the current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(audio_enc_getInBufSize(nullptr), "hAe");
    EXPECT_DEATH(audio_enc_getOutBufSize(nullptr), "hAe");
    create();
    keep_faults_visible();  // the engine's link layer took the fault signals
    Buffer_setNumBytesUsed(in_, 0);
    // The regex matches the asserted expression text, with its parentheses escaped.
    EXPECT_DEATH(ia_mp12_enc_process(hAe_, in_, out_), "Buffer_getNumBytesUsed\\(hInBuf\\)");
}

}  // namespace
