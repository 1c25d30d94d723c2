// The simulated DSP fails a named call of the codec framework on request
// (board.conf dsp_fail, dsp_fail_from, dsp_fail_count), as the framework
// reports a failure of that call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/board/settings.h"
#include "platform/ce/engine.h"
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
        VIDENC1_Params vp{};
        vp.size = sizeof vp;
        vp.maxWidth = 720;
        vp.maxHeight = 480;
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

}  // namespace
