// The V4L2 capture device: standard detection, formats, buffer I/O, and the
// pictures it delivers, stamped with the board clock on line 1.
#include <linux/videodev2.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/board/clock.h"
#include "platform/board/video_device.h"
#include "platform/board/video_signal.h"
#include "tests/board/board_fixture.h"
#include "tests/eventually.h"

namespace {

using boardtest::conf;
using boardtest::fresh_board;

constexpr size_t capture_size = 864000;  // the system's capture buffer: a PAL picture plus 34560

struct Video {
    int fd;
    Video() { fd = dev::open("/dev/video0", O_RDWR); }
    ~Video() { dev::close(fd); }
    int io(unsigned long request, void *arg) { return dev::ioctl(fd, request, arg); }

    // The format set as the system's capture creation sets it.
    v4l2_format set_format(v4l2_std_id std, unsigned width, unsigned height)
    {
        EXPECT_EQ(io(VIDIOC_S_STD, &std), 0);
        v4l2_format f{};
        f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        EXPECT_EQ(io(VIDIOC_G_FMT, &f), 0);
        f.fmt.pix.width = width;
        f.fmt.pix.height = height;
        f.fmt.pix.bytesperline = width;
        f.fmt.pix.pixelformat = board::pix_fmt_y8c8;
        EXPECT_EQ(io(VIDIOC_TRY_FMT, &f), 0);
        EXPECT_EQ(io(VIDIOC_S_FMT, &f), 0);
        return f;
    }
    int reqbufs(unsigned count, uint32_t memory)
    {
        v4l2_requestbuffers r{};
        r.count = count;
        r.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        r.memory = memory;
        return io(VIDIOC_REQBUFS, &r) == 0 ? int(r.count) : -1;
    }
    int queue_user(unsigned index, uint8_t *mem, size_t length)
    {
        v4l2_buffer b{};
        b.index = index;
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_USERPTR;
        b.m.userptr = reinterpret_cast<unsigned long>(mem);
        b.length = uint32_t(length);
        return io(VIDIOC_QBUF, &b);
    }
    int stream(bool on)
    {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        return io(on ? VIDIOC_STREAMON : VIDIOC_STREAMOFF, &type);
    }
    int dequeue(v4l2_buffer &b, uint32_t memory = V4L2_MEMORY_USERPTR)
    {
        b = {};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = memory;
        return io(VIDIOC_DQBUF, &b);
    }
};

TEST(VideoDevice, DeliversPicturesStampedOnLineOneOneFrameApart)
{
    struct Case {
        const char *conf;
        v4l2_std_id std;
        unsigned height;
        uint64_t step;
    } cases[] = {
        {"standard = NTSC\ntime_scale = 4\nclock = stepped\n", V4L2_STD_NTSC, 480, 900900},
        {"standard = PAL\ntime_scale = 4\nclock = stepped\n", V4L2_STD_PAL, 576, 1080000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.conf);
        fresh_board(conf(c.conf));
        Video v;
        ASSERT_GE(v.fd, 0);
        v.set_format(c.std, 720, c.height);
        ASSERT_EQ(v.reqbufs(4, V4L2_MEMORY_USERPTR), 4);
        std::vector<std::vector<uint8_t>> mem(4, std::vector<uint8_t>(capture_size));
        for (unsigned i = 0; i < 4; ++i)
            ASSERT_EQ(v.queue_user(i, mem[i].data(), capture_size), 0);
        ASSERT_EQ(v.stream(true), 0);

        uint64_t previous = 0;
        uint32_t previous_seq = 0;
        for (int n = 0; n < 8; ++n) {
            v4l2_buffer b;
            ASSERT_EQ(v.dequeue(b), 0);
            EXPECT_EQ(b.bytesused, 720u * c.height * 2);
            uint8_t *pic = mem[b.index].data();
            uint8_t stamp[14];
            boardtest::sd_stamp_bytes(pic, capture_size, stamp);
            uint64_t clock = boardtest::decode_picture_stamp(stamp);
            // The stamp is the board clock at the start of the picture of that sequence number.
            EXPECT_EQ(clock, board::picture_start(b.sequence));
            EXPECT_LE(clock, board::clock_now());
            if (n > 0) {
                EXPECT_EQ(clock - previous, c.step);
                EXPECT_EQ(b.sequence, previous_seq + 1);
            }
            previous = clock;
            previous_seq = b.sequence;
            // Only the bits that carry the stamp differ from line 2 below them.
            for (size_t plane : {size_t(0), capture_size / 2}) {
                const uint8_t *l1 = pic + plane + 720, *l2 = pic + plane + 1440;
                uint8_t carrier_mask[7] = {0x0F, 0x01, 0x0F, 0x0F, 0x0F, 0x0F, 0x01};  // chroma bytes
                if (plane == 0) {
                    for (uint8_t &m : carrier_mask)
                        m = m == 0x01 ? 0x00 : 0xF0;  // luma bytes: high nibbles of b1..b11
                }
                for (int i = 0; i < 7; ++i)
                    EXPECT_EQ(l1[i] & ~carrier_mask[i], l2[i] & ~carrier_mask[i]) << "plane " << plane << " byte " << i;
                EXPECT_EQ(0, std::memcmp(l1 + 7, l2 + 7, 713));
            }
            ASSERT_EQ(v.queue_user(b.index, pic, capture_size), 0);
        }
        EXPECT_EQ(v.stream(false), 0);
    }
}

TEST(VideoDevice, DriverBuffersAreMappedAndFilledLikeUserBuffers)
{
    fresh_board(conf("time_scale = 4\nclock = stepped\n"));
    Video v;
    v4l2_format f = v.set_format(V4L2_STD_NTSC, 720, 480);
    ASSERT_EQ(v.reqbufs(3, V4L2_MEMORY_MMAP), 3);
    std::vector<uint8_t *> maps;
    for (unsigned i = 0; i < 3; ++i) {
        v4l2_buffer b{};
        b.index = i;
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        ASSERT_EQ(v.io(VIDIOC_QUERYBUF, &b), 0);
        EXPECT_EQ(b.length, f.fmt.pix.sizeimage);
        void *p = dev::mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, v.fd, b.m.offset);
        ASSERT_NE(p, MAP_FAILED);
        maps.push_back(static_cast<uint8_t *>(p));
        ASSERT_EQ(v.io(VIDIOC_QBUF, &b), 0);
        EXPECT_TRUE(b.flags & V4L2_BUF_FLAG_QUEUED);
    }
    ASSERT_EQ(v.stream(true), 0);
    uint64_t previous = 0;
    for (int n = 0; n < 4; ++n) {
        v4l2_buffer b;
        ASSERT_EQ(v.dequeue(b, V4L2_MEMORY_MMAP), 0);
        uint8_t stamp[14];
        boardtest::sd_stamp_bytes(maps[b.index], b.length, stamp);
        uint64_t clock = boardtest::decode_picture_stamp(stamp);
        if (n > 0) {
            EXPECT_EQ(clock - previous, 900900u);
        }
        previous = clock;
        ASSERT_EQ(v.io(VIDIOC_QBUF, &b), 0);
    }
    v.stream(false);
    for (uint8_t *p : maps)
        EXPECT_EQ(dev::munmap(p, f.fmt.pix.sizeimage), 0);
}

