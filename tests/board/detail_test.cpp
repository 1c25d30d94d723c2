// pattern = detail: fine detail in luma and chroma that moves from picture to
// picture in a way no single motion predicts, with an object whose texture
// moves with it; the picture stamps on line 1 stay readable.
#include <linux/videodev2.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "platform/board/pattern.h"
#include "platform/board/video_device.h"
#include "platform/board/video_signal.h"
#include "tests/board/board_fixture.h"

namespace {

using boardtest::conf;
using boardtest::fresh_board;

struct Picture {
    unsigned width, height, bytesperline;
    size_t length;
    std::vector<uint8_t> buf;

    Picture(unsigned w, unsigned h, unsigned bpl, size_t len, uint64_t n, uint8_t fill = 0x55)
        : width(w), height(h), bytesperline(bpl), length(len), buf(len, fill)
    {
        board::draw_picture(buf.data(), length, width, height, bytesperline, n, board::Pattern::detail);
    }
    uint8_t y(unsigned x, unsigned line) const { return buf[size_t(line) * bytesperline + x]; }
    uint8_t c(unsigned x, unsigned line) const { return buf[length / 2 + size_t(line) * bytesperline + x]; }
};

// Spread and fine detail of one sample kind: the standard deviation, and the
// mean difference between horizontal neighbours `step` bytes apart.
struct Detail {
    double sd, neighbour;
};

template <class Sample>
Detail detail_of(const Picture &p, unsigned first, unsigned step, Sample sample)
{
    double sum = 0, sq = 0, diff = 0;
    size_t n = 0, nd = 0;
    for (unsigned line = 0; line < p.height; ++line)
        for (unsigned x = first; x < p.width; x += step) {
            double v = sample(x, line);
            sum += v;
            sq += v * v;
            ++n;
            if (x + step < p.width) {
                diff += std::abs(int(sample(x + step, line)) - int(v));
                ++nd;
            }
        }
    double mean = sum / double(n);
    return {std::sqrt(sq / double(n) - mean * mean), diff / double(nd)};
}

TEST(DetailPattern, EveryStandardSizeHasDetailInEveryPlaneAndChangesEachPicture)
{
    struct Case {
        const char *name;
        unsigned width, height, bytesperline;
        size_t length;
    } cases[] = {
        {"NTSC", 720, 480, 720, 864000},
        {"PAL", 720, 576, 720, 864000},
        {"720p", 1280, 720, 1280, 2 * 1280 * 720},
        {"1080", 1920, 1080, 1920, 2 * 1920 * 1080},
        {"NTSC in longer lines", 720, 480, 768, 2 * 768 * 480 + 64},
        {"smaller than the object", 160, 96, 160, 2 * 160 * 96},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        for (uint64_t n : {uint64_t(0), uint64_t(1000), uint64_t(1) << 40}) {
            SCOPED_TRACE(n);
            Picture a(k.width, k.height, k.bytesperline, k.length, n, 0x55);
            Picture b(k.width, k.height, k.bytesperline, k.length, n, 0xAA);
            Picture next(k.width, k.height, k.bytesperline, k.length, n + 1);
            // The same picture whatever the buffer held; nothing written past the planes.
            for (size_t plane : {size_t(0), k.length / 2}) {
                size_t end = plane + size_t(k.height) * k.bytesperline;
                ASSERT_TRUE(std::equal(a.buf.begin() + plane, a.buf.begin() + end, b.buf.begin() + plane));
                for (size_t i = end; i < (plane == 0 ? k.length / 2 : k.length); ++i)
                    ASSERT_EQ(a.buf[i], 0x55) << "byte " << i << " past the plane";
            }
            // Studio range; black beyond the picture's width.
            size_t differ_y = 0, differ_c = 0;
            for (unsigned line = 0; line < k.height; ++line) {
                for (unsigned x = 0; x < k.width; ++x) {
                    ASSERT_GE(a.y(x, line), 16);
                    ASSERT_LE(a.y(x, line), 235);
                    ASSERT_GE(a.c(x, line), 16);
                    ASSERT_LE(a.c(x, line), 240);
                    differ_y += a.y(x, line) != next.y(x, line);
                    differ_c += a.c(x, line) != next.c(x, line);
                }
                for (unsigned x = k.width; x < k.bytesperline; ++x) {
                    ASSERT_EQ(a.y(x, line), 16);
                    ASSERT_EQ(a.c(x, line), 128);
                }
            }
            // The next picture differs almost everywhere.
            const size_t samples = size_t(k.width) * k.height;
            EXPECT_GT(differ_y, samples * 9 / 10);
            EXPECT_GT(differ_c, samples * 9 / 10);
            // Detail: a wide spread of levels, and neighbours far apart.
            Detail y = detail_of(a, 0, 1, [&](unsigned x, unsigned l) { return a.y(x, l); });
            Detail cb = detail_of(a, 0, 2, [&](unsigned x, unsigned l) { return a.c(x, l); });
            Detail cr = detail_of(a, 1, 2, [&](unsigned x, unsigned l) { return a.c(x, l); });
            EXPECT_GT(y.sd, 25);
            EXPECT_GT(y.neighbour, 15);
            for (const Detail &d : {cb, cr}) {
                EXPECT_GT(d.sd, 20);
                EXPECT_GT(d.neighbour, 10);
            }
        }
    }
}

// Mean difference of picture `to` from picture `from` moved by (dx, dy): to(x, y)
// against from(x + dx, y + dy), away from both pictures' objects.
double residual(const Picture &from, const Picture &to, uint64_t n_from, uint64_t n_to, int dx, int dy)
{
    unsigned ox[2], oy[2];
    board::detail_object_position(from.width, from.height, n_from, ox[0], oy[0]);
    board::detail_object_position(to.width, to.height, n_to, ox[1], oy[1]);
    auto in_object = [&](int x, int line) {
        for (int i = 0; i < 2; ++i)
            if (x + 8 >= int(ox[i]) && x < int(ox[i] + board::detail_object_width) + 8 && line + 8 >= int(oy[i]) &&
                line < int(oy[i] + board::detail_object_height) + 8)
                return true;
        return false;
    };
    double sum = 0;
    size_t n = 0;
    for (int line = 8; line + 8 < int(to.height); ++line)
        for (int x = 8; x + 8 < int(to.width); ++x) {
            if (in_object(x, line))
                continue;
            sum += std::abs(int(to.y(unsigned(x), unsigned(line))) - int(from.y(unsigned(x + dx), unsigned(line + dy))));
            ++n;
        }
    return sum / double(n);
}

TEST(DetailPattern, TheSceneMovesTheObjectMovesAndNeitherMotionPredictsAll)
{
    for (uint64_t n : {uint64_t(0), uint64_t(37), uint64_t(1023), uint64_t(5000)}) {
        SCOPED_TRACE(n);
        Picture p0(720, 480, 720, 864000, n), p1(720, 480, 720, 864000, n + 1);
        // The scene pans 4 pixels left and 2 lines up a picture: following it
        // leaves the grain, far less than standing still leaves, far more than nothing.
        double still = residual(p0, p1, n, n + 1, 0, 0);
        double followed = residual(p0, p1, n, n + 1, 4, 2);
        EXPECT_GT(still, 20);
        EXPECT_LT(followed, still / 3);
        EXPECT_GT(followed, 4);
        // The grain moves 2 pixels right and 3 lines down: following it leaves the scene.
        EXPECT_GT(residual(p0, p1, n, n + 1, -2, -3), 20);

        // The object moves 8 pixels or 4 lines a picture, and its texture with it.
        unsigned x0, y0, x1, y1;
        board::detail_object_position(720, 480, n, x0, y0);
        board::detail_object_position(720, 480, n + 1, x1, y1);
        EXPECT_EQ(std::abs(int(x1) - int(x0)) + std::abs(int(y1) - int(y0)) * 2, 16);
        for (unsigned line = 0; line < board::detail_object_height; ++line)
            for (unsigned x = 0; x < board::detail_object_width; ++x) {
                ASSERT_EQ(p0.y(x0 + x, y0 + line), p1.y(x1 + x, y1 + line)) << x << "," << line;
                ASSERT_EQ(p0.c(x0 + x, y0 + line), p1.c(x1 + x, y1 + line)) << x << "," << line;
            }
    }
}

TEST(DetailPattern, CaptureDeliversItWithItsStampsOnLineOne)
{
    fresh_board(conf("pattern = detail\nstandard = NTSC\ntime_scale = 4\nclock = stepped\n"));
    const size_t size = 864000;
    std::vector<std::vector<uint8_t>> mem(3, std::vector<uint8_t>(size));
    int fd = boardtest::start_ntsc_capture(mem);
    ASSERT_FALSE(testing::Test::HasFailure());

    for (int k = 0; k < 5; ++k) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_USERPTR;
        ASSERT_EQ(dev::ioctl(fd, VIDIOC_DQBUF, &b), 0);
        const uint8_t *pic = mem[b.index].data();
        uint8_t stamp[14];
        boardtest::sd_stamp_bytes(pic, size, stamp);
        EXPECT_EQ(boardtest::decode_picture_stamp(stamp), board::picture_start(b.sequence));
        // The picture of its number, but for the bits that carry the stamp in
        // bytes 0..6 of line 1 of each plane.
        Picture want(720, 480, 720, size, b.sequence);
        const uint8_t chroma_carriers[7] = {0x0F, 0x01, 0x0F, 0x0F, 0x0F, 0x0F, 0x01};
        const uint8_t luma_carriers[7] = {0xF0, 0x00, 0xF0, 0xF0, 0xF0, 0xF0, 0x00};
        for (size_t plane : {size_t(0), size / 2})
            for (size_t i = 0; i < 720 * 480; ++i) {
                const size_t at = plane + i;
                uint8_t carrier = 0;
                if (i >= 720 && i < 727)
                    carrier = (plane == 0 ? luma_carriers : chroma_carriers)[i - 720];
                ASSERT_EQ(pic[at] & ~carrier, want.buf[at] & ~carrier) << "picture " << b.sequence << " byte " << at;
            }
        ASSERT_EQ(boardtest::queue_user_buffer(fd, b.index, mem[b.index]), 0);
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    dev::ioctl(fd, VIDIOC_STREAMOFF, &type);
    dev::close(fd);
}

}  // namespace
