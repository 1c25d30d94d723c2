// Trace mask from DMAI_DEBUG, pause object, sound device on a board without one.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "platform/dmai/Ccv.h"
#include "platform/dmai/Pause.h"
#include "platform/dmai/Sound.h"
#include "platform/dmai/dmai_trace.h"

namespace {

using namespace std::chrono_literals;

// Runs f on a detached thread and returns its future; a future from a packaged_task does not block
// in its destructor, so a test whose call stays blocked can still end.
template <class F>
auto run_async(F f)
{
    // The task's signature is a call with no arguments that returns what f returns, so the future
    // carries f's result.
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    std::thread(std::move(task)).detach();
    return result;
}

// ---- Trace mask ----------------------------------------------------------

TEST(DmaiTrace, FlagByteForEachDmaiDebugValue)
{
    // The value is what DMAI_DEBUG holds, or null when it is unset. The cases show that only the
    // exact strings "0", "1" and "2" change the flag byte: "1" gives 0xC0 and "2" gives 0xFF. "3",
    // "" and "1 " keep the current byte, and so does "01", where 0xFF stays 0xFF instead of
    // becoming 0xC0.
    struct {
        const char *value;
        uint8_t current, expected;
    } cases[] = {
        {"0", 0xFF, 0x00},  {"1", 0x00, 0xC0},  {"2", 0x00, 0xFF},
        {nullptr, 0x00, 0x00}, {nullptr, 0xC0, 0xC0},  // not set: unchanged
        {"3", 0xC0, 0xC0},  {"", 0x00, 0x00},   {"1 ", 0x00, 0x00}, {"01", 0xFF, 0xFF},
    };
    for (const auto &c : cases) {
        // A null char pointer cannot label the trace, so the unset case is named in words.
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(dmai_trace_flags_for(c.value, c.current), c.expected);
    }
}

// Returns exactly what one trace_print of class cls writes through the shared mask, or "" when the
// mask filters it out.
std::string printed(unsigned cls)
{
    testing::internal::CaptureStdout();
    trace_print(&dmai_trace_mask, cls, "[Venc1] line %d\n", 7);
    // The captured stream is read from the file descriptor, so stdio's buffer must be flushed
    // first, or the line would be missing from the result.
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// What the encoder modules see: their error and debug lines appear exactly
// when DMAI_DEBUG enabled the class at Dmai_init.
TEST(DmaiTrace, DmaiInitSetsTheMaskThatModulesPrintThrough)
{
    EXPECT_STREQ(dmai_trace_mask.module, "ti.sdo.dmai");
    // With DMAI_DEBUG unset, Dmai_init leaves the byte as it is, so only this assignment gives a
    // known starting value.
    dmai_trace_mask.flags = 0;  // the process start state (other tests of this binary change it)
    unsetenv("DMAI_DEBUG");
    Dmai_init();
    EXPECT_EQ(dmai_trace_mask.flags, 0x00);
    EXPECT_EQ(printed(TRACE_ERROR), "");

    // "1" gives 0xC0, which lets errors and warnings through but not debug lines.
    setenv("DMAI_DEBUG", "1", 1);
    Dmai_init();
    EXPECT_EQ(printed(TRACE_ERROR), "[Venc1] line 7\n");
    EXPECT_EQ(printed(TRACE_WARNING), "[Venc1] line 7\n");
    EXPECT_EQ(printed(TRACE_DEBUG), "");

    setenv("DMAI_DEBUG", "2", 1);
    Dmai_init();
    EXPECT_EQ(printed(TRACE_DEBUG), "[Venc1] line 7\n");
    EXPECT_EQ(printed(TRACE_ERROR), "[Venc1] line 7\n");

    setenv("DMAI_DEBUG", "0", 1);
    Dmai_init();
    EXPECT_EQ(printed(TRACE_ERROR), "");
    EXPECT_EQ(printed(TRACE_DEBUG), "");
    // Later tests in this binary must not inherit the variable.
    unsetenv("DMAI_DEBUG");
}

// ---- Pause ---------------------------------------------------------------

TEST(DmaiPause, TestWaitsWhileOnAndOffReleasesIt)
{
    Pause_Handle p = Pause_create(&Pause_Attrs_DEFAULT);
    ASSERT_NE(p, nullptr);
    Pause_test(p);  // off: returns at once
    Pause_on(p);
    auto waiter = run_async([p] { Pause_test(p); });
    // Seeing a timeout after 50 ms only shows that the waiter had not passed by then.
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout) << "passed a pause that is on";
    Pause_off(p);
    ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);  // a guard against a hang only
    // Once the pause is off, the test returns at once again.
    Pause_test(p);
    Pause_delete(p);
    EXPECT_EQ(Pause_delete(nullptr), Dmai_EOK);
}

