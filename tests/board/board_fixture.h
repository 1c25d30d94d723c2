// Helpers of the board tests: a board powered up with chosen settings, FPGA
// requests as the system sends them, and the rules by which the system reads
// the board's stamps (written out here on their own, so that a fault in the
// board's encoding shows).
#pragma once

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "platform/board/dev.h"
#include "platform/board/settings.h"
#include "platform/board/video_device.h"

namespace boardtest {

// A board freshly powered up with `s`.
// Queues a user-pointer buffer on a capture descriptor (VIDIOC_QBUF); the
// ioctl's result.
inline int queue_user_buffer(int fd, unsigned index, std::vector<uint8_t> &mem)
{
    v4l2_buffer b{};
    b.index = index;
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_USERPTR;
    b.m.userptr = reinterpret_cast<unsigned long>(mem.data());
    b.length = uint32_t(mem.size());
    return dev::ioctl(fd, VIDIOC_QBUF, &b);
}

// A capture of NTSC at the system's format (720x480 Y8C8), streaming into the
// user-pointer buffers `mem`, every one queued: its descriptor (each step is
// expected to succeed).
inline int start_ntsc_capture(std::vector<std::vector<uint8_t>> &mem)
{
    int fd = dev::open("/dev/video0", O_RDWR);
    EXPECT_GE(fd, 0);
    v4l2_std_id std = V4L2_STD_NTSC;
    EXPECT_EQ(dev::ioctl(fd, VIDIOC_S_STD, &std), 0);
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    EXPECT_EQ(dev::ioctl(fd, VIDIOC_G_FMT, &f), 0);
    f.fmt.pix.width = 720;
    f.fmt.pix.height = 480;
    f.fmt.pix.bytesperline = 720;
    f.fmt.pix.pixelformat = board::pix_fmt_y8c8;
    EXPECT_EQ(dev::ioctl(fd, VIDIOC_S_FMT, &f), 0);
    v4l2_requestbuffers r{};
    r.count = uint32_t(mem.size());
    r.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    r.memory = V4L2_MEMORY_USERPTR;
    EXPECT_EQ(dev::ioctl(fd, VIDIOC_REQBUFS, &r), 0);
    for (unsigned i = 0; i < mem.size(); ++i)
        EXPECT_EQ(queue_user_buffer(fd, i, mem[i]), 0);
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    EXPECT_EQ(dev::ioctl(fd, VIDIOC_STREAMON, &type), 0);
    return fd;
}

inline void fresh_board(board::Settings s = {})
{
    board::power_up(s);
}

// Settings parsed from board.conf text (the test fails on a bad text).
inline board::Settings conf(const std::string &text)
{
    board::Settings s;
    std::string err = board::parse_settings(text, s);
    EXPECT_EQ(err, "") << text;
    return s;
}

// The FPGA through the seam, with the word arrays below 4 GiB as the system keeps them.
class Fpga {
public:
    Fpga()
    {
        fd_ = dev::open("/dev/fpga-reg", O_RDWR);
        EXPECT_GE(fd_, 0);
        void *p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        EXPECT_NE(p, MAP_FAILED);
        words_ = static_cast<uint16_t *>(p);
    }
    ~Fpga()
    {
        munmap(words_, size_);
        dev::close(fd_);
    }
    // A block request of the long space, as the system's FPGA access builds it.
    int block(bool read, uint32_t reg, uint32_t count)
    {
        uint8_t rec[16] = {};
        bytes::put32le(rec + 4, (reg & 0x0FFFFFFF) | 1u << 29 | 1u << 31 | (read ? 1u << 30 : 0));
        bytes::put32le(rec + 8, count);
        bytes::put32le(rec + 12, uint32_t(reinterpret_cast<uintptr_t>(words_)));
        return dev::ioctl(fd_, 0xc0102401UL, rec);
    }
    uint32_t reg32(uint32_t reg)
    {
        EXPECT_EQ(block(true, reg, 2), 0);
        return uint32_t(words_[0]) << 16 | words_[1];
    }
    void write32(uint32_t reg, uint32_t v)
    {
        words_[0] = uint16_t(v >> 16);
        words_[1] = uint16_t(v);
        EXPECT_EQ(block(false, reg, 2), 0);
    }
    // The audio FIFO's waiting entries, word 0 and word 1 each.
    std::vector<uint32_t> read_audio()
    {
        uint32_t level = reg32(0x10000000) & 0x1FFF;
        std::vector<uint32_t> entries;
        if (level == 0)
            return entries;
        EXPECT_EQ(block(true, 0x10000001, 2 * level), 0);
        for (uint32_t i = 0; i < level; ++i)
            entries.push_back(uint32_t(words_[2 * i]) << 16 | words_[2 * i + 1]);
        return entries;
    }

private:
    int fd_ = -1;
    size_t size_ = 1 << 16;
    uint16_t *words_ = nullptr;
};

// The picture stamp as the video thread reads it: 14 bytes b0..b13, value byte
// V(k) from the low nibble of b(2k) and the high nibble of b(2k+1).
inline uint64_t decode_picture_stamp(const uint8_t b[14])
{
    auto v = [&](int k) -> uint64_t { return (b[2 * k] & 0x0F) | (b[2 * k + 1] & 0xF0); };
    uint64_t ext = v(0) | uint64_t(b[2] & 1) << 8;
    uint64_t base = v(2) | v(3) << 8 | v(4) << 16 | v(5) << 24 | uint64_t(b[12] & 1) << 32;
    return (base * 300 + ext) % 2576980377599ull;
}

// The 14 stamp bytes of a standard-definition picture: chroma and luma bytes
// 720..726 interleaved, chroma first (chroma plane at half the buffer).
inline void sd_stamp_bytes(const uint8_t *buf, size_t length, uint8_t out[14])
{
    for (int i = 0; i < 7; ++i) {
        out[2 * i] = buf[length / 2 + 720 + i];
        out[2 * i + 1] = buf[720 + i];
    }
}

// The audio packet stamp as the audio reader reads it from entries 0 and 1.
inline uint64_t decode_audio_stamp(uint32_t e0, uint32_t e1)
{
    uint64_t w1 = e0 & 0xFFFF, w2 = e1 >> 16, w3 = e1 & 0xFFFF;
    uint64_t base = (w1 & 1) << 32 | w2 << 16 | w3;
    return base * 300 + (w1 & 0x1FF);
}

}  // namespace boardtest