TEST(VideoDevice, RefusesBuffersTooSmallForThePicture)
{
    fresh_board(conf("standard = 720p\n"));
    Video v;
    std::vector<uint8_t> mem(capture_size + 1);

    // Standard definition: one byte short of a picture is refused, a full picture is taken.
    v.set_format(V4L2_STD_NTSC, 720, 480);
    ASSERT_EQ(v.reqbufs(2, V4L2_MEMORY_USERPTR), 2);
    EXPECT_EQ(v.queue_user(0, mem.data(), 720 * 480 * 2 - 1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(v.queue_user(0, mem.data(), 720 * 480 * 2), 0);
    ASSERT_EQ(v.reqbufs(0, V4L2_MEMORY_USERPTR), 0);

    // 720p on the component input: the system's 864000-byte buffers are too small.
    int input = 1;
    ASSERT_EQ(v.io(VIDIOC_S_INPUT, &input), 0);
    v4l2_format f = v.set_format(board::std_720p_60, 1280, 720);
    EXPECT_EQ(f.fmt.pix.sizeimage, 1280u * 720 * 2);
    ASSERT_EQ(v.reqbufs(4, V4L2_MEMORY_USERPTR), 4);
    EXPECT_EQ(v.queue_user(0, mem.data(), capture_size), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(VideoDevice, InputsReportTheSignalForStandardDetection)
{
    struct Case {
        const char *conf;
        v4l2_std_id composite, component;  // QUERYSTD on each input
    } cases[] = {
        {"standard = NTSC\n", V4L2_STD_NTSC, V4L2_STD_UNKNOWN},
        {"standard = PAL\n", V4L2_STD_PAL, V4L2_STD_UNKNOWN},
        {"standard = 720p\n", V4L2_STD_UNKNOWN, board::std_720p_60},
        {"standard = 1080\n", V4L2_STD_UNKNOWN, board::std_1080_30},
        {"standard = PAL\nvideo_signal = absent\n", V4L2_STD_UNKNOWN, V4L2_STD_UNKNOWN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.conf);
        fresh_board(conf(c.conf));
        Video v;
        const char *names[] = {"COMPOSITE", "COMPONENT"};
        v4l2_std_id expected[] = {c.composite, c.component};
        for (int i = 0; i < 2; ++i) {
            v4l2_input in{};
            in.index = uint32_t(i);
            ASSERT_EQ(v.io(VIDIOC_ENUMINPUT, &in), 0);
            EXPECT_STREQ(reinterpret_cast<char *>(in.name), names[i]);
            EXPECT_EQ(in.status == 0, expected[i] != V4L2_STD_UNKNOWN);
            ASSERT_EQ(v.io(VIDIOC_S_INPUT, &i), 0);
            int got = -1;
            ASSERT_EQ(v.io(VIDIOC_G_INPUT, &got), 0);
            EXPECT_EQ(got, i);
            v4l2_std_id std = 1;
            ASSERT_EQ(v.io(VIDIOC_QUERYSTD, &std), 0);
            EXPECT_EQ(std, expected[i]);
        }
        v4l2_input in{};
        in.index = 2;
        EXPECT_EQ(v.io(VIDIOC_ENUMINPUT, &in), -1);
        EXPECT_EQ(errno, EINVAL);
    }
}

TEST(VideoDevice, AnswersTheCapabilityCropAndStandardRequests)
{
    fresh_board();
    Video v;
    v4l2_capability cap{};
    ASSERT_EQ(v.io(VIDIOC_QUERYCAP, &cap), 0);
    EXPECT_TRUE(cap.capabilities & V4L2_CAP_VIDEO_CAPTURE);
    EXPECT_TRUE(cap.capabilities & V4L2_CAP_STREAMING);

    v4l2_std_id pal = 0xFF, std = 0;
    ASSERT_EQ(v.io(VIDIOC_S_STD, &pal), 0);
    ASSERT_EQ(v.io(VIDIOC_G_STD, &std), 0);
    EXPECT_EQ(std, V4L2_STD_PAL);
    v4l2_std_id hd = board::std_720p_60;
    EXPECT_EQ(v.io(VIDIOC_S_STD, &hd), -1) << "an HD standard on the composite input";
    EXPECT_EQ(errno, EINVAL);

    v4l2_cropcap crop{};
    crop.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(v.io(VIDIOC_CROPCAP, &crop), 0);
    EXPECT_EQ(crop.bounds.width, 720u);
    EXPECT_EQ(crop.bounds.height, 576u);
    crop.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    EXPECT_EQ(v.io(VIDIOC_CROPCAP, &crop), -1);

    // TRY_FMT adjusts instead of failing: the standard's size, Y8C8, lines at least the width.
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.width = 100;
    f.fmt.pix.height = 100;
    f.fmt.pix.bytesperline = 10;
    f.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
    ASSERT_EQ(v.io(VIDIOC_TRY_FMT, &f), 0);
    EXPECT_EQ(f.fmt.pix.width, 720u);
    EXPECT_EQ(f.fmt.pix.height, 576u);
    EXPECT_EQ(f.fmt.pix.bytesperline, 720u);
    EXPECT_EQ(f.fmt.pix.pixelformat, 0x38433859u);
    EXPECT_EQ(f.fmt.pix.sizeimage, 720u * 576 * 2);

    int bogus = 0;
    EXPECT_EQ(v.io(_IOR('V', 99, int), &bogus), -1);
    EXPECT_EQ(errno, ENOTTY);
}

TEST(VideoDevice, NoPicturesWithoutSignalAndDequeueTimesOut)
{
    struct Case {
        const char *conf;
        int pictures;  // delivered before the pictures stop
    } cases[] = {
        {"time_scale = 200\nclock = stepped\nvideo_signal = absent\n", 0},
        {"time_scale = 200\nclock = stepped\nstandard = PAL\n", 0},  // the device is set to NTSC: no lock on PAL
        {"time_scale = 10\nclock = stepped\npictures_stop_from = 40\n", 39},  // pictures 1 to 39 (0 was under way)
        {"time_scale = 200\nvideo_signal = absent\n", 0},  // and the real clock's own wait
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.conf);
        fresh_board(conf(c.conf));
        Video v;
        v.set_format(V4L2_STD_NTSC, 720, 480);
        std::vector<std::vector<uint8_t>> mem(2, std::vector<uint8_t>(capture_size));
        ASSERT_EQ(v.reqbufs(2, V4L2_MEMORY_USERPTR), 2);
        for (unsigned i = 0; i < 2; ++i)
            ASSERT_EQ(v.queue_user(i, mem[i].data(), capture_size), 0);
        ASSERT_EQ(v.stream(true), 0);
        v4l2_buffer b;
        uint32_t last = 0;
        int delivered = 0;
        uint64_t asked = board::clock_now();  // board time of the last dequeue request
        while (v.dequeue(b) == 0) {
            last = b.sequence;
            ++delivered;
            ASSERT_EQ(v.queue_user(b.index, mem[b.index].data(), capture_size), 0);
            asked = board::clock_now();
        }
        EXPECT_EQ(errno, EIO);
        // The dequeue gives up after ten board seconds without a picture.
        EXPECT_GE(board::clock_now(), asked + board::dqbuf_timeout_ticks);
        if (board::clock_stepped()) {
            EXPECT_EQ(board::clock_now(), asked + board::dqbuf_timeout_ticks);
            EXPECT_EQ(delivered, c.pictures);
            if (c.pictures > 0) {
                EXPECT_EQ(last, 39u);
            }
        } else {
            EXPECT_EQ(delivered, c.pictures);
            // Ten board seconds, not ten wall seconds: at 200 times the wall
            // clock those would have been 2000 board seconds.
            EXPECT_LT(board::clock_now(), asked + 200 * board::dqbuf_timeout_ticks);
        }
    }
}

TEST(VideoDevice, StreamOffWakesABlockedDequeue)
{
    // A stepped clock at a hundredth of real time: the dequeue moves it on as
    // it starts to wait (nothing else does), and would give up only after a
    // thousand wall seconds.
    fresh_board(conf("video_signal = absent\nclock = stepped\ntime_scale = 0.01\n"));
    const uint64_t start = board::clock_now();
    Video v;
    v.set_format(V4L2_STD_NTSC, 720, 480);
    std::vector<uint8_t> mem(capture_size);
    ASSERT_EQ(v.reqbufs(1, V4L2_MEMORY_USERPTR), 1);
    ASSERT_EQ(v.queue_user(0, mem.data(), capture_size), 0);
    ASSERT_EQ(v.stream(true), 0);
    int result = 0, error = 0;
    // A real clock is at least 270 ticks on when the dequeue starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread waiter([&] {
        v4l2_buffer b;
        result = v.dequeue(b);
        error = errno;
    });
    // Once the clock has moved the dequeue waits, or is about to with the
    // device held: the stream-off that follows comes while it waits.
    EXPECT_TRUE(testwait::eventually([&] { return board::clock_now() > start; })) << "the dequeue never started to wait";
    EXPECT_EQ(v.stream(false), 0);
    waiter.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, EINVAL);
}

}  // namespace

