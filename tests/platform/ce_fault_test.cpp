// The simulated DSP fails a named call of the codec framework on request
// (board.conf dsp_fail, dsp_fail_from, dsp_fail_count), as the framework
// reports a failure of that call; or its server goes, as after a crash.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/board/settings.h"
#include "platform/ce/audenc1.h"
#include "platform/ce/engine.h"
#include "platform/ce/memory.h"
#include "platform/ce/mp12enc.h"
#include "platform/ce/videnc1.h"
#include "platform/ce/visa.h"
#include "tests/platform/ce_test_util.h"

namespace {

void board_with(const std::string &text)
{
    board::Settings s;
    ASSERT_EQ(board::parse_settings(text, s), "") << text;
    board::power_up(s);
}

// Creation parameters the video encoder takes.
VIDENC1_Params encoder_params()
{
    VIDENC1_Params vp{};
    vp.size = sizeof vp;
    vp.maxWidth = 720;
    vp.maxHeight = 480;
    vp.inputChromaFormat = XDM_YUV_422SP;
    vp.inputContentType = IVIDEO_PROGRESSIVE;
    return vp;
}

TEST(DspFail, NamedCallsFailFromTheirNumberForTheirCount)
{
    CERuntime_init();
    // 'o' an open that succeeds, 'x' one that fails, six opens in a row.
    struct Case {
        const char *conf;
        const char *opens;
    } cases[] = {
        {"", "oooooo"},
        {"dsp_fail = Engine_open", "xxxxxx"},
        {"dsp_fail = Engine_open\ndsp_fail_from = 2", "ooxxxx"},
        {"dsp_fail = Engine_open\ndsp_fail_from = 1\ndsp_fail_count = 2", "oxxooo"},
        {"dsp_fail = Engine_open\ndsp_fail_count = 1", "xooooo"},
        {"dsp_fail = VIDENC1_process", "oooooo"},  // other calls are left alone
    };
    for (const Case &c : cases) {
        board_with(c.conf);
        std::string got;
        std::vector<Engine_Handle> open;
        for (int i = 0; i < 6; i++) {
            Engine_Error ec = Engine_EOK;
            Engine_Handle e = Engine_open("encode1080p", nullptr, &ec);
            got += e != nullptr ? 'o' : 'x';
            if (e != nullptr)
                open.push_back(e);
            else
                EXPECT_EQ(ec, Engine_EDSPLOAD) << c.conf;
        }
        keep_faults_visible();
        for (Engine_Handle e : open)
            Engine_close(e);
        EXPECT_EQ(got, c.opens) << c.conf;
    }
}

TEST(DspFail, FailedCreationsReportTheCodecError)
{
    CERuntime_init();
    for (const char *call : {"VIDENC1_create", "VISA_create"}) {
        SCOPED_TRACE(call);
        board_with(std::string("dsp_fail = ") + call);
        Engine_Handle e = Engine_open("encode1080p", nullptr, nullptr);
        ASSERT_NE(e, nullptr);
        keep_faults_visible();
        VIDENC1_Params vp = encoder_params();
        if (std::string(call) == "VIDENC1_create") {
            EXPECT_EQ(VIDENC1_create(e, "h264enc_1080p", &vp), nullptr);
        } else {
            const int params[2] = {8, 1};
            EXPECT_EQ(VISA_create(e, "bob", params, 88, "ti.sdo.extensions.bob.IBOB"), nullptr);
        }
        EXPECT_EQ(Engine_getLastError(e), Engine_ECODECCREATE);
        Engine_close(e);
    }
}

// dsp_fail = server: the process calls of both encoders are counted together;
// from call dsp_fail_from on, the server is gone and every framework call
// fails as it does with no server. The calls here hand over buffers that
// reach past their contiguous block: a running server refuses them (-1), a
// gone one answers no server (-2).
TEST(DspFail, TheServerGoesFromItsProcessCallOfEitherEncoder)
{
    CERuntime_init();
    board_with("dsp_fail = server\ndsp_fail_from = 3");
    Engine_Handle e = Engine_open("encode1080p", nullptr, nullptr);
    ASSERT_NE(e, nullptr);
    keep_faults_visible();
    VIDENC1_Params vp = encoder_params();
    VIDENC1_Handle video = VIDENC1_create(e, "h264enc_1080p", &vp);
    mp12_enc_params ap{};
    ap.audencParams = {64, 48000, 192000, IAUDIO_2_0, XDM_LE_16, IAUDIO_CBR, IAUDIO_INTERLEAVED, 16, 192000, 0, 0, 0, 0};
    ap.extension[0] = 2;
    AUDENC1_Handle audio = AUDENC1_create(e, "mp12_enc", &ap.audencParams);
    ASSERT_NE(video, nullptr);
    ASSERT_NE(audio, nullptr);

    auto *unreachable = static_cast<XDAS_Int8 *>(Memory_contigAlloc(64, -1));
    ASSERT_NE(unreachable, nullptr);
    const XDAS_Int32 size = 4096;
    auto encode_video = [&] {
        IVIDEO1_BufDescIn in{};
        in.numBufs = 1;
        in.bufDesc[0] = {unreachable, size, 0};
        XDAS_Int8 *outBuf = unreachable;
        XDAS_Int32 outSize = size;
        XDM_BufDesc out = {&outBuf, 1, &outSize};
        VIDENC1_InArgs inArgs{};
        inArgs.size = sizeof inArgs;
        VIDENC1_OutArgs outArgs{};
        outArgs.size = sizeof outArgs;
        return VIDENC1_process(video, &in, &out, &inArgs, &outArgs);
    };
    auto encode_audio = [&] {
        XDM1_BufDesc in{};
        in.numBufs = 1;
        in.descs[0] = {unreachable, size, 0};
        XDM1_BufDesc out = in;
        AUDENC1_InArgs inArgs{};
        inArgs.size = sizeof inArgs;
        AUDENC1_OutArgs outArgs{};
        outArgs.size = sizeof outArgs;
        return AUDENC1_process(audio, &in, &out, &inArgs, &outArgs);
    };
    // Calls 0 to 4, video and audio in turn: the server goes at call 3.
    std::vector<XDAS_Int32> got = {encode_video(), encode_audio(), encode_video(), encode_audio(), encode_video()};
    EXPECT_EQ(got, (std::vector<XDAS_Int32>{XDM_EFAIL, XDM_EFAIL, XDM_EFAIL, XDM_ERUNTIME, XDM_ERUNTIME}));

    // Every other call fails as with no server.
    EXPECT_LT(Engine_getCpuLoad(e), 0);
    EXPECT_EQ(Engine_getLastError(e), Engine_ENOSERVER);
    VIDENC1_Status status{};
    status.size = sizeof status;
    EXPECT_EQ(VIDENC1_control(video, XDM_GETBUFINFO, nullptr, &status), XDM_ERUNTIME);
    EXPECT_EQ(VIDENC1_create(e, "h264enc_1080p", &vp), nullptr);
    EXPECT_EQ(Engine_getLastError(e), Engine_ENOSERVER);
    const int bobParams[2] = {8, 1};
    EXPECT_EQ(VISA_create(e, "bob", bobParams, 88, "ti.sdo.extensions.bob.IBOB"), nullptr);
    EXPECT_EQ(Engine_getLastError(e), Engine_ENOSERVER);

    VIDENC1_delete(video);
    AUDENC1_delete(audio);
    Engine_close(e);
    Memory_contigFree(unreachable, 64);
}

}  // namespace
