// The speech encoder module on the engine "encode1080p", which has no speech
// encoder: creation fails cleanly, with the engine's reason in the trace line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/ce/engine.h"
#include "platform/dmai/Senc1.h"
#include "platform/dmai/dmai_trace.h"

namespace {

class DmaiSenc1 : public testing::Test {
protected:
    void SetUp() override
    {
        // The codec runtime must be set up before Engine_open.
        CERuntime_init();
        setenv("DMAI_DEBUG", "1", 1);
        // Level 1 makes the [Senc1] error lines appear, and the tests compare them in full.
        Dmai_init();
        engine_ = Engine_open("encode1080p", nullptr, nullptr);
        ASSERT_NE(engine_, nullptr);
    }
    void TearDown() override
    {
        Engine_close(engine_);
        unsetenv("DMAI_DEBUG");
    }
    Engine_Handle engine_ = nullptr;
};

TEST_F(DmaiSenc1, CreateFailsOnAnEngineWithoutSpeechEncoder)
{
    // "g711enc" is not in the engine; "mp12_enc" is, but as an audio encoder.
    for (const char *name : {"g711enc", "mp12_enc"}) {
        SCOPED_TRACE(name);
        testing::internal::CaptureStdout();
        Senc1_Handle se = Senc1_create(engine_, name, &Senc1_Params_DEFAULT, &Senc1_DynParams_DEFAULT);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(se, nullptr);
        // Both names fail the same way and give the same reason code, even though "mp12_enc" is
        // present in the engine.
        EXPECT_EQ(out, std::string("[Senc1] Failed to open speech encode algorithm: ") + name + " (0x4)\n");
        EXPECT_EQ(Engine_getLastError(engine_), Engine_ENOTFOUND);
    }
}

TEST_F(DmaiSenc1, CreateRefusesMissingOrInconsistentArguments)
{
    const std::string nullLine = "[Senc1] Cannot pass null for engine, codec name, params or dynamic params\n";
    // Each row leaves exactly one of the four arguments null, and every row must give the same
    // line.
    struct {
        Engine_Handle engine;
        const char *name;
        const Senc1_Params *params;
        const Senc1_DynParams *dyn;
    } nulls[] = {
        {nullptr, "g711enc", &Senc1_Params_DEFAULT, &Senc1_DynParams_DEFAULT},
        {engine_, nullptr, &Senc1_Params_DEFAULT, &Senc1_DynParams_DEFAULT},
        {engine_, "g711enc", nullptr, &Senc1_DynParams_DEFAULT},
        {engine_, "g711enc", &Senc1_Params_DEFAULT, nullptr},
    };
    for (const auto &c : nulls) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(Senc1_create(c.engine, c.name, c.params, c.dyn), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), nullLine);
    }
    Senc1_DynParams otherFrame = Senc1_DynParams_DEFAULT;
    // The default parameters fix a frame size of 160, as the expected line shows. A dynamic value
    // of 80 does not match it.
    otherFrame.frameSize = 80;
    testing::internal::CaptureStdout();
    // "g711enc" is missing from the engine, yet the line is about frame size, so this check runs
    // before the engine is asked for the codec.
    EXPECT_EQ(Senc1_create(engine_, "g711enc", &Senc1_Params_DEFAULT, &otherFrame), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Senc1] Invalid frame size 160 (run-time 80)\n");
    // Deleting a null handle succeeds.
    EXPECT_EQ(Senc1_delete(nullptr), Dmai_EOK);
}

}  // namespace
