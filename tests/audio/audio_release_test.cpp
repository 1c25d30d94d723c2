// The audio thread's release of encoded frames against the video clock: which
// frames leave at which video clock, in which order, and when a held frame is
// discarded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/audio.h"
#include "audio/audio_frm_hdr.h"

namespace {

uint64_t g_video_clock = 0;  // 27 MHz
struct Written {
    uint8_t index;
    std::vector<uint8_t> data;
    uint64_t pts;
};
std::vector<Written> g_written;

uint64_t video_clock() { return g_video_clock; }
void write(uint8_t index, const uint8_t *data, int len, uint64_t pts)
{
    g_written.push_back({index, std::vector<uint8_t>(data, data + len), pts});
}

class AudioRelease : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(frm_buf_init(&ring, AUDIO_OUT_SLOT_SIZE, AUDIO_OUT_SLOT_CNT, 0), 0);
        g_written.clear();
        g_video_clock = 0;
    }
    void TearDown() override { frm_buf_free(&ring); }

    // An encoded frame of 5 bytes that names its PTS, as the audio thread queues it.
    void append(uint64_t pts)
    {
        uint8_t e[AUDIO_FRM_HDR_SIZE + 5];
        audio_frm_hdr_put(e, audio_frm_hdr{pts});
        for (int i = 0; i < 5; ++i)
            e[AUDIO_FRM_HDR_SIZE + i] = uint8_t(pts >> (8 * i));
        ASSERT_EQ(frm_buf_write(&ring, e, sizeof e), 0);
    }
    // A release at this video PTS; the clock carries 299 ticks that the division drops.
    void release(uint64_t video_pts)
    {
        g_video_clock = video_pts * 300 + 299;
        audio_release(&ring, st, video_clock, write);
    }
    std::vector<uint64_t> written_pts() const
    {
        std::vector<uint64_t> out;
        for (const Written &w : g_written)
            out.push_back(w.pts);
        return out;
    }
    uint64_t held_pts() const { return st.held_frm_len == -1 ? UINT64_MAX : audio_frm_hdr_get(st.held).pts; }

    frm_buf ring;
    audio_release_state st;
};

constexpr uint64_t kNone = UINT64_MAX;
constexpr uint64_t kWrap = uint64_t(1) << 33;  // the PTS wraps here

TEST_F(AudioRelease, FramesLeaveOnceTheVideoClockIsPastPtsPlus64000)
{
    struct Step {
        std::vector<uint64_t> appended;  // before this release
        uint64_t video_pts;
        std::vector<uint64_t> released;  // all so far
        uint64_t held;
        int waits;
    };
    struct Case {
        const char *rule;
        std::vector<Step> steps;
    } cases[] = {
        {"equal to pts + 64000 waits, one more leaves",
         {{{1000}, 65000, {}, 1000, 1}, {{}, 65001, {1000}, kNone, 0}}},
        {"several due frames leave in one release, oldest first",
         {{{1000, 3160, 5320}, 70000, {1000, 3160, 5320}, kNone, 0}}},
        {"the first frame not due is held, the rest stay queued",
         {{{1000, 3160, 5320, 7480}, 67500, {1000, 3160}, 5320, 1}, {{}, 71481, {1000, 3160, 5320, 7480}, kNone, 0}}},
        {"a clock that does not move holds the frame, one wait per release",
         {{{1000}, 0, {}, 1000, 1}, {{3160}, 0, {}, 1000, 2}, {{5320}, 0, {}, 1000, 3}}},
        {"before the first picture (video PTS 0) a frame a minute in waits",
         {{{5400000}, 0, {}, 5400000, 1}}},
        {"the video PTS has wrapped past 2^33: counted across the wrap",
         {{{kWrap - 1000, kWrap - 999}, 62000, {}, kWrap - 1000, 1},
          {{}, 63001, {kWrap - 1000}, kWrap - 999, 1},
          {{}, 63002, {kWrap - 1000, kWrap - 999}, kNone, 0}}},
        {"frames from after the wrap wait for a video PTS from before it",
         {{{100}, kWrap - 100, {}, 100, 1}}},
        {"a release resets the count of the next held frame",
         {{{1000}, 0, {}, 1000, 1},
          {{3160}, 0, {}, 1000, 2},
          {{}, 65001, {1000}, 3160, 1},
          {{}, 67161, {1000, 3160}, kNone, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        TearDown();
        SetUp();
        st = audio_release_state{};
        for (const Step &s : c.steps) {
            for (uint64_t pts : s.appended)
                append(pts);
            release(s.video_pts);
            EXPECT_EQ(written_pts(), s.released);
            EXPECT_EQ(held_pts(), s.held);
            EXPECT_EQ(st.held_wait_cnt, s.waits);
        }
    }
}

TEST_F(AudioRelease, ReleasedFrameBytesGoToAudioSlotZero)
{
    append(0x0102030405ull);
    release(0x0102030405ull + 64001);
    ASSERT_EQ(g_written.size(), 1u);
    EXPECT_EQ(g_written[0].index, 0);
    EXPECT_EQ(g_written[0].data, (std::vector<uint8_t>{0x05, 0x04, 0x03, 0x02, 0x01}));
    EXPECT_EQ(g_written[0].pts, 0x0102030405ull);
}

TEST_F(AudioRelease, HeldFrameIsDiscardedAtThe51stWaitAndTheNextCountsAfresh)
{
    // One frame per release while the video clock stands still.
    for (int r = 1; r <= 50; ++r) {
        append(uint64_t(r) * 2160);
        release(0);
        ASSERT_EQ(held_pts(), 2160u) << r;
        ASSERT_EQ(st.held_wait_cnt, r);
    }
    append(51 * 2160);
    release(0);  // the 51st release at which it has to stay
    EXPECT_EQ(st.held_frm_len, -1);
    EXPECT_EQ(st.held_wait_cnt, 0);

    append(52 * 2160);
    release(0);  // the next oldest is taken and counts its first wait
    EXPECT_EQ(held_pts(), 2 * 2160u);
    EXPECT_EQ(st.held_wait_cnt, 1);
    EXPECT_TRUE(g_written.empty());

    // The queue behind it still leaves in order once the clock moves.
    release(52 * 2160 + 64001);
    EXPECT_EQ(g_written.size(), 51u);
    EXPECT_EQ(g_written.front().pts, 2 * 2160u);
    EXPECT_EQ(g_written.back().pts, 52 * 2160u);
}

TEST_F(AudioRelease, EmptyRingAndEntriesWithoutAFrameHoldNothing)
{
    st.held_wait_cnt = 7;
    release(1000000);
    EXPECT_EQ(st.held_frm_len, -1);
    EXPECT_EQ(st.held_wait_cnt, 7) << "unchanged when nothing is held";

    uint8_t hdrOnly[AUDIO_FRM_HDR_SIZE];
    audio_frm_hdr_put(hdrOnly, audio_frm_hdr{5});
    ASSERT_EQ(frm_buf_write(&ring, hdrOnly, sizeof hdrOnly), 0);
    append(10);
    release(1000000);
    EXPECT_EQ(st.held_frm_len, -1);
    EXPECT_TRUE(g_written.empty()) << "the release ends at the entry without a frame";
    release(1000000);
    EXPECT_EQ(written_pts(), std::vector<uint64_t>{10});
}

}  // namespace
