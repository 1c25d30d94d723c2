// Picture clock stamps: stamp bytes, decoding, hiding, the step check,
// predictions and the give-up rule.
#include "video/video_pcr.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "core/shared_state.h"
#include "output/mux_locks.h"
#include "platform/dmai/Buffer.h"

namespace {

using Bytes = std::array<uint8_t, PCR_STAMP_LEN>;

// A picture of 864000 bytes whose second plane starts at 432000, its half; the SD cases read luma
// at 720 and chroma at 432000 + 720. NTSC and PAL are one picture interval in 27 MHz clock ticks:
// 3003 × 300 for 30000/1001 pictures a second, and 3600 × 300 for 25.
constexpr size_t PICTURE_SIZE = 864000;  // capture buffer, chroma plane at 432000
constexpr uint64_t NTSC = 900900, PAL = 1080000;

// The 14 stamp bytes that carry base and ext, with every bit that is not read
// set to the pattern of `noise` (to show that those bits are ignored).
Bytes stamp_bytes(uint64_t base, uint32_t ext, uint8_t noise = 0)
{
    // Six values are split over six byte pairs. The first byte of each pair takes the low nibble
    // and the second byte takes the high nibble, so every other nibble is left to noise.
    const uint8_t v[6] = {uint8_t(ext), 0, uint8_t(base), uint8_t(base >> 8), uint8_t(base >> 16),
                          uint8_t(base >> 24)};
    Bytes b;
    for (int k = 0; k < 6; k++) {
        b[2 * k] = uint8_t((v[k] & 0x0F) | (noise & 0xF0));
        b[2 * k + 1] = uint8_t((v[k] & 0xF0) | (noise & 0x0F));
    }
    // Pair 1 does not carry v[1]. It holds bit 8 of the 9-bit extension in bit 0 of byte 2, and
    // all of byte 3 is noise.
    b[2] = uint8_t(((ext >> 8) & 1) | (noise & 0xFE));
    b[3] = noise;
    // Pair 6 holds only bit 32 of the 33-bit base, in bit 0 of byte 12.
    b[12] = uint8_t(((base >> 32) & 1) | (noise & 0xFE));
    b[13] = noise;
    return b;
}

// Each case gives the expected base, extension and clock, where the clock is base × 300 + ext. In
// the two modulus cases, (2^33 − 1) × 300 + 299 is 2^33 × 300 − 1 and is expected as 0, and ext
// 511 lies 212 past that value, so it is expected as 212.
TEST(PcrStamp, DecodesBaseExtensionAndClock)
{
    struct Case {
        const char *rule;
        Bytes b;
        uint64_t base;
        uint32_t ext;
        uint64_t clock;
    };
    const Case cases[] = {
        {"nibbles of each pair, unread bits set",
         {0xFB, 0xA7, 0xFF, 0x5C, 0x39, 0x8E, 0xC7, 0x61, 0x05, 0x4F, 0xA3, 0x20, 0x0B, 0xEE},
         0x123456789ULL, 0x1AB, 1466015503927ULL},
        {"only unread bits set",
         {0xF0, 0x0F, 0xFE, 0xFF, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xFE, 0xFF}, 0, 0, 0},
        {"base and ext at the modulus give 0",
         {0xFB, 0x27, 0x01, 0x00, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x01, 0x00},
         0x1FFFFFFFFULL, 299, 0},
        {"largest stamp wraps past the modulus",
         {0xFF, 0xF0, 0x01, 0x00, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x01, 0x00},
         0x1FFFFFFFFULL, 511, 212},
        {"one NTSC picture in", {0x00, 0x00, 0x00, 0x00, 0x0B, 0xB0, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
         3003, 0, NTSC},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        const pcr_stamp s = pcr_stamp_decode(c.b.data());
        EXPECT_EQ(s.base, c.base);
        EXPECT_EQ(s.ext, c.ext);
        EXPECT_EQ(s.clock, c.clock);
    }
}

// A capture picture whose every byte differs from its neighbours'.
std::vector<uint8_t> picture()
{
    std::vector<uint8_t> p(PICTURE_SIZE);
    for (size_t i = 0; i < p.size(); i++)
        p[i] = uint8_t(i * 7 + i / 251);
    return p;
}

TEST(PcrStamp, StandardDefinitionStampIsReadInterleavedAndHidden)
{
    // Bytes 720..726 of both planes are set to known values, and every other byte stays distinct.
    // This lets the comparison catch a read or a hiding copy at the wrong place.
    std::vector<uint8_t> pic = picture();
    const uint8_t chroma[7] = {0x10, 0x12, 0x14, 0x16, 0x18, 0x1A, 0x1C};
    const uint8_t luma[7] = {0x21, 0x23, 0x25, 0x27, 0x29, 0x2B, 0x2D};
    memcpy(&pic[432000 + 720], chroma, 7);
    memcpy(&pic[720], luma, 7);
    std::vector<uint8_t> expected = pic;
    // Hiding overwrites the stamp with the bytes 720 further on, which is the same column of the
    // next 720-byte line, in each plane.
    memcpy(&expected[720], &pic[1440], 7);
    memcpy(&expected[432000 + 720], &pic[432000 + 1440], 7);

    // Standards 5 and 6, the NTSC and PAL cases in the step tests below, share the same layout.
    for (int std : {5, 6}) {
        SCOPED_TRACE(std);
        std::vector<uint8_t> p = pic;
        Bytes b{};
        pcr_stamp_take(p.data(), p.size(), std, b.data());
        // Bytes are read in pairs with the chroma byte first and the luma byte second, taking
        // column i of both planes for pair i.
        EXPECT_EQ(b, (Bytes{0x10, 0x21, 0x12, 0x23, 0x14, 0x25, 0x16, 0x27, 0x18, 0x29, 0x1A, 0x2B, 0x1C, 0x2D}));
        EXPECT_TRUE(p == expected) << "only bytes 720..726 of both planes change, to line 2's bytes";
    }
}

TEST(PcrStamp, Stamp720pIsReadAt2000AndHiddenWithTheNextLine)
{
    std::vector<uint8_t> pic = picture();
    const Bytes stamp = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    // At standard 9 the 14 stamp bytes lie together in one plane, starting at 2000. They are
    // hidden with the bytes one 1280-byte line further on.
    memcpy(&pic[2000], stamp.data(), 14);
    std::vector<uint8_t> expected = pic;
    memcpy(&expected[2000], &pic[2000 + 1280], 14);

    Bytes b{};
    pcr_stamp_take(pic.data(), pic.size(), 9, b.data());
    EXPECT_EQ(b, stamp);
    EXPECT_TRUE(pic == expected);
}

TEST(PcrStamp, StepWrapsAtThe33BitBase)
{
    struct Case {
        const char *rule;
        uint64_t clock, last, step;
    };
    // This base lies 1000 below 2^33, so a stamp whose base is 2003 comes one NTSC picture (3003
    // base units) after it, across the wrap.
    const uint64_t last_base = (1ULL << 33) - 1000;
    const Case cases[] = {
        {"NTSC picture", 5 * NTSC + 17, 4 * NTSC + 17, NTSC},
        {"PAL picture", 2 * PAL, PAL, PAL},
        {"extension borrows from the base", 250 + NTSC + 100, 250, NTSC + 100},
        {"same stamp", 123456, 123456, 0},
        {"from the first picture", NTSC, 0, NTSC},
        {"across the wrap of the base", 2003 * 300, last_base * 300, 644245995000ULL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        EXPECT_EQ(pcr_step(c.clock, c.last), c.step);
    }
}

pcr_stamp stamp_at(uint64_t clock)
{
    // This splits a clock the usual way: the base is clock / 300 and the extension is the
    // remainder, 0..299.
    return pcr_stamp{clock / 300, uint32_t(clock % 300), clock};
}

class PictureClock : public testing::Test {
protected:
    // The debug level is zeroed so that only the warnings a test expects reach the captured
    // output.
    void SetUp() override { global_debug = 0; }

    // Feeds one picture; returns the result and the printed text.
    int feed(int std, uint64_t clock, uint64_t *pcr, std::string *out = nullptr, uint64_t now = 0)
    {
        // Standard output is captured around every check so that its text can be compared exactly.
        testing::internal::CaptureStdout();
        const int r = video_pcr_check(st, std, stamp_at(clock), now, pcr);
        const std::string text = testing::internal::GetCapturedStdout();
        if (out != nullptr)
            *out = text;
        return r;
    }

    video_pcr_state st;
};

// The first picture has no previous stamp, so its step counts as wrong. Yet it returns 0,
// publishes the stamp's clock unchanged and prints nothing. The next good step clears the wrong
// count.
TEST_F(PictureClock, FirstPictureIsTakenAsItIsAndCountsOneWrongStep)
{
    uint64_t pcr = 0;
    std::string out;
    EXPECT_EQ(feed(5, 5000000, &pcr, &out), 0);
    EXPECT_EQ(pcr, 5000000u);
    EXPECT_EQ(out, "");
    EXPECT_EQ(st.wrong_pcr_cnt, 1);
    EXPECT_EQ(st.pcr_cnt, 1);

    EXPECT_EQ(feed(5, 5000000 + NTSC, &pcr, &out), 0);
    EXPECT_EQ(pcr, 5000000 + NTSC);
    EXPECT_EQ(st.wrong_pcr_cnt, 0);
    EXPECT_EQ(out, "");
}

TEST_F(PictureClock, GoodStepsPerStandard)
{
    struct Case {
        const char *rule;
        int std;
        uint64_t step;
        bool good;
    };
    // The SD standards accept either SD interval. Standard 9 accepts half the NTSC interval
    // (450450) or 27 MHz / 60 (450000), but not an SD interval. Any other step, even one tick off,
    // is wrong.
    const Case cases[] = {
        {"NTSC at NTSC rate", 5, NTSC, true},   {"NTSC at PAL rate", 5, PAL, true},
        {"PAL at PAL rate", 6, PAL, true},      {"PAL at NTSC rate", 6, NTSC, true},
        {"NTSC one tick late", 5, NTSC + 1, false}, {"PAL one tick early", 6, PAL - 1, false},
        {"NTSC half a picture", 5, NTSC / 2, false},
        {"720p at 59.94", 9, 450450, true},     {"720p at 60", 9, 450000, true},
        {"720p at an SD rate", 9, NTSC, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        st = video_pcr_state{};
        uint64_t pcr = 0;
        feed(c.std, 27000000, &pcr);
        feed(c.std, 27000000 + c.step, &pcr);
        // A wrong second step makes 2, counting the first picture's 1. The published clock then
        // differs from the stamp because it is a prediction.
        EXPECT_EQ(st.wrong_pcr_cnt, c.good ? 0 : 2) << "the first picture counts one wrong step";
        EXPECT_EQ(pcr == 27000000 + c.step, c.good);
    }
}

TEST_F(PictureClock, WrongStepIsPredictedFromThePreviousPictureClock)
{
    struct Case {
        int std;
        uint64_t interval;
    };
    for (const Case c : {Case{5, NTSC}, Case{6, PAL}, Case{9, 450450}}) {
        SCOPED_TRACE(c.std);
        st = video_pcr_state{};
        uint64_t pcr = 0;
        const uint64_t t0 = 27000000;
        feed(c.std, t0, &pcr, nullptr, 1000);
        feed(c.std, t0 + c.interval, &pcr, nullptr, 2000);
        // The stamp stands still for two pictures, then moves on by one interval.
        std::string out;
        // The stamp repeats, so the step is 0 and wrong. The result is the previous published
        // clock plus one interval. The message shows that prediction, the stamp's base in hex,
        // diff 0x0, and cnt=2, the pictures counted so far. It also shows the host times of this
        // picture and the previous one, 3500 − 2000 = 1500 apart.
        EXPECT_EQ(feed(c.std, t0 + c.interval, &pcr, &out, 3500), 0);
        EXPECT_EQ(pcr, t0 + 2 * c.interval);
        const uint64_t base = (t0 + c.interval) / 300;
        char expected[400];
        snprintf(expected, sizeof expected,
                 "Wrong FPGA_PCR, use faked pcr(%llu), fpga_pcr_base=0x%llx, diff=0x0, cnt=2\n"
                 "Wrong FPGA_PCR, cur_host_time(3500), last_host_time(2000), diff=(1500)\n",
                 static_cast<unsigned long long>(t0 + 2 * c.interval), static_cast<unsigned long long>(base));
        EXPECT_EQ(out, expected);
        // The second still picture is predicted from the first prediction, giving t0 + 3
        // intervals, not from the stamp.
        EXPECT_EQ(feed(c.std, t0 + c.interval, &pcr), 0);
        EXPECT_EQ(pcr, t0 + 3 * c.interval);
        EXPECT_EQ(st.wrong_pcr_cnt, 2);
        // The next good step is measured against the previous stamp: back to the stamps.
        EXPECT_EQ(feed(c.std, t0 + 2 * c.interval, &pcr), 0);
        EXPECT_EQ(pcr, t0 + 2 * c.interval);
        EXPECT_EQ(st.wrong_pcr_cnt, 0);
    }
}

TEST_F(PictureClock, WrapOfTheBaseGetsOnePrediction)
{
    const uint64_t last = ((1ULL << 33) - 1000) * 300;
    uint64_t pcr = 0;
    feed(5, last - NTSC, &pcr);
    feed(5, last, &pcr);
    // The step across the base's wrap is not a good interval, so the last clock plus one NTSC
    // interval is published. The following step of 3003 base units is good again and returns to
    // the stamps.
    EXPECT_EQ(feed(5, 2003 * 300, &pcr), 0);
    EXPECT_EQ(pcr, last + NTSC);
    EXPECT_EQ(feed(5, 5006 * 300, &pcr), 0);
    EXPECT_EQ(pcr, 5006u * 300);
    EXPECT_EQ(st.wrong_pcr_cnt, 0);
}

// Feeds pictures 1..n (stamps good up to good_until, then standing still) and
// returns the number of the first picture whose result is not 0, or 0.
int first_give_up(video_pcr_state &st, int n, int good_until, int good_every = 0)
{
    uint64_t clock = 27000000;
    for (int picture = 1; picture <= n; picture++) {
        // A picture is good while picture ≤ good_until, and after that on every multiple of
        // good_every. On a good picture the clock moves on by one NTSC interval; otherwise it
        // stands still.
        const bool good = picture <= good_until || (good_every && picture % good_every == 0);
        if (good)
            clock += NTSC;
        testing::internal::CaptureStdout();
        uint64_t pcr = 0;
        const int r = video_pcr_check(st, 5, stamp_at(clock), 0, &pcr);
        testing::internal::GetCapturedStdout();
        if (r != 0) {
            EXPECT_EQ(r, VIDEO_PCR_GIVE_UP);
            EXPECT_EQ(st.pcr_cnt, picture - 1) << "the picture that gives up is not counted";
            return picture;
        }
    }
    return 0;
}

TEST_F(PictureClock, GivesUpAfterTwentyWrongStepsOnlyFromPicture62)
{
    struct Case {
        const char *rule;
        int good_until, good_every, gives_up_at;
    };
    // Stamps stopping after picture 49 give wrong steps 50..69, so the twentieth ends the run at
    // 69. Stopping after picture 10 reaches twenty by picture 30, but giving up waits until
    // picture 62. In the third case picture 1 and pictures 2..19 make 19 wrong steps, each good
    // multiple of 20 clears them, and 21..39 again makes 19, so the run never gives up.
    const Case cases[] = {
        {"stamps stop after picture 10", 10, 0, 62},
        {"stamps stop after picture 49", 49, 0, 69},
        {"nineteen wrong steps then a good one, forever", 1, 20, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        st = video_pcr_state{};
        EXPECT_EQ(first_give_up(st, 300, c.good_until, c.good_every), c.gives_up_at);
    }
}

TEST_F(PictureClock, CountGoesOnPastTwoToThe31AndTheGiveUpRuleStillHolds)
{
    // Years into a run: the picture count passes 2^31 - 1 (about 829 days of
    // NTSC pictures) and still counts up, is printed as it is, and twenty wrong
    // steps in a row still end the encoder.
    const int64_t start = 2147483647 - 3;
    uint64_t clock = 27000000;
    // The state is set as if 2147483644 pictures had passed, the last at this clock, so the count
    // goes beyond 2^31 − 1 within the test.
    st.pcr_cnt = start;
    st.last_fpga_pcr = st.last_pcr = clock;
    uint64_t pcr = 0;
    for (int i = 0; i < 10; i++) {
        clock += NTSC;
        ASSERT_EQ(feed(5, clock, &pcr), 0);
        EXPECT_EQ(pcr, clock);
    }
    EXPECT_EQ(st.pcr_cnt, start + 10);
    std::string out;
    int r = 0, wrong = 0;
    while (r == 0 && wrong < 25) {
        r = feed(5, clock, &pcr, &out);  // the stamps stand still
        // The first still picture's warning shows the count after 10 more pictures: 2147483644 +
        // 10 = 2147483654.
        if (r == 0 && wrong++ == 0) {
            EXPECT_NE(out.find("diff=0x0, cnt=2147483654\nWrong FPGA_PCR, cur_host_time"), std::string::npos) << out;
        }
    }
    EXPECT_EQ(r, VIDEO_PCR_GIVE_UP);
    // Nineteen wrong steps return 0. The twentieth returns the give-up value, and that picture is
    // not added to pcr_cnt.
    EXPECT_EQ(wrong, 19) << "the twentieth wrong step in a row gives up";
    EXPECT_EQ(st.pcr_cnt, start + 10 + 19);
}

TEST_F(PictureClock, PredictionsDuringARunAreOnePictureApart)
{
    uint64_t pcr = 0, prev = 0;
    uint64_t clock = 27000000;
    // The loop stops at 61, one picture before the run would give up at 62. So all 51 predictions,
    // pictures 11..61, can be checked.
    for (int picture = 1; picture <= 61; picture++) {
        if (picture <= 10)
            clock += NTSC;
        ASSERT_EQ(feed(5, clock, &pcr), 0) << picture;
        if (picture > 10) {
            EXPECT_EQ(pcr - prev, NTSC) << picture;
        }
        prev = pcr;
    }
}

TEST_F(PictureClock, DebugPrintsAtTheirLevels)
{
    std::string out;
    uint64_t pcr = 0;
    global_debug = 2002;
    // At level 2002 the first picture prints its clock in decimal and the difference from the last
    // clock, which starts at 0. 0x12345 × 300 + 0x101 = 22369757. It then prints the base as 8 hex
    // digits and the extension in hex.
    feed(5, 0x12345 * 300 + 0x101, &pcr, &out, 100);  // pcr_cnt 0: printed
    EXPECT_EQ(out, "Fpga_pcr=22369757, diff=22369757\nBase:0x00012345,  Ext:0x101\n");
    feed(5, 0x12345 * 300 + 0x101 + NTSC, &pcr, &out, 200);  // pcr_cnt 1: not printed
    EXPECT_EQ(out, "");

    // Level 2005: the wall-clock intervals of 50 pictures, averaged.
    st = video_pcr_state{};
    global_debug = 2005;
    feed(5, NTSC, &pcr, &out, 40000);
    // At level 2005 the host-time difference is divided by 50: the first picture's 40000 − 0 gives
    // 800.
    EXPECT_EQ(out, "cur_host_time(40000), last_host_time(0), diff=(800)\n");
    for (int i = 2; i <= 50; i++) {
        feed(5, i * NTSC, &pcr, &out, 40000 + (i - 1) * 33000);
        EXPECT_EQ(out, "");
    }
    feed(5, 51 * NTSC, &pcr, &out, 40000 + 50 * 33000);
    // Fifty pictures after the first print, (1690000 − 40000) / 50 = 33000 is printed. The last
    // host time shown is the previous picture's, 40000 + 49 × 33000.
    EXPECT_EQ(out, "cur_host_time(1690000), last_host_time(1657000), diff=(33000)\n");
}

Buffer_Handle make_picture(const Bytes &stamp)
{
    Buffer_Attrs attrs = Buffer_Attrs_DEFAULT;
    Buffer_Handle h = Buffer_create(PICTURE_SIZE, &attrs);
    EXPECT_NE(h, nullptr);
    uint8_t *p = reinterpret_cast<uint8_t *>(Buffer_getUserPtr(h));
    // Every byte is 0x80, so hiding leaves 0x80 at the stamp places. The stamp's even bytes go to
    // the chroma plane and its odd bytes to luma, matching the interleaved read order.
    memset(p, 0x80, PICTURE_SIZE);
    for (int i = 0; i < 7; i++) {
        p[432000 + 720 + i] = stamp[2 * i];
        p[720 + i] = stamp[2 * i + 1];
    }
    return h;
}

// The module keeps one state for the process: one scenario drives it.
TEST(CalcVideoPcr, ReadsPublishesAndChecksThePictureStamp)
{
    global_debug = 0;
    // The mux locks are set up before any call, presumably because they guard the shared clock
    // that get_video_pcr reads.
    mux_locks_init();
    uint64_t pcr = 99;
    std::string out;

    // 1080 lines carry no stamp: clock 0, nothing published, nothing counted.
    Buffer_Handle hd = make_picture(stamp_bytes(5000, 0));
    testing::internal::CaptureStdout();
    // Standard 13, a 1080-line picture, is refused with a printed line each time. It gives clock 0
    // through a non-null pointer and leaves the shared clock at 0.
    EXPECT_EQ(calc_video_pcr(hd, 13, &pcr), 0);
    EXPECT_EQ(calc_video_pcr(hd, 13, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "standard is not been supported!\nstandard is not been supported!\n");
    EXPECT_EQ(pcr, 0u);
    EXPECT_EQ(get_video_pcr(), 0u);
    Buffer_delete(hd);

    // First NTSC picture, printed at level 2003, stamp hidden.
    global_debug = 2003;
    Buffer_Handle h1 = make_picture(stamp_bytes(0x12345, 0x101, 0xA5));
    testing::internal::CaptureStdout();
    EXPECT_EQ(calc_video_pcr(h1, 5, &pcr), 0);
    // Level 2003 prints the 14 raw bytes in read order. This includes the noise bits of
    // stamp_bytes with 0xA5, which the decoding ignores.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "pcr_bytes:\n"
              "a1 05 a5 a5 a5 45 a3 25 a1 05 a0 05 a4 a5 \n");
    EXPECT_EQ(pcr, 0x12345u * 300 + 0x101);
    EXPECT_EQ(get_video_pcr(), pcr);
    const uint8_t *p = reinterpret_cast<uint8_t *>(Buffer_getUserPtr(h1));
    for (size_t i : {size_t(720), size_t(726), size_t(432720), size_t(432726)})
        EXPECT_EQ(p[i], 0x80) << i;
    Buffer_delete(h1);

    // A picture whose stamp stood still: predicted clock to the caller, the
    // stamp as read in the shared clock. A null pcr is accepted.
    global_debug = 0;
    Buffer_Handle h2 = make_picture(stamp_bytes(0x12345, 0x101));
    testing::internal::CaptureStdout();
    // The same stamp again gives a step of 0. The caller gets the stamp plus one NTSC interval,
    // and the shared clock keeps the stamp exactly as it was read.
    EXPECT_EQ(calc_video_pcr(h2, 5, &pcr), 0);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(pcr, 0x12345u * 300 + 0x101 + NTSC);
    EXPECT_EQ(get_video_pcr(), 0x12345u * 300 + 0x101);
    EXPECT_EQ(out.rfind("Wrong FPGA_PCR, use faked pcr(", 0), 0u) << out;
    Buffer_delete(h2);

    // This step is measured from the last stamp, not from the prediction: 3003 base units, a good
    // NTSC step. So the stamp is published and nothing is printed.
    Buffer_Handle h3 = make_picture(stamp_bytes(0x12345 + 3003, 0x101));
    testing::internal::CaptureStdout();
    EXPECT_EQ(calc_video_pcr(h3, 5, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(get_video_pcr(), (0x12345u + 3003) * 300 + 0x101);
    Buffer_delete(h3);
}

}  // namespace
