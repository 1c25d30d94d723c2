// The board clock: time_scale speeds every device up together, so pictures,
// audio packets and the streaming driver's counter stay in step; the stamp
// faults act on the pictures the capture device delivers.
#include <linux/videodev2.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/board/audio_capture.h"
#include "platform/board/clock.h"
#include "platform/board/kudp.h"
#include "platform/board/video_device.h"
#include "platform/board/video_signal.h"
#include "tests/board/board_fixture.h"

namespace {

using boardtest::conf;
using boardtest::fresh_board;

constexpr size_t capture_size = 864000;

// Captures `count` pictures through the seam; returns (sequence, decoded stamp) pairs.
std::vector<std::pair<uint32_t, uint64_t>> capture(int count)
{
    int fd = dev::open("/dev/video0", O_RDWR);
    EXPECT_GE(fd, 0);
    v4l2_std_id std = V4L2_STD_NTSC;
    EXPECT_EQ(dev::ioctl(fd, VIDIOC_S_STD, &std), 0);
    v4l2_requestbuffers r{};
    r.count = 4;
    r.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    r.memory = V4L2_MEMORY_USERPTR;
    EXPECT_EQ(dev::ioctl(fd, VIDIOC_REQBUFS, &r), 0);
    std::vector<std::vector<uint8_t>> mem(4, std::vector<uint8_t>(capture_size));
    auto queue = [&](unsigned i) { EXPECT_EQ(boardtest::queue_user_buffer(fd, i, mem[i]), 0); };
    for (unsigned i = 0; i < 4; ++i)
        queue(i);
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    EXPECT_EQ(dev::ioctl(fd, VIDIOC_STREAMON, &type), 0);
    std::vector<std::pair<uint32_t, uint64_t>> out;
    for (int n = 0; n < count; ++n) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_USERPTR;
        if (dev::ioctl(fd, VIDIOC_DQBUF, &b) != 0) {
            ADD_FAILURE() << "DQBUF failed";
            break;
        }
        uint8_t stamp[14];
        boardtest::sd_stamp_bytes(mem[b.index].data(), capture_size, stamp);
        out.emplace_back(b.sequence, boardtest::decode_picture_stamp(stamp));
        queue(b.index);
    }
    dev::close(fd);
    return out;
}

TEST(BoardClock, WallInstantsOfTicksAndTheirLimitOnASlowBoard)
{
    using std::chrono::nanoseconds;
    using std::chrono::steady_clock;
    const uint64_t start = board::Settings{}.clock_start;
    fresh_board(conf("time_scale = 2\n"));
    // Two board seconds are one wall second (rounded up by at most a nanosecond or two).
    const nanoseconds second = board::clock_wall_time(start + 54000000) - board::clock_wall_time(start);
    EXPECT_GE(second.count(), 1000000000);
    EXPECT_LE(second.count(), 1000000002);

    // A board slowed down so far that a device's 10-second limit lies beyond
    // what the wall clock counts: that instant is the farthest one, not some
    // instant of the past.
    fresh_board(conf("time_scale = 0.0000000001\n"));
    EXPECT_EQ(board::clock_wall_time(start + 10 * board::clock_hz), steady_clock::time_point::max());
    EXPECT_EQ(board::clock_wall_time(UINT64_MAX), steady_clock::time_point::max());
    fresh_board();
}

// The board clock read between two wall-clock readings (the narrowest of a
// few tries): the board reading belongs to an instant between them, however
// long the thread was held up in between.
struct Bracket {
    std::chrono::steady_clock::time_point before;
    uint64_t board;
    std::chrono::steady_clock::time_point after;
};
Bracket clocks_together()
{
    Bracket best{{}, 0, {}};
    auto width = std::chrono::steady_clock::duration::max();
    for (int i = 0; i < 200 && width > std::chrono::microseconds(50); ++i) {
        auto w0 = std::chrono::steady_clock::now();
        uint64_t b = board::clock_now();
        auto w1 = std::chrono::steady_clock::now();
        if (w1 - w0 < width) {
            width = w1 - w0;
            best = {w0, b, w1};
        }
    }
    return best;
}

