// The media-interface library's capture operations on the simulated capture
// device: the capture object built as the system's capture creation builds it,
// standard detection, user and driver buffers, and the pictures they deliver.
#include <cstdlib>
#include <fcntl.h>

#include "platform/board/video_device.h"
#include "platform/dmai/Capture.h"
#include "tests/board/board_fixture.h"

namespace {

using boardtest::conf;
using boardtest::fresh_board;

// The system's capture buffer size. It fits a 720x480 picture with one luma and one chroma byte
// per pixel (691200 bytes) but not a 1280x720 one (1843200 bytes), which is why the 720p test
// below expects failure.
constexpr int32_t capture_size = 864000;

// Builds `count` buffers of capture_size bytes, each with graphics attributes for D1 NTSC in the
// semi-planar 4:2:2 colour space. The PAL cases reuse the same table.
BufTab_Handle capture_table(int count)
{
    BufferGfx_Attrs gfx = BufferGfx_Attrs_DEFAULT;
    gfx.colorSpace = ColorSpace_YUV422PSEMI;
    EXPECT_EQ(BufferGfx_calcDimensions(VideoStd_D1_NTSC, ColorSpace_YUV422PSEMI, &gfx.dim), Dmai_EOK);
    return BufTab_create(count, capture_size, BufferGfx_getBufferAttrs(&gfx));
}

// The capture creation's steps: open, optional detection, standard, format,
// buffers (the caller's table, or the driver's when null), stream on.
Capture_Handle create(BufTab_Handle table, VideoStd_Type std, bool detect = false)
{
    // calloc leaves every field not set here at zero. On the failure paths the half-built object
    // goes to Capture_delete.
    auto *c = static_cast<Capture_Object *>(std::calloc(1, sizeof(Capture_Object)));
    // Starts as a user allocation; only the driver-buffer branch clears it.
    c->userAlloc = 1;
    c->fd = dev::open("/dev/video0", O_RDWR);
    EXPECT_GE(c->fd, 0);
    Capture_Attrs attrs = Capture_Attrs_DEFAULT;
    attrs.numBufs = 4;
    // The two HD standards take input 2 and every other standard takes input 1.
    // Capture_detectVideoStd reads this from attrs to choose where to look.
    attrs.videoInput = std == VideoStd_720P_60 || std == VideoStd_1080P_30 ? 2 : 1;
    // Detection may overwrite std, so the standard and format set below are the detected ones.
    if (detect && Capture_detectVideoStd(c, &std, &attrs) != Dmai_EOK) {
        Capture_delete(c);
        return nullptr;
    }
    c->videoStd = std;
    // Only the SD standards are set with VIDIOC_S_STD; HD standards are chosen by the format's
    // width and height alone.
    if (std == VideoStd_D1_NTSC || std == VideoStd_D1_PAL) {
        v4l2_std_id id = std == VideoStd_D1_NTSC ? V4L2_STD_NTSC : V4L2_STD_PAL;
        EXPECT_EQ(dev::ioctl(c->fd, VIDIOC_S_STD, &id), 0);
    }
    int32_t w, h;
    EXPECT_EQ(VideoStd_getResolution(std, &w, &h), Dmai_EOK);
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    EXPECT_EQ(dev::ioctl(c->fd, VIDIOC_G_FMT, &f), 0);
    f.fmt.pix.width = uint32_t(w);
    f.fmt.pix.height = uint32_t(h);
    // Line pitch equals the width: one byte per pixel in each plane of Y8C8.
    f.fmt.pix.bytesperline = uint32_t(w);
    f.fmt.pix.pixelformat = V4L2_PIX_FMT_Y8C8;
    // The format is tried before it is set, in the order the system's capture creation uses.
    EXPECT_EQ(dev::ioctl(c->fd, VIDIOC_TRY_FMT, &f), 0);
    EXPECT_EQ(dev::ioctl(c->fd, VIDIOC_S_FMT, &f), 0);
    int r;
    // A caller's table goes to the user allocator. A null table lets the driver allocate and
    // return its own table through `table`.
    if (table != nullptr) {
        r = _Dmai_v4l2UserAlloc(c->fd, 4, V4L2_BUF_TYPE_VIDEO_CAPTURE, &c->bufDescs, table);
    } else {
        c->userAlloc = 0;
        r = _Dmai_v4l2DriverAlloc(c->fd, 4, V4L2_BUF_TYPE_VIDEO_CAPTURE, &c->bufDescs, &table, 0);
    }
    // On failure the caller still owns any table it passed and must delete it.
    if (r != Dmai_EOK) {
        Capture_delete(c);
        return nullptr;
    }
    c->hBufTab = table;
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    EXPECT_EQ(dev::ioctl(c->fd, VIDIOC_STREAMON, &type), 0);
    c->started = 1;
    return c;
}

// Stamps of `count` pictures taken with Capture_get and given back with Capture_put.
std::vector<uint64_t> stamps(Capture_Handle c, int count)
{
    // The loop stops at the first failed Capture_get, so the vector's size shows how many pictures
    // came. Each buffer is given back so the driver can fill it again.
    std::vector<uint64_t> out;
    for (int i = 0; i < count; ++i) {
        Buffer_Handle b = nullptr;
        if (Capture_get(c, &b) != Dmai_EOK)
            break;
        uint8_t s[14];
        boardtest::sd_stamp_bytes(reinterpret_cast<uint8_t *>(Buffer_getUserPtr(b)), size_t(Buffer_getSize(b)), s);
        out.push_back(boardtest::decode_picture_stamp(s));
        EXPECT_EQ(Capture_put(c, b), Dmai_EOK);
    }
    return out;
}

// At the 27 MHz stamp clock, an NTSC frame (1001/30000 s) is 900900 ticks and a PAL frame (1/25 s)
// is 1080000. The stepped clock makes each step exact.
TEST(CaptureOperations, PicturesStepByOneFrameWithUserAndDriverBuffers)
{
    struct Case {
        const char *conf;
        VideoStd_Type std;
        bool user_buffers;
        uint64_t step;
    } cases[] = {
        {"time_scale = 4\nclock = stepped\n", VideoStd_D1_NTSC, true, 900900},
        {"time_scale = 4\nclock = stepped\nstandard = PAL\n", VideoStd_D1_PAL, true, 1080000},
        {"time_scale = 4\nclock = stepped\n", VideoStd_D1_NTSC, false, 900900},
        {"time_scale = 4\nclock = stepped\nstandard = PAL\n", VideoStd_D1_PAL, false, 1080000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.conf << (c.user_buffers ? "user buffers" : "driver buffers"));
        fresh_board(conf(c.conf));
        BufTab_Handle table = c.user_buffers ? capture_table(4) : nullptr;
        Capture_Handle cap = create(table, c.std);
        ASSERT_NE(cap, nullptr);
        EXPECT_EQ(Capture_getVideoStd(cap), c.std);
        // Only a driver-built table is checked here: four buffers in the colour space the system
        // expects.
        if (!c.user_buffers) {
            EXPECT_EQ(BufTab_getNumBufs(cap->hBufTab), 4);
            EXPECT_EQ(BufferGfx_getColorSpace(BufTab_getBuf(cap->hBufTab, 0)), ColorSpace_YUV422PSEMI);
        }
        std::vector<uint64_t> s = stamps(cap, 10);
        ASSERT_EQ(s.size(), 10u);
        for (size_t i = 1; i < s.size(); ++i)
            EXPECT_EQ(s[i] - s[i - 1], c.step) << i;
        EXPECT_EQ(Capture_delete(cap), Dmai_EOK);
        BufTab_delete(table);
    }
}

TEST(CaptureOperations, DetectionSelectsTheInputAndReportsItsStandard)
{
    struct Case {
        const char *conf;
        VideoStd_Type asked;  // picks the input: composite for SD, component for HD
        int result;
        VideoStd_Type detected;
    } cases[] = {
        {"standard = NTSC\n", VideoStd_D1_NTSC, Dmai_EOK, VideoStd_D1_NTSC},
        {"standard = PAL\n", VideoStd_D1_NTSC, Dmai_EOK, VideoStd_D1_PAL},
        {"standard = 720p\n", VideoStd_720P_60, Dmai_EOK, VideoStd_720P_60},
        {"standard = 1080\n", VideoStd_720P_60, Dmai_EOK, VideoStd_1080P_30},
        {"standard = NTSC\n", VideoStd_720P_60, Dmai_EFAIL, 0},  // nothing on the component input
        {"video_signal = absent\n", VideoStd_D1_NTSC, Dmai_EFAIL, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.conf);
        fresh_board(conf(c.conf));
        auto *cap = static_cast<Capture_Object *>(std::calloc(1, sizeof(Capture_Object)));
        cap->fd = dev::open("/dev/video0", O_RDWR);
        Capture_Attrs attrs = Capture_Attrs_DEFAULT;
        attrs.videoInput = c.asked == VideoStd_720P_60 ? Capture_Input_COMPONENT : Capture_Input_COMPOSITE;
        // std starts at zero, so a matching value afterwards can only come from detection.
        VideoStd_Type std = 0;
        EXPECT_EQ(Capture_detectVideoStd(cap, &std, &attrs), c.result);
        if (c.result == Dmai_EOK) {
            EXPECT_EQ(std, c.detected);
            v4l2_std_id id = 0;
            // Detection must also leave the device set to a known standard, not only report it.
            ASSERT_EQ(dev::ioctl(cap->fd, VIDIOC_G_STD, &id), 0);
            EXPECT_NE(id, V4L2_STD_UNKNOWN) << "the device is set to the detected standard";
        }
        Capture_delete(cap);
    }
    // The library's ids for the component standards are the driver's.
    EXPECT_EQ(Capture_V4L2_STD_720P_60, board::std_720p_60);
    EXPECT_EQ(Capture_V4L2_STD_1080P_30, board::std_1080_30);
    EXPECT_EQ(V4L2_PIX_FMT_Y8C8, board::pix_fmt_y8c8);
}

TEST(CaptureOperations, HighDefinitionFailsWithTheSystemsBufferSize)
{
    fresh_board(conf("standard = 720p\n"));
    BufTab_Handle table = capture_table(4);
    // Detection finds 720p, but the user allocation with capture_size buffers fails, so create
    // returns null.
    EXPECT_EQ(create(table, VideoStd_720P_60, true), nullptr) << "864000-byte buffers hold no 720p picture";
    BufTab_delete(table);
}

TEST(CaptureOperations, RefusesABufferOfAnotherTableAndFailsWithoutSignal)
{
    // time_scale 100 makes the stop at picture 30 come quickly in wall time.
    fresh_board(conf("time_scale = 100\npictures_stop_from = 30\n"));
    BufTab_Handle table = capture_table(4), other = capture_table(1);
    Capture_Handle cap = create(table, VideoStd_D1_NTSC);
    ASSERT_NE(cap, nullptr);
    // A buffer from another table is refused with EINVAL while the capture keeps running.
    EXPECT_EQ(Capture_put(cap, BufTab_getBuf(other, 0)), Dmai_EINVAL);
    // Pictures stop: Capture_get then fails once the driver gives up waiting.
    std::vector<uint64_t> s = stamps(cap, 100);
    // The board delivers fewer than 30 pictures, so the loop ends early on a failed get.
    EXPECT_LT(s.size(), 30u);
    Buffer_Handle b = nullptr;
    // With no signal, every later get keeps failing, with EIO.
    EXPECT_EQ(Capture_get(cap, &b), Dmai_EIO);
    EXPECT_EQ(Capture_delete(cap), Dmai_EOK);
    BufTab_delete(other);
    BufTab_delete(table);
}

}  // namespace
