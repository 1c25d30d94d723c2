// The FPGA audio reader: ring entry header bytes, the stamp rule, the clock of
// the first buffered sample, the packet parser over polls and calls, the FIFO
// reader and the reader thread against the board's FPGA audio FIFO.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_frm_hdr.h"
#include "audio/spi_audio.h"
#include "core/hal.h"
#include "core/shared_state.h"
#include "platform/board/audio_capture.h"
#include "platform/board/clock.h"
#include "platform/board/pattern.h"
#include "platform/dmai/Rendezvous.h"
#include "tests/board/board_fixture.h"

// FPGA block reads of the reader go through the test (C++ symbol name): a
// read of the level or of the data register fails when its countdown reaches 0.
namespace {
std::atomic<int> g_levelReadsToFail{-1};  // -1: none fails
std::atomic<int> g_dataReadsToFail{-1};
std::atomic<bool> g_quitAtFailure{false};  // the quit flag comes just before the failure
}  // namespace

extern "C" {
int __real__Z14hal_block_readjPti(uint32_t reg, uint16_t *words, int count);
int __wrap__Z14hal_block_readjPti(uint32_t reg, uint16_t *words, int count)
{
    std::atomic<int> &countdown = reg == SPI_AUDIO_CTRL_REG ? g_levelReadsToFail : g_dataReadsToFail;
    const int left = countdown.load();
    if (left >= 0) {
        countdown.store(left - 1);  // only the reading thread counts down
        if (left == 0) {
            if (g_quitAtFailure)
                gbl_set_quit();
            return -1;
        }
    }
    return __real__Z14hal_block_readjPti(reg, words, count);
}

// The reader thread's ring writes wait for a free slot (until the quit or the
// ring's end): a test that takes the records late costs no record, since a
// full ring would be emptied.
int __real__Z13frm_buf_writeP7frm_bufPKvi(frm_buf *ring, const void *src, int len);
int __wrap__Z13frm_buf_writeP7frm_bufPKvi(frm_buf *ring, const void *src, int len)
{
    while (ring == &spi_frm_buf && frm_buf_check(ring) >= SPI_FRM_SLOT_CNT && !gbl_get_quit())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return __real__Z13frm_buf_writeP7frm_bufPKvi(ring, src, len);
}
}  // extern "C"

