// The V4L2 capture device "/dev/video0" of the simulated board.
//
// Input 0 "COMPOSITE" takes the standard-definition signals (NTSC, PAL),
// input 1 "COMPONENT" the high-definition ones (720p, 1080 lines). Pictures
// come in the Y8C8 format: 4:2:2 semi-planar, luma plane at the start of the
// buffer, interleaved Cb/Cr plane at half the buffer's length. A picture is
// captured only when the selected input carries the signal in the standard
// the device is set to; a buffer is filled with the first whole picture that
// starts after it was queued.
#pragma once

#include <linux/videodev2.h>

#include <cstdint>

namespace board {

// Fourcc of the 4:2:2 semi-planar format: 'Y', '8', 'C', '8'.
constexpr uint32_t pix_fmt_y8c8 = v4l2_fourcc('Y', '8', 'C', '8');

// Standard ids of the component input (V4L2 has none for these signals).
constexpr v4l2_std_id std_720p_60 = v4l2_std_id(1) << 32;
constexpr v4l2_std_id std_1080_30 = v4l2_std_id(1) << 33;

// A blocking VIDIOC_DQBUF that sees no picture for this long (board time)
// fails with EIO, as a driver does when the signal has gone.
constexpr uint64_t dqbuf_timeout_ticks = 10ull * 27000000;

// Most buffers one REQBUFS sets up.
constexpr unsigned max_capture_buffers = 32;

}  // namespace board
