// The board's measuring points: pictures handed out, records taken, and the
// CPU time of the board's own simulation work.
#include <linux/videodev2.h>

#include <chrono>
#include <vector>

#include "platform/board/probe.h"
#include "platform/board/video_device.h"
#include "platform/board/video_signal.h"
#include "tests/board/board_fixture.h"

namespace {

using boardtest::conf;
using boardtest::fresh_board;

// Nanoseconds on the steady clock, the same scale the probe's steady_ns fields are compared
// against below.
int64_t steady_now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Builds a 198-byte record: a 10-byte header of kind, sequence and a little-endian 64-bit pts at
// offsets 2 to 9, then a 188-byte packet of 0xFF whose bytes 0, 1 and 3 are set to 0x47, 0x1F and
// 0x10.
std::vector<uint8_t> record(uint8_t kind, uint8_t seq, uint64_t pts)
{
    std::vector<uint8_t> r(10 + 188, 0xFF);
    r[0] = kind;
    r[1] = seq;
    bytes::put64le(r.data() + 2, pts);
    r[10] = 0x47;
    r[11] = 0x1F;
    r[13] = 0x10;
    return r;
}

TEST(BoardProbe, NotesEachRecordsHeaderAndKeepsNoMoreThanItsRoom)
{
    fresh_board();
    int fd = dev::open("/dev/kudp", O_RDWR);
    ASSERT_GE(fd, 0);
    // Written before probe_start, so the zero count just after the start shows earlier records are
    // not carried in.
    std::vector<uint8_t> before = record(0, 0, 1);
    ASSERT_EQ(dev::write(fd, before.data(), before.size()), ssize_t(before.size()));

    board::probe_start(1);  // room for 16 records
    EXPECT_EQ(board::probe_record_count(), 0u) << "records before the start are not counted";
    // t0 and t1 bracket all twenty writes, so every kept record's steady_ns must fall between
    // them.
    int64_t t0 = steady_now();
    for (unsigned i = 0; i < 20; ++i) {
        // Kind cycles 0, 1, 2 and the pts reaches above 32 bits, so a header field read short
        // would show in the checks.
        std::vector<uint8_t> r = record(uint8_t(i % 3), uint8_t(i), 0x1'2345'6789ull + i);
        ASSERT_EQ(dev::write(fd, r.data(), r.size()), ssize_t(r.size()));
    }
    int64_t t1 = steady_now();
    // Nine bytes is shorter than the 10-byte header, and the write is refused with -1.
    std::vector<uint8_t> bad(9, 0);
    EXPECT_EQ(dev::write(fd, bad.data(), bad.size()), -1);

    EXPECT_EQ(board::probe_record_count(), 20u) << "a refused record is not noted";
    std::vector<board::ProbeRecord> kept = board::probe_records();
    // The count reached 20 but only 16 are kept, and finding sequence i at position i shows these
    // are the first sixteen: records past the room are dropped, not written over the oldest.
    ASSERT_EQ(kept.size(), 16u);
    for (unsigned i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(kept[i].kind, i % 3);
        EXPECT_EQ(kept[i].sequence, i);
        EXPECT_EQ(kept[i].pts, 0x1'2345'6789ull + i);
        EXPECT_GE(kept[i].steady_ns, t0);
        EXPECT_LE(kept[i].steady_ns, t1);
        if (i > 0) {
            EXPECT_GE(kept[i].steady_ns, kept[i - 1].steady_ns);
        }
    }
    dev::close(fd);
}

TEST(BoardProbe, NotesEachPictureHandedOutAndTheDrawingsCpuTime)
{
    fresh_board(conf("standard = NTSC\ntime_scale = 20\n"));
    int fd = dev::open("/dev/video0", O_RDWR);
    ASSERT_GE(fd, 0);
    v4l2_std_id std = V4L2_STD_NTSC;
    ASSERT_EQ(dev::ioctl(fd, VIDIOC_S_STD, &std), 0);
    v4l2_requestbuffers r{};
    r.count = 2;
    r.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    r.memory = V4L2_MEMORY_USERPTR;
    ASSERT_EQ(dev::ioctl(fd, VIDIOC_REQBUFS, &r), 0);
    constexpr size_t size = 864000;
    std::vector<std::vector<uint8_t>> mem(2, std::vector<uint8_t>(size));
    auto queue = [&](unsigned i) { return boardtest::queue_user_buffer(fd, i, mem[i]); };
    ASSERT_EQ(queue(0), 0);
    ASSERT_EQ(queue(1), 0);
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(dev::ioctl(fd, VIDIOC_STREAMON, &type), 0);

    // Started after STREAMON and the first queuing, so only the five dequeues in the loop below
    // are noted.
    board::probe_start(8);
    std::vector<uint32_t> sequences;
    std::vector<int64_t> returned;
    for (int n = 0; n < 5; ++n) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_USERPTR;
        ASSERT_EQ(dev::ioctl(fd, VIDIOC_DQBUF, &b), 0);
        // Taken right after each dequeue returns: a picture's steady_ns must be no later than its
        // own return and later than the previous one, so each picture is noted inside its own
        // dequeue.
        returned.push_back(steady_now());
        sequences.push_back(b.sequence);
        // The same index goes straight back, so the two buffers keep circulating.
        ASSERT_EQ(queue(b.index), 0);
    }
    std::vector<board::ProbePicture> pics = board::probe_pictures();
    ASSERT_EQ(pics.size(), 5u);
    EXPECT_EQ(board::probe_picture_count(), 5u);
    for (size_t i = 0; i < pics.size(); ++i) {
        EXPECT_EQ(pics[i].number, sequences[i]);
        EXPECT_EQ(pics[i].stamp, board::picture_stamp(sequences[i]));
        EXPECT_LE(pics[i].steady_ns, returned[i]);
        if (i > 0) {
            EXPECT_GT(pics[i].steady_ns, returned[i - 1]);
        }
    }
    EXPECT_GT(board::probe_device_cpu_ns(), 0) << "drawing five pictures takes CPU time";
    dev::ioctl(fd, VIDIOC_STREAMOFF, &type);
    dev::close(fd);
}

}  // namespace