// ---- Sound (the board has no sound device) -------------------------------

class DmaiSound : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/dmai_sound_XXXXXX";
        // mkdtemp replaces the XXXXXX in tmpl in place, so root_ gets the real name.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // The board root starts empty. Tests that need a device file create dev/dsp under it
        // themselves.
        setenv("SIMBOARD", root_.c_str(), 1);
        // Level 1 enables the error lines that these tests compare.
        setenv("DMAI_DEBUG", "1", 1);
        Dmai_init();
    }
    void TearDown() override
    {
        unsetenv("SIMBOARD");
        unsetenv("DMAI_DEBUG");
        std::string cmd = "rm -rf '" + root_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    static int open_fds()
    {
        int n = 0;
        // The count includes ".", ".." and the descriptor that opendir itself holds. These extras
        // are the same in every count, so only a difference between two counts means anything.
        DIR *d = opendir("/proc/self/fd");
        while (readdir(d) != nullptr)
            ++n;
        closedir(d);
        return n;
    }
    std::string root_;
};

TEST_F(DmaiSound, CreateFailsCleanlyWithoutADevice)
{
    Sound_Attrs attrs = Sound_Attrs_DEFAULT;
    attrs.sampleRate = 8000;
    testing::internal::CaptureStdout();
    Sound_Handle s = Sound_create(&attrs);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(s, nullptr);
    // The text in parentheses is the system's message for a missing file.
    EXPECT_EQ(out, "[Sound] Failed to open the sound device /dev/dsp (No such file or directory)\n");
}

TEST_F(DmaiSound, CreateFailsAndClosesADeviceThatIsNoSoundCard)
{
    ASSERT_EQ(mkdir((root_ + "/dev").c_str(), 0755), 0);
    // A regular file opens like the device but cannot take sound settings, so creation gets past
    // the open and fails later.
    std::ofstream(root_ + "/dev/dsp") << "not a sound card";
    int before = open_fds();
    testing::internal::CaptureStdout();
    Sound_Handle s = Sound_create(&Sound_Attrs_DEFAULT);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(s, nullptr);
    // rfind(prefix, 0) == 0 checks only the start of the line, because the reason that follows the
    // prefix is not fixed.
    EXPECT_EQ(out.rfind("[Sound] Failed to set sample format 16 on /dev/dsp", 0), 0u) << out;
    EXPECT_EQ(open_fds(), before) << "descriptor leaked";
}

TEST_F(DmaiSound, UnsupportedAttributesAreRefusedBeforeTheDevice)
{
    // Each record has one value out of range: the first field 0 or 3, a rate of 0, or input 7.
    Sound_Attrs bad[] = {{0, 8000, Sound_Input_MIC}, {3, 8000, Sound_Input_MIC},
                         {2, 0, Sound_Input_LINE}, {2, 8000, 7}};
    for (const Sound_Attrs &a : bad) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(Sound_create(&a), nullptr);
        // No device exists here, yet the line is about the attributes and not about opening the
        // device, so the attributes are checked first.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Sound] Unsupported sound attributes\n");
    }
}

TEST(DmaiRelease, NullHandlesAreAccepted)
{
    EXPECT_EQ(Sound_delete(nullptr), Dmai_EOK);
    EXPECT_EQ(Ccv_delete(nullptr), Dmai_EOK);
}

}  // namespace