namespace {

TEST(PictureStamp, WritesTheFourteenBytesWhereEachStandardCarriesThem)
{
    // Base 0x189ABCDEF (bit 32 set), extension 299 (bit 8 set), on a zero picture.
    const uint64_t stamp = 0x189ABCDEFull * 300 + 299;
    const uint8_t expected[14] = {0x0B, 0x20, 0x01, 0x00, 0x0F, 0xE0, 0x0D,
                                  0xC0, 0x0B, 0xA0, 0x09, 0x80, 0x01, 0x00};
    std::vector<uint8_t> pic(capture_size, 0);

    // Standard definition: line 1 of both planes, chroma byte first.
    board::stamp_picture(pic.data(), pic.size(), 720, board::VideoStandard::ntsc, stamp);
    uint8_t got[14];
    boardtest::sd_stamp_bytes(pic.data(), pic.size(), got);
    EXPECT_EQ(std::vector<uint8_t>(got, got + 14), std::vector<uint8_t>(expected, expected + 14));
    EXPECT_EQ(boardtest::decode_picture_stamp(got), stamp);
    EXPECT_EQ(std::count(pic.begin(), pic.end(), 0), std::ptrdiff_t(capture_size - 12)) << "nothing else written";

    // 720p: the fourteen bytes from offset 2000.
    std::fill(pic.begin(), pic.end(), 0);
    board::stamp_picture(pic.data(), pic.size(), 1280, board::VideoStandard::p720, stamp);
    EXPECT_EQ(std::vector<uint8_t>(pic.begin() + 2000, pic.begin() + 2014),
              std::vector<uint8_t>(expected, expected + 14));
    EXPECT_EQ(boardtest::decode_picture_stamp(pic.data() + 2000), stamp);

    // 1080 lines carry none.
    std::fill(pic.begin(), pic.end(), 0);
    board::stamp_picture(pic.data(), pic.size(), 1920, board::VideoStandard::i1080, stamp);
    EXPECT_EQ(std::count(pic.begin(), pic.end(), 0), std::ptrdiff_t(capture_size));
}

}  // namespace