namespace {

constexpr uint64_t kClockPeriod = uint64_t(300) << 33;
constexpr uint64_t kBit32Clock = (uint64_t(1) << 32) * 300;  // first clock whose base has bit 32 set
constexpr int kRecordBytes = 4608;                          // 1152 stereo sample frames
constexpr uint64_t kRecordPtsStep = 2160;

void reset_quit()
{
    pthread_mutex_lock(&gbl_mutex);
    gbl_quit_flag = 0;
    pthread_mutex_unlock(&gbl_mutex);
}

// ---- Ring entry header -------------------------------------------------------

TEST(AudioFrameHeader, PtsLittleEndianThenTwelveZeroBytes)
{
    struct Case {
        uint64_t pts;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {0x1FFFFFFFFull, {0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {0x0123456789ABCDEFull,
         {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> entry(24, 0xEE);  // header over stale bytes, then payload
        audio_frm_hdr_put(entry.data(), audio_frm_hdr{c.pts});
        EXPECT_EQ(std::vector<uint8_t>(entry.begin(), entry.begin() + 20), c.bytes) << c.pts;
        EXPECT_EQ(entry[20], 0xEE) << "the payload is not touched";
        EXPECT_EQ(audio_frm_hdr_get(entry.data()).pts, c.pts);
    }
}

// ---- Stamp rule ----------------------------------------------------------------

TEST(AudioStamp, ClockFromTheFourStampWords)
{
    struct Case {
        uint16_t w[4];
        uint64_t clock;
        const char *rule;
    } cases[] = {
        {{0xA5A5, 0x0000, 0x0000, 0x0000}, 0, "zero"},
        {{0xA5A5, 0x0002, 0x1234, 0x5678}, 0x12345678ull * 300 + 2, "base from words 2 and 3"},
        {{0xA5A5, 0x0001, 0x0000, 0x0001}, ((1ull << 32) + 1) * 300 + 1, "bit 0: base bit 32 and extension bit 0"},
        {{0xA5A5, 0x012B, 0xFFFF, 0xFFFF}, kClockPeriod - 1, "largest clock: extension 299 on base 2^33-1"},
        {{0xA5A5, 0x01FE, 0x0000, 0x000A}, 10 * 300 + 510, "extension 510 adds without carry"},
        {{0xA5A5, 0x01FF, 0x0000, 0x0000}, kBit32Clock + 511, "extension 511"},
        {{0xA5A5, 0xFE03, 0x0000, 0x0000}, kBit32Clock + 3, "bits 9-15 of word 1 play no part"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(audio_stamp_clock(c.w), c.clock) << c.rule;
}

// The board gives every stamp an extension whose bit 0 equals base bit 32; the
// rule then gives back exactly the stamp, on both sides of base bit 32 and of
// the clock's wrap.
TEST(AudioStamp, BoardStampsDecodeExactly)
{
    const uint64_t ticks[] = {0,
                              1,
                              299,
                              300,
                              1620000000,
                              kBit32Clock - 301,
                              kBit32Clock - 1,
                              kBit32Clock,
                              kBit32Clock + 1,
                              kBit32Clock + 298,
                              kBit32Clock + 600,
                              kClockPeriod - 2,
                              kClockPeriod - 1};
    for (uint64_t t : ticks) {
        for (uint64_t d = 0; d < 600; d += 97) {
            const uint64_t stamp = board::audio_stamp(t + d);
            const uint64_t base = stamp / 300;
            const uint16_t w[4] = {0xA5A5, uint16_t(stamp % 300), uint16_t(base >> 16), uint16_t(base)};
            EXPECT_EQ(audio_stamp_clock(w), stamp) << "tick " << t + d;
            EXPECT_EQ((stamp - (t + d) % kClockPeriod + kClockPeriod) % kClockPeriod <= 2, true) << t + d;
        }
    }
}

// ---- Clock of the first buffered sample ---------------------------------------

TEST(AudioPcr, StampLessTheBufferedSampleFrames)
{
    auto words = [](uint64_t clock, uint16_t w[4]) {
        const uint64_t base = clock / 300, ext = clock % 300;
        w[0] = 0xA5A5;
        w[1] = uint16_t(ext | (base >> 32 & 1));  // callers pick clocks whose shared bit agrees
        w[2] = uint16_t(base >> 16);
        w[3] = uint16_t(base);
    };
    struct Case {
        uint64_t stamp;
        int offset;
        uint64_t clock;
        const char *rule;
    } cases[] = {
        {900000, 0, 900000, "nothing buffered"},
        {900000, 1, 900000 - 562, "562.5 ticks a frame, truncated"},
        {900000, 2, 900000 - 1125, "two frames"},
        {900000, 1152, 900000 - 648000, "one record"},
        {1000, 4, kClockPeriod + 1000 - 2250, "reaching back across the wrap stays below the wrap"},
        {0, 1, kClockPeriod - 562, "from zero"},
    };
    for (const Case &c : cases) {
        uint16_t w[4];
        words(c.stamp, w);
        ASSERT_EQ(audio_stamp_clock(w), c.stamp);
        EXPECT_EQ(calc_audio_pcr(w, c.offset), c.clock) << c.rule;
    }
}

TEST(AudioPcr, StatisticsLinesAtTheirLevels)
{
    const uint16_t w[4] = {0xA5A5, 0x0000, 0x0000, 0x0BB8};      // clock 900000
    const uint16_t later[4] = {0xA5A5, 0x0000, 0x0000, 0x0BB9};  // clock 900300
    calc_audio_pcr(w, 0);  // the previous clock is now 900000
    global_debug = 2004;
    testing::internal::CaptureStdout();
    calc_audio_pcr(later, 0);
    calc_audio_pcr(w, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "(300)\n(18446744073709551316)\n");

    global_debug = 2000;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 99; ++i)
        calc_audio_pcr(w, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    testing::internal::CaptureStdout();
    calc_audio_pcr(w, 2);  // the 100th call at this level
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "offset= 2, pcr = 898875(0xdb73b), pcr_diff =18446744073709550491(0xfffffffffffffb9b), "
              "avg_pcr = 184467440737095504\n"
              "video_pcr = 0, audio/video pcr difference = 898875\n"
              "base:0x000000000bb8, raw:0xa5a5000000000bb8\n");
    global_debug = 0;
}

// ---- Packet parser ------------------------------------------------------------

// A packet of the FIFO as entries of two words: the stamp of `clock`, then 198
// sample frames numbered from `first`.
std::vector<uint16_t> packet(uint64_t clock, uint16_t first)
{
    const uint64_t base = clock / 300;
    std::vector<uint16_t> w = {0xA5A5, uint16_t(clock % 300 | (base >> 32 & 1)), uint16_t(base >> 16),
                               uint16_t(base)};
    for (int f = 0; f < 198; ++f) {
        w.push_back(uint16_t(2 * (first + f)));
        w.push_back(uint16_t(2 * (first + f) + 1));
    }
    return w;
}

std::vector<uint16_t> join(std::initializer_list<std::vector<uint16_t>> parts)
{
    std::vector<uint16_t> all;
    for (const auto &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Feeds words to the parser in polls of the given entry counts (the rest in
// one last poll); what it printed.
std::string feed(spi_parser &p, spi_call &c, const std::vector<uint16_t> &words, std::vector<int> polls,
                 uint64_t *pts)
{
    testing::internal::CaptureStdout();
    size_t at = 0;
    const size_t entries = words.size() / 2;
    for (int n : polls) {
        spi_parse_entries(p, c, words.data() + 2 * at, n, pts);
        at += size_t(n);
    }
    if (at < entries)
        spi_parse_entries(p, c, words.data() + 2 * at, int(entries - at), pts);
    return testing::internal::GetCapturedStdout();
}

// Sample frame k of the parser's PCM buffer as its two words.
std::pair<uint16_t, uint16_t> frame(const spi_parser &p, int k)
{
    return {bytes::get16le(p.aud_pcm_buf + 4 * k), bytes::get16le(p.aud_pcm_buf + 4 * k + 2)};
}

class AudioParser : public ::testing::Test {
protected:
    spi_parser p;
    uint64_t pts = 7;  // left alone unless a stamp completes
};

TEST_F(AudioParser, EntriesBeforeTheFirstSyncAreLostAndTheFirstStampGivesThePts)
{
    const std::vector<uint16_t> junk = {0x1111, 0x2222, 0x3333, 0x4444, 0xA5A4, 0x0000};
    spi_call c;
    EXPECT_EQ(feed(p, c, join({junk, packet(900000, 0)}), {}, &pts), "");
    EXPECT_EQ(pts, 3000u);
    EXPECT_FALSE(c.pts_owed);
    EXPECT_EQ(p.aud_pcm_words, 2 * 198);
    EXPECT_EQ(frame(p, 0), std::make_pair(uint16_t(0), uint16_t(1)));
    EXPECT_EQ(frame(p, 197), std::make_pair(uint16_t(394), uint16_t(395)));
    // PCM keeps the FIFO's words as little-endian bytes.
    EXPECT_EQ(std::vector<uint8_t>(p.aud_pcm_buf + 4, p.aud_pcm_buf + 8), (std::vector<uint8_t>{2, 0, 3, 0}));
    EXPECT_EQ(p.aud_pkt_cnt, 200);
    EXPECT_EQ(p.aud_status, 1);
}

TEST_F(AudioParser, OnlyTheFirstStampOfACallSetsThePtsAndLaterCallsCountTheBufferedFrames)
{
    spi_call first;
    feed(p, first, join({packet(900000, 0), packet(1011600, 198)}), {}, &pts);
    EXPECT_EQ(pts, 3000u);
    EXPECT_EQ(p.aud_pcm_words, 4 * 198);

    // A new call owes a PTS; its stamp is counted back over the 396 frames buffered.
    spi_call second;
    feed(p, second, packet(1123200, 396), {}, &pts);
    EXPECT_EQ(pts, (1123200 - 396 * 27000 / 48) / 300);
}

TEST_F(AudioParser, StampSplitOverTwoPollsOfOneCall)
{
    spi_call c;
    // The first poll ends with the sync entry.
    feed(p, c, join({packet(900000, 0), packet(1011600, 198)}), {10, 190, 1}, &pts);
    EXPECT_EQ(pts, 3000u);

    spi_parser q;
    spi_call d;
    uint64_t pts2 = 0;
    feed(q, d, packet(1011600, 198), {1}, &pts2);
    EXPECT_EQ(q.aud_pkt_cnt, 200);
    EXPECT_EQ(pts2, 1011600u / 300) << "words 0-1 from the first poll, 2-3 from the next";
    EXPECT_EQ(q.aud_pcm_words, 2 * 198);
}

TEST_F(AudioParser, StampSplitOverTwoCallsIsCarriedOver)
{
    const std::vector<uint16_t> second = packet(1011600, 198);
    const std::vector<uint16_t> head(second.begin(), second.begin() + 2);
    const std::vector<uint16_t> rest(second.begin() + 2, second.end());
    spi_call c;
    feed(p, c, join({packet(900000, 0), head}), {}, &pts);  // PTS taken, then the sync entry ends the call
    ASSERT_EQ(pts, 3000u);
    ASSERT_EQ(p.aud_pkt_cnt, 1);

    // The next call holds the second stamp entry only; the kept first entry completes it.
    spi_call next;
    feed(p, next, rest, {}, &pts);
    EXPECT_FALSE(next.pts_owed);
    EXPECT_EQ(pts, (1011600 - 198 * 27000 / 48) / 300);
    EXPECT_EQ(p.aud_pcm_words, 4 * 198);
}

TEST_F(AudioParser, LostSyncLosesTheEntryAndHuntsAgain)
{
    std::vector<uint16_t> bad = packet(1011600, 198);
    bad[0] = 0x5A5A;  // the 201st entry is no sync word
    spi_call c;
    const std::string out = feed(p, c, join({packet(900000, 0), bad, packet(1123200, 396)}), {}, &pts);
    EXPECT_EQ(out, "Lost PCR SYNC !\n");
    EXPECT_EQ(pts, 3000u);
    // The first packet's frames stay; the broken packet is skipped entry by
    // entry (none of its words is a sync word); the third packet is found.
    EXPECT_EQ(p.aud_pcm_words, 4 * 198);
    EXPECT_EQ(frame(p, 198), std::make_pair(uint16_t(792), uint16_t(793)));
}

TEST_F(AudioParser, StateOutOfRangeSkipsThePoll)
{
    p.aud_status = 3;
    spi_call c;
    EXPECT_EQ(feed(p, c, packet(900000, 0), {}, &pts), "aud_status is wrong (3)\n");
    EXPECT_EQ(p.aud_pcm_words, 0);
    EXPECT_EQ(pts, 7u);
}

// ---- Stamp check ----------------------------------------------------------------

TEST(AudioStampCheck, RecordClocksFromStampsAndPredictions)
{
    constexpr uint64_t T = 1620000000;  // 27 MHz, the first record's first sample frame
    constexpr uint64_t D = 648000;      // one record of 1152 sample frames
    constexpr uint64_t J = 50000;       // a real jump of the clock, 24 sample frames
    using V = spi_stamp_verdict;
    struct Rec {
        bool stamped;
        uint64_t stamp;
        uint64_t clock;  // what the record gets
        V verdict;
    };
    auto S = [](uint64_t stamp, uint64_t clock, V v) { return Rec{true, stamp, clock, v}; };
    auto N = [](uint64_t clock) { return Rec{false, 0, clock, V::none}; };
    struct Case {
        const char *rule;
        std::vector<Rec> records;
        uint64_t untrusted;
    } cases[] = {
        {"no stamp: the previous clock plus the previous record's duration",
         {S(T, T, V::first), N(T + D), N(T + 2 * D), S(T + 3 * D, T + 3 * D, V::trusted)}, 0},
        {"nothing to predict from before the first stamp", {N(0), N(0), S(T, T, V::first), N(T + D)}, 0},
        {"a stamp within 1500 ticks is taken as it is; 1501 off is not trusted",
         {S(T, T, V::first), S(T + D + 1500, T + D + 1500, V::trusted), S(T + 2 * D, T + 2 * D, V::trusted),
          S(T + 3 * D + 1501, T + 3 * D, V::untrusted), S(T + 4 * D - 1501, T + 4 * D, V::untrusted)},
         2},
        {"sample data as stamp words: one wild stamp is not trusted",
         {S(T, T, V::first), S(T + D, T + D, V::trusted), S(0x12345678ull * 300, T + 2 * D, V::untrusted),
          S(T + 3 * D, T + 3 * D, V::trusted)},
         1},
        {"the third stamp in a row that agrees with the two before it is a real jump",
         {S(T, T, V::first), S(T + D + J, T + D, V::untrusted), S(T + 2 * D + J, T + 2 * D, V::untrusted),
          S(T + 3 * D + J, T + 3 * D + J, V::jump), S(T + 4 * D + J, T + 4 * D + J, V::trusted)},
         2},
        {"a record without a stamp inside the run keeps it going",
         {S(T, T, V::first), S(T + D + J, T + D, V::untrusted), N(T + 2 * D),
          S(T + 3 * D + J, T + 3 * D, V::untrusted), S(T + 4 * D + J, T + 4 * D + J, V::jump)},
         2},
        {"disagreeing stamps that disagree with each other are no jump",
         {S(T, T, V::first), S(T + D + J, T + D, V::untrusted), S(T + 2 * D + 3 * J, T + 2 * D, V::untrusted),
          S(T + 3 * D + J, T + 3 * D, V::untrusted), S(T + 4 * D, T + 4 * D, V::trusted)},
         3},
        {"a jump back is accepted the same way",
         {S(T, T, V::first), S(T + D - 9 * J, T + D, V::untrusted), S(T + 2 * D - 9 * J, T + 2 * D, V::untrusted),
          S(T + 3 * D - 9 * J, T + 3 * D - 9 * J, V::jump)},
         2},
        {"predictions and stamps cross the clock's wrap",
         {S(kClockPeriod - D / 2, kClockPeriod - D / 2, V::first), N(D / 2), S(D + D / 2, D + D / 2, V::trusted),
          S(2 * D + D / 2 + 1400, 2 * D + D / 2 + 1400, V::trusted)},
         0},
    };
    for (const Case &c : cases) {
        spi_stamp_check check;
        for (size_t r = 0; r < c.records.size(); ++r) {
            const Rec &rec = c.records[r];
            V v = V::first;
            EXPECT_EQ(spi_record_clock(check, rec.stamped, rec.stamp, 1152, &v), rec.clock) << c.rule << ", record " << r;
            EXPECT_EQ(v, rec.verdict) << c.rule << ", record " << r;
        }
        EXPECT_EQ(check.untrusted, c.untrusted) << c.rule;
    }
}

// ---- FIFO reader and reader thread on the board ---------------------------------

TEST(AudioReader, RecordSizesThatAreRefused)
{
    uint8_t dst[16] = {};
    uint64_t pts = 5;
    testing::internal::CaptureStdout();
    EXPECT_EQ(hardware_read_buff(dst, 4607, &pts), -1);
    EXPECT_EQ(hardware_read_buff(dst, 8194, &pts), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error: rdLen=4607. It should be multiples of 2.\nError: len>MAX_ABUFF_LENGTH.\n");
    EXPECT_EQ(pts, 5u);
}

// The reader runs without real-time priority (in the test's own thread or in
// a thread of normal priority), so the board's clock is stepped: it moves on
// only as the reader polls an empty FIFO, so no entry is lost for lack of CPU.
class AudioBoard : public ::testing::Test {
public:
    std::vector<uint64_t> read_records_at(uint64_t start, int count, uint64_t *resetClock)
    {
        power("time_scale = 1\nclock = stepped\nclock_start = " + std::to_string(start) + "\n");
        return read_records(count, resetClock);
    }

protected:
    void power(const std::string &conf)
    {
        boardtest::fresh_board(boardtest::conf(conf));
        ASSERT_EQ(hal_init(), 0);
        reset_quit();
        global_debug = 0;
    }
    void TearDown() override { global_debug = 0; }

    // Sample frame n of the capture's stream since its reset, as the reader keeps it.
    static std::vector<uint8_t> stream_frame(uint64_t n)
    {
        std::vector<uint8_t> b(4);
        bytes::put16le(b.data(), uint16_t(board::tone_sample(1000, n)));
        bytes::put16le(b.data() + 2, uint16_t(board::tone_sample(500, n)));
        return b;
    }

    // Reads records of kRecordBytes after a capture reset: PTS of each, and
    // checks every sample frame against the stream.
    std::vector<uint64_t> read_records(int count, uint64_t *resetClock)
    {
        const uint64_t before = board::clock_now();
        resetAudioCapture();
        *resetClock = before;
        std::vector<uint64_t> ptsList;
        std::vector<uint8_t> rec(kRecordBytes);
        uint64_t pts = 0;
        for (int r = 0; r < count; ++r) {
            EXPECT_EQ(hardware_read_buff(rec.data(), kRecordBytes, &pts), kRecordBytes);
            ptsList.push_back(pts);
            for (int k = 0; k < kRecordBytes / 4; k += 97)
                EXPECT_EQ(std::vector<uint8_t>(rec.begin() + 4 * k, rec.begin() + 4 * k + 4),
                          stream_frame(uint64_t(r) * 1152 + k))
                    << "record " << r << " frame " << k;
        }
        return ptsList;
    }
};

TEST_F(AudioBoard, RecordsFollowTheStreamWithPtsStepsOf2160)
{
    power("time_scale = 1\nclock = stepped\n");
    uint64_t resetClock = 0;
    const std::vector<uint64_t> pts = read_records(12, &resetClock);
    EXPECT_GE(pts[0], resetClock / 300);
    EXPECT_LE(pts[0], board::clock_now() / 300);
    for (size_t i = 1; i < pts.size(); ++i) {
        EXPECT_GE(pts[i] - pts[i - 1], kRecordPtsStep - 1) << i;
        EXPECT_LE(pts[i] - pts[i - 1], kRecordPtsStep + 1) << i;
    }
}

// The parser keeps its state over capture resets, so each board start runs
// in a test of its own (ctest runs every test in its own process).
void expect_steps_across(AudioBoard &t, uint64_t start, const char *where)
{
    uint64_t resetClock = 0;
    const std::vector<uint64_t> pts = t.read_records_at(start, 12, &resetClock);
    for (size_t i = 1; i < pts.size(); ++i) {
        const uint64_t step = (pts[i] + (kClockPeriod / 300) - pts[i - 1]) % (kClockPeriod / 300);
        EXPECT_GE(step, kRecordPtsStep - 1) << where << " record " << i;
        EXPECT_LE(step, kRecordPtsStep + 1) << where << " record " << i;
    }
}

TEST_F(AudioBoard, StampsAcrossBaseBit32)
{
    expect_steps_across(*this, kBit32Clock - 2700000, "base bit 32 sets 100 ms in");
}

TEST_F(AudioBoard, StampsAcrossTheClockWrap)
{
    expect_steps_across(*this, kClockPeriod - 2700000, "the clock wraps 100 ms in");
}

TEST_F(AudioBoard, PcmLeftFromTheLastCallIsHandedOutWithoutPollingOrPts)
{
    power("time_scale = 1\nclock = stepped\n");
    resetAudioCapture();
    uint8_t rec[8];
    uint64_t pts = 0;
    ASSERT_EQ(hardware_read_buff(rec, 8, &pts), 8);  // a poll brings more than two frames
    const uint64_t first = pts;
    EXPECT_EQ(std::vector<uint8_t>(rec + 4, rec + 8), stream_frame(1));
    pts = 12345;
    ASSERT_EQ(hardware_read_buff(rec, 8, &pts), 8);
    EXPECT_EQ(pts, 12345u) << "no stamp was read";
    EXPECT_EQ(std::vector<uint8_t>(rec, rec + 4), stream_frame(2));
    EXPECT_EQ(std::vector<uint8_t>(rec + 4, rec + 8), stream_frame(3));
    EXPECT_GT(first, 0u);
}

TEST_F(AudioBoard, CaptureStartForgetsWhatTheCaptureBeforeLeft)
{
    // A capture that lost entries leaves stamps not trusted, a clock to
    // predict from and, after a short record, PCM held back. A capture start
    // forgets all of it: the next board's records begin at its first sample
    // frame, take its stamps as they are and step by exactly one record.
    power("time_scale = 1\nclock = stepped\naudio_overflow_at = 1201\naudio_overflow_entries = 150\n");
    ASSERT_EQ(spi_capture_start(), 0);
    std::vector<uint8_t> rec(kRecordBytes);
    uint64_t pts = 0;
    for (int r = 0; r < 4; ++r)
        ASSERT_EQ(spi_read_record(rec.data(), kRecordBytes, &pts), kRecordBytes);
    ASSERT_GT(spi_untrusted_stamps(), 0u) << "the lost entries left stamps not trusted";
    ASSERT_EQ(spi_read_record(rec.data(), 8, &pts), 8);  // the poll brought more: PCM held back

    power("time_scale = 1\nclock = stepped\n");
    const uint64_t startClock = board::clock_now();
    ASSERT_EQ(spi_capture_start(), 0);
    EXPECT_EQ(spi_untrusted_stamps(), 0u);
    std::vector<uint64_t> ptsList;
    for (int r = 0; r < 6; ++r) {
        ASSERT_EQ(spi_read_record(rec.data(), kRecordBytes, &pts), kRecordBytes);
        ptsList.push_back(pts);
        for (int k = 0; k < kRecordBytes / 4; k += 97)
            EXPECT_EQ(std::vector<uint8_t>(rec.begin() + 4 * k, rec.begin() + 4 * k + 4),
                      stream_frame(uint64_t(r) * 1152 + k))
                << "record " << r << " frame " << k;
    }
    EXPECT_EQ(spi_untrusted_stamps(), 0u);
    EXPECT_GE(ptsList[0], startClock / 300) << "the new capture's own stamp";
    EXPECT_LE(ptsList[0], board::clock_now() / 300);
    for (size_t i = 1; i < ptsList.size(); ++i)
        EXPECT_EQ(ptsList[i] - ptsList[i - 1], kRecordPtsStep) << i;
}

TEST_F(AudioBoard, FullFifoIsReportedAtLevel1006)
{
    power("time_scale = 50\nclock = stepped\n");
    resetAudioCapture();
    board::clock_sleep_until(board::clock_now() + 27000000 / 10);  // 100 ms: 4800 frames overflow 1024 entries
    global_debug = 1006;
    std::vector<uint8_t> rec(kRecordBytes);
    uint64_t pts = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(hardware_read_buff(rec.data(), kRecordBytes, &pts), kRecordBytes);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("audio data may dropped !\n", 0), 0u) << out;
}

// The reader thread with its two rendezvous points (the test is the other party).
struct ReaderRun {
    Rendezvous_Handle start = Rendezvous_create(2, &Rendezvous_Attrs_DEFAULT);
    Rendezvous_Handle stop = Rendezvous_create(2, &Rendezvous_Attrs_DEFAULT);
    spiThreadEnv env{start, stop, kRecordBytes};
    pthread_t thread{};

    explicit ReaderRun(int rawFrmSize = kRecordBytes)
    {
        env.rawFrmSize = rawFrmSize;
        EXPECT_EQ(pthread_create(&thread, nullptr, spiThrFxn, &env), 0);
    }
    // Meets the stop point and returns the thread's result (the wait is a hang
    // guard, far beyond what a sanitizer build on a busy machine needs).
    intptr_t finish()
    {
        auto met = std::async(std::launch::async, [this] { Rendezvous_meet(stop); });
        EXPECT_EQ(met.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "the reader never arrived";
        void *result = nullptr;
        pthread_join(thread, &result);
        Rendezvous_delete(start);
        Rendezvous_delete(stop);
        return reinterpret_cast<intptr_t>(result);
    }
};

TEST_F(AudioBoard, ReaderThreadFillsTheRingAndEndsItOnQuit)
{
    power("time_scale = 1\nclock = stepped\n");
    ReaderRun run;
    Rendezvous_meet(run.start);
    std::vector<uint8_t> entry(SPI_FRM_SLOT_SIZE + 20);
    uint64_t last = 0;
    for (int r = 0; r < 6; ++r) {
        ASSERT_EQ(frm_buf_read_data(&spi_frm_buf, entry.data(), int(entry.size()), 1), kRecordBytes + 20);
        EXPECT_EQ(std::vector<uint8_t>(entry.begin() + 8, entry.begin() + 20), std::vector<uint8_t>(12, 0));
        const uint64_t pts = audio_frm_hdr_get(entry.data()).pts;
        if (r > 0) {
            EXPECT_GE(pts - last, kRecordPtsStep - 1);
            EXPECT_LE(pts - last, kRecordPtsStep + 1);
        }
        last = pts;
    }
    gbl_set_quit();
    EXPECT_EQ(run.finish(), 0);
    EXPECT_EQ(frm_buf_read_data(&spi_frm_buf, entry.data(), int(entry.size()), 1), -1) << "ring ended";
}

TEST_F(AudioBoard, StalledFifoDoesNotHoldTheReaderAtQuit)
{
    power("time_scale = 4\nclock = stepped\naudio_stall_from = 8\n");  // 1584 frames: one record, then nothing
    ReaderRun run;
    Rendezvous_meet(run.start);
    std::vector<uint8_t> entry(SPI_FRM_SLOT_SIZE + 20);
    ASSERT_EQ(frm_buf_read_data(&spi_frm_buf, entry.data(), int(entry.size()), 1), kRecordBytes + 20);
    testing::internal::CaptureStderr();
    gbl_set_quit();
    EXPECT_EQ(run.finish(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a quit is no read failure";
}

TEST_F(AudioBoard, OddRecordSizeEndsTheReader)
{
    power("time_scale = 4\n");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ReaderRun run(4607);
    Rendezvous_meet(run.start);
    EXPECT_EQ(run.finish(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Failed to read audio data\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: rdLen=4607. It should be multiples of 2.\n");
    EXPECT_EQ(gbl_get_quit(), 1);
}

// A failed register read ends the call with -1; the PCM gathered so far stays
// and the next call hands it out first, so the records go on without a gap.
// (The parser keeps its place over capture resets: one case per process.)
struct RegisterFailure {
    const char *what;
    std::atomic<int> *countdown;
    int reads;  // successful reads of that register in the failing call first
};
// What a failure shows as the parameter: the case, not its bytes.
void PrintTo(const RegisterFailure &c, std::ostream *os)
{
    *os << c.what << " after " << c.reads << " reads";
}

class AudioRegisterFailure : public AudioBoard, public ::testing::WithParamInterface<RegisterFailure> {};

TEST_P(AudioRegisterFailure, EndsTheCallAndKeepsTheGatheredPcm)
{
    const RegisterFailure &c = GetParam();
    power("time_scale = 1\nclock = stepped\n");
    resetAudioCapture();
    std::vector<uint8_t> rec(kRecordBytes);
    uint64_t pts = 0;
    ASSERT_EQ(hardware_read_buff(rec.data(), kRecordBytes, &pts), kRecordBytes);
    const uint64_t first = pts;

    *c.countdown = c.reads;
    testing::internal::CaptureStdout();
    EXPECT_EQ(hardware_read_buff(rec.data(), kRecordBytes, &pts), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "hardware_read_buff() failed .\n");
    EXPECT_EQ(*c.countdown, -1) << "the failure happened";

    ASSERT_EQ(hardware_read_buff(rec.data(), kRecordBytes, &pts), kRecordBytes);
    for (int k = 0; k < kRecordBytes / 4; k += 7)
        ASSERT_EQ(std::vector<uint8_t>(rec.begin() + 4 * k, rec.begin() + 4 * k + 4), stream_frame(1152 + k))
            << "frame " << k;
    EXPECT_EQ(pts, first + kRecordPtsStep);
}

INSTANTIATE_TEST_SUITE_P(Fifo, AudioRegisterFailure,
                         ::testing::Values(RegisterFailure{"LevelRead", &g_levelReadsToFail, 0},
                                           RegisterFailure{"DataReadAfterOneThatGathered", &g_dataReadsToFail, 1}),
                         [](const testing::TestParamInfo<RegisterFailure> &info) {
                             return std::string(info.param.what);
                         });

// A real read failure that comes with the quit flag is still a failure.
TEST_F(AudioBoard, ReadFailureAtQuitIsReported)
{
    power("time_scale = 1\nclock = stepped\n");
    ReaderRun run;
    Rendezvous_meet(run.start);
    std::vector<uint8_t> entry(SPI_FRM_SLOT_SIZE + 20);
    ASSERT_EQ(frm_buf_read_data(&spi_frm_buf, entry.data(), int(entry.size()), 1), kRecordBytes + 20);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    g_quitAtFailure = true;
    g_dataReadsToFail = 0;
    EXPECT_EQ(run.finish(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Failed to read audio data\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "hardware_read_buff() failed .\n");
    g_quitAtFailure = false;
}

// Level 1000: the records handed out; level 1001: every FIFO entry read, word
// 0 first, each word little-endian. Both under the board folder's /tmp.
class AudioDump : public AudioBoard {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/audio-dump-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        mkdir((root_ + "/tmp").c_str(), 0755);
        setenv("SIMBOARD", root_.c_str(), 1);
        power("time_scale = 1\nclock = stepped\n");
    }
    void TearDown() override
    {
        global_debug = 0;
        unsetenv("SIMBOARD");
        EXPECT_EQ(system(("rm -rf '" + root_ + "'").c_str()), 0);
    }
    std::vector<uint8_t> file(const char *name)
    {
        FILE *f = fopen((root_ + "/tmp/" + name).c_str(), "rb");
        EXPECT_NE(f, nullptr) << name;
        std::vector<uint8_t> data;
        if (f == nullptr)
            return data;
        uint8_t b[4096];
        for (size_t n; (n = fread(b, 1, sizeof b, f)) > 0;)
            data.insert(data.end(), b, b + n);
        fclose(f);
        return data;
    }
    // Reads `count` records at `level`, what the reader printed meanwhile.
    std::string read_at(int level, int count)
    {
        global_debug = level;
        resetAudioCapture();
        std::vector<uint8_t> rec(kRecordBytes);
        uint64_t pts = 0;
        testing::internal::CaptureStdout();
        for (int r = 0; r < count; ++r) {
            EXPECT_EQ(hardware_read_buff(rec.data(), kRecordBytes, &pts), kRecordBytes);
            records_.insert(records_.end(), rec.begin(), rec.end());
        }
        global_debug = 0;
        return testing::internal::GetCapturedStdout();
    }
    std::string root_;
    std::vector<uint8_t> records_;
};

TEST_F(AudioDump, Level1000DumpsTheRecordsToAudioPcm)
{
    const std::string out = read_at(1000, 3);
    EXPECT_EQ(out, "4608 captured data saved\n4608 captured data saved\n4608 captured data saved\n");
    const std::vector<uint8_t> dump = file("audio.pcm");
    EXPECT_EQ(dump, records_);
    for (uint64_t f = 0; f < 3 * 1152; f += 5)
        ASSERT_EQ(std::vector<uint8_t>(dump.begin() + 4 * f, dump.begin() + 4 * f + 4), stream_frame(f)) << f;
}

TEST_F(AudioDump, Level1001DumpsTheFifoEntriesToSpiRawData)
{
    read_at(1001, 2);
    const std::vector<uint8_t> dump = file("spi_raw_data");
    ASSERT_GE(dump.size(), 4u * 2 * 1152);
    ASSERT_EQ(dump.size() % 4, 0u);
    uint64_t stamp0 = 0;
    for (size_t e = 0; e < dump.size() / 4; ++e) {
        const uint8_t *b = dump.data() + 4 * e;
        const uint64_t packet = e / 200, pos = e % 200;
        if (pos == 0) {
            ASSERT_EQ(bytes::get16le(b), 0xA5A5) << "entry " << e;
            const uint64_t stamp = boardtest::decode_audio_stamp(0xA5A5u << 16 | bytes::get16le(b + 2),
                                                                 uint32_t(bytes::get16le(b + 4)) << 16 |
                                                                     bytes::get16le(b + 6));
            if (packet == 0)
                stamp0 = stamp;
            EXPECT_NEAR(double(stamp), double(stamp0 + packet * 111375), 2.0) << "packet " << packet;
        } else if (pos >= 2) {
            ASSERT_EQ(std::vector<uint8_t>(b, b + 4), stream_frame(packet * 198 + pos - 2)) << "entry " << e;
        }
    }
}

// At level 1006 the reader thread shows the step where it took up a jump of
// the clock after an overflow, with the read's times.
TEST_F(AudioBoard, ReaderThreadShowsTheAcceptedJumpAtLevel1006)
{
    power("time_scale = 1\nclock = stepped\naudio_overflow_at = 2500\naudio_overflow_entries = 150\n");
    global_debug = 1006;
    testing::internal::CaptureStdout();
    ReaderRun run;
    Rendezvous_meet(run.start);
    std::vector<uint8_t> entry(SPI_FRM_SLOT_SIZE + 20);
    std::vector<uint64_t> pts;
    for (int r = 0; r < 10; ++r) {
        ASSERT_EQ(frm_buf_read_data(&spi_frm_buf, entry.data(), int(entry.size()), 1), kRecordBytes + 20);
        pts.push_back(audio_frm_hdr_get(entry.data()).pts);
    }
    gbl_set_quit();
    EXPECT_EQ(run.finish(), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    global_debug = 0;
    EXPECT_EQ(out.find("audio data may dropped !"), std::string::npos) << "only the fault loses entries:\n" << out;

    size_t at = 0;
    for (size_t r = 1; r < pts.size(); ++r)
        if (pts[r] - pts[r - 1] != kRecordPtsStep)
            at = r;
    ASSERT_NE(at, 0u) << "a step took up the jump";
    const std::string step = "AUD ERR: LAUDPTS:" + std::to_string(pts[at - 1]) +
                             ", CURAUDPTS:" + std::to_string(pts[at]) +
                             ", PTSDIFF:" + std::to_string(pts[at] - pts[at - 1]) + "\n";
    const std::regex lines(
        "(AUD ERR: STAMPPTS:\\d+, PREDPTS:\\d+, UNTRUSTED:[12]\n){2}"
        "AUD ERR: STAMPPTS:" + std::to_string(pts[at]) + ", PREDPTS:" + std::to_string(pts[at - 1] + 2160) +
        ", JUMP\n" + step + "AUD ERR: LHOSTIME:\\d+, CURHOSTTIME:\\d+, SPITIME:\\d+\n");
    EXPECT_TRUE(std::regex_search(out, lines)) << out;
    EXPECT_EQ(out.find("AUD ERR: LAUDPTS"), out.rfind("AUD ERR: LAUDPTS")) << "no other step is off:\n" << out;
}

// ---- FIFO overflow --------------------------------------------------------------

// Sample frame n of the capture's stream, found back from its two samples:
// with tones of 1 Hz and 23.9 Hz the pair tells the frames of the first half
// second apart but for a few (pairs that occur twice are left out).
class FrameFinder {
public:
    FrameFinder()
    {
        for (int64_t n = 0; n < 24000; ++n) {
            auto [it, added] = frames_.emplace(key(board::tone_sample(1, n), board::tone_sample(23.9, n)), n);
            if (!added)
                it->second = -1;
        }
    }
    // The frame number of the sample frame at `pcm`, or -1.
    int64_t find(const uint8_t *pcm) const
    {
        auto it = frames_.find(key(int16_t(bytes::get16le(pcm)), int16_t(bytes::get16le(pcm + 2))));
        return it == frames_.end() ? -1 : it->second;
    }

private:
    static uint32_t key(int16_t l, int16_t r) { return uint32_t(uint16_t(l)) << 16 | uint16_t(r); }
    std::map<uint32_t, int64_t> frames_;
};

struct OverflowCase {
    const char *name;
    uint64_t at;       // first entry lost, counted from the capture's reset
    uint64_t entries;  // entries lost
};
void PrintTo(const OverflowCase &c, std::ostream *os)
{
    *os << c.name << ": " << c.entries << " entries lost from entry " << c.at;
}

class AudioOverflow : public ::testing::TestWithParam<OverflowCase> {};

// The board's FIFO loses entries as at an overflow; the reader's records keep
// steps of exactly 2160 (no repeated PTS, no wild one) until the stamps show
// that the clock really moved on, and then take it up in one step: from then
// on every record's PTS is again that of its first sample frame. The board
// clock is stepped, so that the FIFO never overflows on its own, however late
// the reader runs: the fault's entries are the only ones lost.
TEST_P(AudioOverflow, PtsStepsStay2160UntilTheClockIsTakenUpInOneStep)
{
    const OverflowCase &c = GetParam();
    boardtest::fresh_board(boardtest::conf("time_scale = 1\nclock = stepped\ntone_left = 1\ntone_right = 23.9\n"
                                           "audio_overflow_at = " + std::to_string(c.at) +
                                           "\naudio_overflow_entries = " + std::to_string(c.entries) + "\n"));
    ASSERT_EQ(hal_init(), 0);
    reset_quit();
    const FrameFinder finder;

    constexpr int kRecords = 14;
    std::vector<uint64_t> pts(kRecords);
    std::vector<int64_t> first(kRecords);
    std::vector<uint8_t> rec(kRecordBytes);
    global_debug = 1006;
    testing::internal::CaptureStdout();
    resetAudioCapture();
    uint64_t p = 0;
    for (int r = 0; r < kRecords; ++r) {
        ASSERT_EQ(spi_read_record(rec.data(), kRecordBytes, &p), kRecordBytes);
        pts[r] = p;
        first[r] = finder.find(rec.data());
    }
    const std::string out = testing::internal::GetCapturedStdout();
    global_debug = 0;
    EXPECT_EQ(out.find("audio data may dropped !"), std::string::npos) << "only the fault loses entries:\n" << out;

    // One jump, after stamps that were not trusted; the untrusted count is shown.
    const std::regex untrusted("AUD ERR: STAMPPTS:\\d+, PREDPTS:\\d+, UNTRUSTED:\\d+\n");
    const std::regex jump("AUD ERR: STAMPPTS:\\d+, PREDPTS:\\d+, JUMP\n");
    const auto count = [&](const std::regex &re) {
        return std::distance(std::sregex_iterator(out.begin(), out.end(), re), std::sregex_iterator());
    };
    EXPECT_EQ(count(jump), 1) << out;
    EXPECT_GE(count(untrusted), 1) << out;
    EXPECT_EQ(uint64_t(count(untrusted)), spi_untrusted_stamps());

    int jumps = 0;
    for (int r = 1; r < kRecords; ++r) {
        const uint64_t step = pts[r] - pts[r - 1];
        if (step != kRecordPtsStep) {
            ++jumps;
            EXPECT_GT(step, kRecordPtsStep) << "record " << r << ": the FIFO only loses samples";
            EXPECT_LE(step, kRecordPtsStep + (c.entries + 200) * 15 / 8) << "record " << r;
        }
    }
    EXPECT_EQ(jumps, 1);

    // Against the first sample frame of each record (1.875 PTS ticks a frame):
    // exact before the loss and after the jump, behind by at most the loss
    // for the few records in between.
    ASSERT_EQ(first[0], 0);
    int behind = 0;
    for (int r = 0; r < kRecords; ++r) {
        if (first[r] < 0)
            continue;  // a frame made of stamp words, or a pair that occurs twice
        const double truth = double(pts[0]) + double(first[r]) * 15 / 8;
        const double off = double(pts[r]) - truth;
        EXPECT_LE(off, 1.0) << "record " << r << " is ahead of its samples";
        if (off < -1.0) {
            ++behind;
            EXPECT_GE(off, -double(c.entries + 200) * 15 / 8) << "record " << r;
        }
    }
    EXPECT_LE(behind, SPI_STAMP_JUMP_RUN);
    int last = kRecords - 1;
    while (last > kRecords - 4 && first[last] < 0)
        --last;
    ASSERT_GE(first[last], 0);
    EXPECT_NEAR(double(pts[last]), double(pts[0]) + double(first[last]) * 15 / 8, 1.0)
        << "the last records are back on their samples' clock";
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, AudioOverflow,
    ::testing::Values(OverflowCase{"RightAfterASyncEntry", 200 * 6 + 1, 150},   // a sample entry as stamp words
                      OverflowCase{"AWholePacketAfterASyncEntry", 200 * 6 + 1, 200},  // the next packet's stamp words
                      OverflowCase{"InsideTheSamples", 200 * 12 + 100, 150},
                      OverflowCase{"ASyncEntryAndMore", 200 * 18 - 20, 300}),
    [](const testing::TestParamInfo<OverflowCase> &info) { return std::string(info.param.name); });

TEST(AudioSave, PlantedLinkIsNotWrittenThrough)
{
    char tmpl[] = "/tmp/audio-save-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    mkdir((root + "/tmp").c_str(), 0755);
    FILE *victim = fopen((root + "/tmp/victim").c_str(), "wb");
    ASSERT_NE(victim, nullptr);
    fputs("keep", victim);
    fclose(victim);
    ASSERT_EQ(symlink((root + "/tmp/victim").c_str(), (root + "/tmp/sa1.bin").c_str()), 0);
    setenv("SIMBOARD", root.c_str(), 1);
    const uint8_t block[3] = {1, 2, 3};
    EXPECT_EQ(save_audio_data(block, 3), -1);
    unsetenv("SIMBOARD");
    struct stat st;
    ASSERT_EQ(stat((root + "/tmp/victim").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);
    unlink((root + "/tmp/sa1.bin").c_str());
    unlink((root + "/tmp/victim").c_str());
    rmdir((root + "/tmp").c_str());
    rmdir(root.c_str());
}

TEST(AudioSave, AppendsBlocksWithProgressLines)
{
    char tmpl[] = "/tmp/audio-save-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    mkdir((root + "/tmp").c_str(), 0755);
    setenv("SIMBOARD", root.c_str(), 1);
    const uint8_t block[3] = {1, 2, 3};
    testing::internal::CaptureStdout();
    for (int i = 0; i < 51; ++i)
        ASSERT_EQ(save_audio_data(block, 3), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "save_audio_data: writing [3] to file, counter[0], sofar[3]\n"
              "save_audio_data: writing [3] to file, counter[50], sofar[153]\n");
    FILE *f = fopen((root + "/tmp/sa1.bin").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> data(200);
    data.resize(fread(data.data(), 1, data.size(), f));
    fclose(f);
    EXPECT_EQ(data.size(), 153u);
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 6), (std::vector<uint8_t>{1, 2, 3, 1, 2, 3}));
    unsetenv("SIMBOARD");
    EXPECT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
}

}  // namespace