TEST(BoardClock, TimeScaleHoldsTheDevicesInStep)
{
    fresh_board(conf("time_scale = 4\n"));
    const Bracket first = clocks_together();
    boardtest::Fpga fpga;
    fpga.write32(0x10000000, 0);
    fpga.write32(0x10000000, 1);
    // The audio is read as the audio reader reads it: a poll every half millisecond.
    std::atomic<bool> done = false;
    std::vector<uint32_t> audio;
    std::thread reader([&] {
        while (!done) {
            auto more = fpga.read_audio();
            audio.insert(audio.end(), more.begin(), more.end());
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });

    // 24 pictures: 0.8 s of NTSC at four times the wall clock, 0.2 s.
    auto pictures = capture(24);
    done = true;
    reader.join();
    uint64_t after_join = board::clock_now();
    ASSERT_EQ(pictures.size(), 24u);
    // The board clock ran four times as fast as the wall clock between the two
    // readings: no less than over the wall time surely between them, no more
    // than over the wall time around them (give or take a tick of rounding).
    const Bracket last = clocks_together();
    using ns = std::chrono::duration<double, std::nano>;
    const double ticks_per_ns = 4 * 0.027;
    EXPECT_GE(double(last.board - first.board) + 1, ns(last.before - first.after).count() * ticks_per_ns);
    EXPECT_LE(double(last.board - first.board) - 1, ns(last.after - first.before).count() * ticks_per_ns);
    // Pictures come at the standard's rate in board time: each carries the start
    // of its picture of the signal. (A loaded machine may miss some between them.)
    for (size_t i = 0; i < pictures.size(); ++i) {
        EXPECT_EQ(pictures[i].second, board::picture_start(pictures[i].first)) << i;
        if (i > 0) {
            EXPECT_GT(pictures[i].first, pictures[i - 1].first) << i;
        }
    }

    // The audio captured meanwhile ends where the last picture ended.
    uint64_t last_audio = 0;
    for (size_t i = 0; i + 1 < audio.size(); ++i)
        if (audio[i] >> 16 == 0xA5A5)
            last_audio = boardtest::decode_audio_stamp(audio[i], audio[i + 1]);
    // (The reader stopped after the last picture, so the audio reaches at least that far,
    // and no further than the board clock when the reader had stopped. A reader held
    // up by a loaded machine finds only what the full FIFO kept: it then reads on
    // until it has the packet under way at the last picture; a reader held up
    // all along found none at all.)
    uint64_t last_picture = pictures.back().second;
    EXPECT_LE(last_audio, after_join);
    for (int polls = 0; last_audio + 111375 <= last_picture && polls < 20000; ++polls) {
        std::vector<uint32_t> more = fpga.read_audio();
        uint64_t read_at = board::clock_now();
        for (size_t i = 0; i + 1 < more.size(); ++i)
            if (more[i] >> 16 == 0xA5A5) {
                last_audio = boardtest::decode_audio_stamp(more[i], more[i + 1]);
                EXPECT_LE(last_audio, read_at) << "no stamp from the future";
            }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ASSERT_NE(last_audio, 0u) << "no audio packet read";
    EXPECT_GT(last_audio + 111375, last_picture);

    // And the driver's counter is one second behind the same clock.
    int kudp = dev::open("/dev/kudp", O_RDWR);
    uint64_t before_read = board::clock_now();
    uint64_t high = uint32_t(dev::ioctl(kudp, board::kudp::get_pcr_high, 0UL));
    uint64_t low = uint32_t(dev::ioctl(kudp, board::kudp::get_pcr_low, 0UL));
    uint64_t after_read = board::clock_now();
    dev::close(kudp);
    uint64_t counter = high << 32 | low;
    EXPECT_GE(counter + 27000000, before_read);
    EXPECT_LE(counter + 27000000, after_read);
}

TEST(BoardClock, StampFaultsActOnTheDeliveredPictures)
{
    struct Case {
        const char *conf;
        uint64_t fault_from;
        uint64_t step_at_fault, step_after;  // stamp steps at the fault picture and after it
    } cases[] = {
        {"time_scale = 4\nclock = stepped\nstamp_fault = frozen\nstamp_fault_from = 6\n", 6, 0, 0},
        {"time_scale = 4\nclock = stepped\nstamp_fault = jump\nstamp_fault_from = 6\n", 6, 900900 + 27000000, 900900},
        {"time_scale = 4\nclock = stepped\n", 6, 900900, 900900},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.conf);
        fresh_board(conf(c.conf));
        auto pictures = capture(12);
        ASSERT_EQ(pictures.size(), 12u);
        for (size_t i = 1; i < pictures.size(); ++i) {
            auto [seq, stamp] = pictures[i];
            auto [prev_seq, prev_stamp] = pictures[i - 1];
            ASSERT_EQ(seq, prev_seq + 1) << "no picture lost";
            uint64_t step = stamp - prev_stamp;
            if (seq < c.fault_from)
                EXPECT_EQ(step, 900900u) << seq;
            else if (seq == c.fault_from)
                EXPECT_EQ(step, c.step_at_fault) << seq;
            else
                EXPECT_EQ(step, c.step_after) << seq;
        }
    }
}

TEST(BoardClock, StartsAtItsSettingAndStampsCrossThePtsWrap)
{
    // Start 10 pictures before the 33-bit base wraps: the stamps wrap with it.
    const uint64_t wrap = uint64_t(300) << 33;
    uint64_t start = wrap - 10 * 900900;
    fresh_board(conf("time_scale = 4\nclock = stepped\nclock_start = " + std::to_string(start) + "\n"));
    EXPECT_EQ(board::clock_now(), start);
    auto pictures = capture(16);
    ASSERT_EQ(pictures.size(), 16u);
    // The capture started with picture 1 (picture 0 was under way at the stream-on)
    // and lost none: the clock moved only to the end of each picture dequeued.
    EXPECT_EQ(pictures.front().first, 1u);
    EXPECT_EQ(pictures.back().first, 16u);
    EXPECT_EQ(board::clock_now(), start + 17 * 900900ull);
    bool wrapped = false;
    for (size_t i = 1; i < pictures.size(); ++i) {
        uint64_t expected = (start + pictures[i].first * 900900ull) % wrap;
        EXPECT_EQ(pictures[i].second, expected % 2576980377599ull);
        wrapped |= pictures[i].second < pictures[i - 1].second;
    }
    EXPECT_TRUE(wrapped);
}

TEST(BoardClock, SteppedClockMovesOnlyAsTheConsumersWait)
{
    const uint64_t start = 1620000000;
    fresh_board(conf("clock = stepped\n"));
    ASSERT_TRUE(board::clock_stepped());
    EXPECT_EQ(board::clock_now(), start);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        boardtest::Fpga fpga;
        EXPECT_EQ(fpga.reg32(134) & 2, 2u);
    }
    EXPECT_EQ(board::clock_now(), start) << "neither the wall clock nor a register read moves it";

    // A wait moves it on to the time waited for, and never back.
    board::clock_sleep_until(start + 1000);
    EXPECT_EQ(board::clock_now(), start + 1000);
    board::clock_sleep_until(start + 10);
    EXPECT_EQ(board::clock_now(), start + 1000);

    // Threads that wait at once leave it at the latest time waited for.
    std::vector<std::thread> waiters;
    for (uint64_t k = 1; k <= 8; ++k)
        waiters.emplace_back([k, start] {
            for (uint64_t t = 0; t < 1000; ++t)
                board::clock_sleep_until(start + 1000 + t * 8 + k);
        });
    for (std::thread &t : waiters)
        t.join();
    EXPECT_EQ(board::clock_now(), start + 1000 + 999 * 8 + 8);

    // One clock for all devices: a dequeue moves it to the end of the next
    // picture, and the audio FIFO that nobody read meanwhile has filled up.
    fresh_board(conf("time_scale = 100\nclock = stepped\n"));
    boardtest::Fpga fpga;
    fpga.write32(0x10000000, 0);
    fpga.write32(0x10000000, 1);
    auto pictures = capture(1);
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].first, 1u);
    EXPECT_EQ(board::clock_now(), start + 2 * 900900);
    std::vector<uint32_t> audio = fpga.read_audio();
    ASSERT_EQ(audio.size(), 1024u);
    EXPECT_EQ(boardtest::decode_audio_stamp(audio[0], audio[1]), board::audio_stamp(start));
    EXPECT_EQ(board::clock_now(), start + 2 * 900900) << "a FIFO with entries waiting does not move it";
    // Two pictures hold 3203 sample frames: 16 packets and 35 frames of the 17th
    // (3237 entries) had come. Once the FIFO is empty, a poll moves the clock to
    // the end of that packet (3366 frames; a real clock is long past it) and
    // finds the rest of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(fpga.reg32(0x10000000), 17u * 200 - 3237);
    EXPECT_EQ(board::clock_now(), start + 3366 * 1125 / 2);
}

}  // namespace
