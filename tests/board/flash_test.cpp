// pattern = flash: one white picture a second among black ones, and a 1 kHz
// burst on both audio channels from the white picture's start tick.
#include <linux/videodev2.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#include "platform/board/audio_capture.h"
#include "platform/board/pattern.h"
#include "platform/board/video_device.h"
#include "platform/board/video_signal.h"
#include "tests/board/board_fixture.h"

namespace {

using boardtest::conf;
using boardtest::fresh_board;

// The burst as the board should sound it, written out on its own: a 1 kHz sine
// at a quarter of full scale from the start tick, 1152 frames of 48 kHz long.
int expected_burst(double seconds_after_start)
{
    if (seconds_after_start < 0 || seconds_after_start >= 1152 / 48000.0)
        return 0;
    return int(std::lround(8192 * std::sin(2 * std::numbers::pi * 1000 * seconds_after_start)));
}

TEST(FlashPattern, OnePictureASecondIsWhiteAndItsSoundStartsAtItsStartTick)
{
    struct Case {
        const char *standard;
        uint64_t cycle;   // pictures from one white picture to the next
        uint64_t period;  // ticks per picture
    } cases[] = {
        {"NTSC", 30, 900900},
        {"PAL", 25, 1080000},
        {"720p", 60, 450000},
        {"1080", 30, 900000},
    };
    const uint64_t start = 1620000000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.standard);
        fresh_board(conf(std::string("pattern = flash\nstandard = ") + c.standard + "\n"));
        EXPECT_EQ(board::flash_cycle(), c.cycle);
        for (uint64_t n : {uint64_t(0), c.cycle, 7 * c.cycle})
            EXPECT_TRUE(board::flash_picture(n)) << n;
        for (uint64_t n : {uint64_t(1), c.cycle - 1, c.cycle + 1, 2 * c.cycle - 1})
            EXPECT_FALSE(board::flash_picture(n)) << n;

        // Sound: nothing before the first white picture, the burst from each
        // white picture's start tick for 648000 ticks (1152 frames), then silence.
        const uint64_t t0 = start + c.cycle * c.period;  // the second white picture
        EXPECT_EQ(board::last_flash_start(start - 1), board::never);
        EXPECT_EQ(board::last_flash_start(start), start);
        EXPECT_EQ(board::last_flash_start(t0 - 1), start);
        EXPECT_EQ(board::last_flash_start(t0), t0);
        EXPECT_EQ(board::flash_sound(start - 1), 0);
        for (uint64_t after : {uint64_t(0), uint64_t(1), uint64_t(562), uint64_t(6750), uint64_t(20250),
                               uint64_t(647999), uint64_t(648000), uint64_t(27000000 / 2)}) {
            int want = expected_burst(after / 27e6);
            EXPECT_EQ(board::flash_sound(t0 + after), want) << after;
            EXPECT_EQ(board::flash_sound(start + after), want) << after;
        }
        EXPECT_EQ(board::flash_sound(t0 + 6750), 8192) << "a quarter of a cycle in: the crest";
        EXPECT_EQ(board::flash_sound(t0 - 1), 0);
    }
}

TEST(FlashPattern, WhiteAndBlackPicturesFillTheWholePicture)
{
    const size_t length = 864000;
    std::vector<uint8_t> pic(length, 0x55);
    for (auto [pattern, y] : {std::pair{board::Pattern::flash, 235}, std::pair{board::Pattern::black, 16}}) {
        board::draw_picture(pic.data(), length, 720, 480, 720, 0, pattern);
        for (size_t i = 0; i < 720 * 480; ++i) {
            ASSERT_EQ(pic[i], y) << i;
            ASSERT_EQ(pic[length / 2 + i], 128) << i;
        }
    }
}

TEST(FlashPattern, CaptureDeliversTheWhitePictureOfEachSecond)
{
    fresh_board(conf("pattern = flash\ntime_scale = 4\nclock = stepped\n"));
    const size_t size = 864000;
    std::vector<std::vector<uint8_t>> mem(4, std::vector<uint8_t>(size));
    int fd = boardtest::start_ntsc_capture(mem);
    ASSERT_FALSE(testing::Test::HasFailure());
    auto queue = [&](unsigned i) { return boardtest::queue_user_buffer(fd, i, mem[i]); };

    // Every picture delivered is white or black by its number. On a stepped
    // clock none is lost: pictures 1 to 29 are black, picture 30 is white.
    unsigned white = 0, black = 0;
    uint32_t last = 0;
    while (white == 0 && last < 95) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_USERPTR;
        ASSERT_EQ(dev::ioctl(fd, VIDIOC_DQBUF, &b), 0);
        last = b.sequence;
        const uint8_t *pic = mem[b.index].data();
        uint8_t want = b.sequence % 30 == 0 ? 235 : 16;
        (want == 235 ? white : black) += 1;
        // Lines 2 to 479 (line 1 carries the stamp).
        for (size_t i = 2 * 720; i < 480 * 720; i += 719)
            ASSERT_EQ(pic[i], want) << "picture " << b.sequence << " byte " << i;
        ASSERT_EQ(queue(b.index), 0);
    }
    EXPECT_EQ(white, 1u);
    EXPECT_EQ(last, 30u);
    EXPECT_EQ(black, 29u);
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    dev::ioctl(fd, VIDIOC_STREAMOFF, &type);
    dev::close(fd);
}

TEST(FlashPattern, AudioFifoCarriesTheBurstOnBothChannels)
{
    // The capture runs from power-up, when the first white picture starts: its
    // first sample frame is the burst's first. On a stepped clock the FIFO
    // fills only as the polls wait for it, so nothing is lost however late they come.
    fresh_board(conf("pattern = flash\nclock = stepped\n"));
    boardtest::Fpga f;
    std::vector<uint32_t> entries;
    while (entries.size() < 8 * 200) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto more = f.read_audio();
        entries.insert(entries.end(), more.begin(), more.end());
    }
    std::vector<uint32_t> frames;
    for (size_t packet = 0; packet + 200 <= entries.size(); packet += 200) {
        ASSERT_EQ(entries[packet] >> 16, 0xA5A5u) << packet;
        frames.insert(frames.end(), entries.begin() + packet + 2, entries.begin() + packet + 200);
    }
    ASSERT_GE(frames.size(), 1152u + 198);
    for (size_t k = 0; k < frames.size(); ++k) {
        int want = expected_burst(double(k * 1125 / 2) / 27e6);  // the frame's tick, 562.5 apart
        ASSERT_EQ(int16_t(frames[k] >> 16), want) << "left, frame " << k;
        ASSERT_EQ(int16_t(frames[k] & 0xFFFF), want) << "right, frame " << k;
    }
}

}  // namespace
