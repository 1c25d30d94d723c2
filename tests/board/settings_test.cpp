// board.conf: every key with its values, the line of a bad setting, the defaults
// that need no file, and the stop of the program on a bad file.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/board/board_fixture.h"

namespace {

TEST(BoardConf, EveryKeyParsesItsValuesAndRefusesOthers)
{
    // Cases sit at the edges: the largest accepted count and the one above it, zero where zero is
    // refused, a negative, hex and an empty value; lock_lost_from accepts never while
    // stamp_fault_from refuses it.
    struct Case {
        const char *line;
        const char *error;  // "" when the line is good
    } cases[] = {
        {"pattern = bars", ""},
        {"pattern = still_bars", ""},
        {"pattern = black", ""},
        {"pattern = flash", ""},
        {"pattern = detail", ""},
        {"pattern = stripes", "pattern must be bars, still_bars, black, flash or detail"},
        {"video_signal = absent", ""},
        {"video_signal = off", "video_signal must be present or absent"},
        {"tone_left = 997.5", ""},
        {"tone_right = 0", ""},
        {"tone_right = -1", "tone_right must be a frequency in Hz from 0 to 24000"},
        {"tone_left = 24001", "tone_left must be a frequency in Hz from 0 to 24000"},
        {"clock = stepped", ""},
        {"clock = real", ""},
        {"clock = fast", "clock must be real or stepped"},
        {"clock_start = 2576980377000", ""},
        {"clock_start = 4398046511105", "clock_start must be a number of 27 MHz ticks from 0 to 4398046511104"},
        {"clock_start = -5", "clock_start must be a number of 27 MHz ticks from 0 to 4398046511104"},
        {"clock_start = 0x10", "clock_start must be a number of 27 MHz ticks from 0 to 4398046511104"},
        {"kudp = absent", ""},
        {"kudp = gone", "kudp must be present or absent"},
        {"lock_lost_from = 100", ""},
        {"lock_lost_from = never", ""},
        {"lock_lost_from = soon", "lock_lost_from must be a picture number or never"},
        {"active_lines = 440", ""},
        {"active_lines = standard", ""},
        {"active_lines = 0", "active_lines must be standard or a line count from 1 to 2046"},
        {"active_lines = 2047", "active_lines must be standard or a line count from 1 to 2046"},
        {"stamp_fault = frozen", ""},
        {"stamp_fault = jump", ""},
        {"stamp_fault = late", "stamp_fault must be none, frozen or jump"},
        {"stamp_fault_from = 50", ""},
        {"stamp_fault_from = never", "stamp_fault_from must be a picture number"},
        {"pictures_stop_from = 20", ""},
        {"pictures_stop_from = 2.5", "pictures_stop_from must be a picture number or never"},
        {"audio_stall_from = 0", ""},
        {"audio_stall_from = x", "audio_stall_from must be a packet number or never"},
        {"audio_overflow_at = 401", ""},
        {"audio_overflow_at = never", ""},
        {"audio_overflow_at = -1", "audio_overflow_at must be an entry number or never"},
        {"audio_overflow_entries = 2880000", ""},
        {"audio_overflow_entries = 2880001", "audio_overflow_entries must be a number of entries from 0 to 2880000"},
        {"kudp_capture = stream.ts", ""},
        {"kudp_records = records.bin", ""},
        {"network = real", ""},
        {"network = wan", "network must be loopback or real"},
        {"pcr_interval = 100", ""},
        {"pcr_interval = 5", "pcr_interval must be a number of milliseconds from 10 to 1000"},
        {"pcr_interval = ", "pcr_interval must be a number of milliseconds from 10 to 1000"},
    };
    for (const Case &c : cases) {
        board::Settings s;
        std::string text = std::string("# first line\n") + c.line + "\n";
        // *c.error is the first character: an empty error means the line is good and no message is
        // expected.
        std::string expected = *c.error ? std::string("line 2: ") + c.error : "";
        EXPECT_EQ(board::parse_settings(text, s), expected) << c.line;
    }
}

TEST(BoardConf, LockGlitchAndDspFailureKeys)
{
    // The names dsp_fail accepts, in the order the refusal message lists them; the expected errors
    // append this string to that message.
    const std::string calls =
        "Engine_open VIDENC1_create VIDENC1_control VIDENC1_process AUDENC1_create AUDENC1_control "
        "AUDENC1_process VISA_create VISA_call server";
    struct Case {
        const char *text;
        std::string error;  // "" when good
    } cases[] = {
        {"lock_glitch = 3", ""},
        {"lock_glitch = 100", ""},
        {"lock_glitch = 101", "lock_glitch must be a number of failed lock tests from 0 to 100"},
        {"lock_glitch = -1", "lock_glitch must be a number of failed lock tests from 0 to 100"},
        {"dsp_fail = AUDENC1_process", ""},
        {"dsp_fail = none", ""},
        {"dsp_fail = server", ""},
        {"dsp_fail = Venc1_process", "dsp_fail must be none or one of " + calls},
        {"dsp_fail_from = 0", ""},
        {"dsp_fail_from = never", "dsp_fail_from must be a call number"},
        {"dsp_fail_count = all", ""},
        {"dsp_fail_count = 0", "dsp_fail_count must be a number of calls above 0 or all"},
    };
    for (const Case &c : cases) {
        board::Settings s;
        std::string expected = c.error.empty() ? "" : "line 1: " + c.error;
        EXPECT_EQ(board::parse_settings(std::string(c.text) + "\n", s), expected) << c.text;
    }

    // A default-built Settings: no lock glitches, no failing call and a failure count of never.
    board::Settings d;
    EXPECT_EQ(d.lock_glitch, 0u);
    EXPECT_EQ(d.dsp_fail, "");
    EXPECT_EQ(d.dsp_fail_count, board::never);
    board::Settings s;
    // Each key takes a non-default value, so each check shows a parsed value rather than a
    // default.
    ASSERT_EQ(board::parse_settings("lock_glitch = 2\ndsp_fail = VISA_call\ndsp_fail_from = 7\n"
                                    "dsp_fail_count = 3\n", s), "");
    EXPECT_EQ(s.lock_glitch, 2u);
    EXPECT_EQ(s.dsp_fail, "VISA_call");
    EXPECT_EQ(s.dsp_fail_from, 7u);
    EXPECT_EQ(s.dsp_fail_count, 3u);
    // Parsing into the same Settings again: none is stored as an empty name, the same as the
    // default, replacing VISA_call.
    ASSERT_EQ(board::parse_settings("dsp_fail = none\n", s), "");
    EXPECT_EQ(s.dsp_fail, "");
}

TEST(BoardConf, DefaultsNeedNoFileAndValuesLand)
{
    board::Settings d;
    EXPECT_EQ(d.standard, board::VideoStandard::ntsc);
    EXPECT_EQ(d.pattern, board::Pattern::bars);
    EXPECT_TRUE(d.video_signal);
    EXPECT_EQ(d.time_scale, 1.0);
    EXPECT_EQ(d.clock_start, 1620000000u);  // one minute of 27 MHz ticks
    EXPECT_FALSE(d.clock_stepped);
    // The same key through boardtest::conf sets clock_stepped, the one field here checked both
    // ways.
    EXPECT_TRUE(boardtest::conf("clock = stepped\n").clock_stepped);
    EXPECT_TRUE(d.kudp_present);
    EXPECT_EQ(d.lock_lost_from, board::never);
    EXPECT_EQ(d.stamp_fault, board::StampFault::none);
    EXPECT_FALSE(d.network_real);
    EXPECT_EQ(d.pcr_interval_ms, 40u);

    // Every key here differs from its default, so each check below tells a landed value from a
    // default one.
    board::Settings s = boardtest::conf(
        "standard = PAL\npattern = black\nvideo_signal = absent\ntone_left = 440\ntone_right = 0\n"
        "time_scale = 3\nclock_start = 12345\nkudp = absent\nlock_lost_from = 7\nactive_lines = 500\n"
        "stamp_fault = jump\nstamp_fault_from = 9\npictures_stop_from = 11\naudio_stall_from = 13\n"
        "kudp_capture = /tmp/x.ts\nnetwork = real\npcr_interval = 20\nkudp_records = /tmp/r.bin\n");
    EXPECT_EQ(s.standard, board::VideoStandard::pal);
    EXPECT_EQ(s.pattern, board::Pattern::black);
    EXPECT_FALSE(s.video_signal);
    EXPECT_EQ(s.tone_left, 440.0);
    EXPECT_EQ(s.tone_right, 0.0);
    EXPECT_EQ(s.time_scale, 3.0);
    EXPECT_EQ(s.clock_start, 12345u);
    EXPECT_FALSE(s.kudp_present);
    EXPECT_EQ(s.lock_lost_from, 7u);
    EXPECT_EQ(s.active_lines, 500u);
    EXPECT_EQ(s.stamp_fault, board::StampFault::jump);
    EXPECT_EQ(s.stamp_fault_from, 9u);
    EXPECT_EQ(s.pictures_stop_from, 11u);
    EXPECT_EQ(s.audio_stall_from, 13u);
    EXPECT_EQ(s.kudp_capture, "/tmp/x.ts");
    EXPECT_EQ(s.kudp_records, "/tmp/r.bin");
    EXPECT_TRUE(s.network_real);
    EXPECT_EQ(s.pcr_interval_ms, 20u);
}

TEST(BoardConfDeathTest, ABadFileStopsTheProgramWithItsLine)
{
    // The threadsafe style re-runs the test binary for the death test instead of forking the
    // current process as it stands.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char dir[] = "/tmp/boardconfXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/board.conf";
    std::ofstream(path) << "standard = PAL\nstamp_fault = sometimes\n";
    // SIMBOARD points board::settings at this folder, where the board.conf just written sits.
    setenv("SIMBOARD", dir, 1);
    // The program must exit with code 2, and the pattern, anchored at both ends, allows only the
    // one prefixed line on stderr.
    EXPECT_EXIT(board::settings(), testing::ExitedWithCode(2),
                "^board.conf: line 2: stamp_fault must be none, frozen or jump\n$");
    // Set with setenv rather than ScopedEnv, so it is removed by hand; the file goes before its
    // folder, as rmdir needs an empty one.
    unsetenv("SIMBOARD");
    unlink(path.c_str());
    rmdir(dir);
}

}  // namespace
