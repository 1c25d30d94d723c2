// Video capture of the media-interface library, on a V4L2 capture device.
//
// The capture object is a plain record in the library's layout: the system's
// own capture creation allocates it zero-filled with calloc(), opens the
// device, registers the buffers with _Dmai_v4l2UserAlloc or
// _Dmai_v4l2DriverAlloc and starts streaming; from then on Capture_get,
// Capture_put, Capture_getVideoStd and Capture_delete work on it.
// Pictures are 4:2:2 semi-planar (V4L2 format Y8C8): the luma plane at the
// start of the buffer, the interleaved Cb/Cr plane at half the buffer.
#pragma once

#include <linux/videodev2.h>

#include <cstdint>

#include "platform/dmai/BufTab.h"
#include "platform/dmai/BufferGfx.h"
#include "platform/dmai/VideoStd.h"
#include "platform/dmai/dmai_base.h"

// V4L2 fourcc of the 4:2:2 semi-planar capture format.
#define V4L2_PIX_FMT_Y8C8 v4l2_fourcc('Y', '8', 'C', '8')

// Standard ids of the capture driver for the component input's signals, which
// V4L2 has no ids for.
constexpr v4l2_std_id Capture_V4L2_STD_720P_60 = v4l2_std_id(1) << 32;
constexpr v4l2_std_id Capture_V4L2_STD_1080P_30 = v4l2_std_id(1) << 33;

// The capture inputs, as named by the driver.
typedef int32_t Capture_Input;
enum {
    Capture_Input_COMPOSITE = 1,  // V4L2 input "COMPOSITE": NTSC and PAL
    Capture_Input_COMPONENT = 2,  // V4L2 input "COMPONENT": 720p and 1080 lines
};

struct Capture_Attrs {
    int32_t numBufs;
    Capture_Input videoInput;
    int32_t cropX;  // -1: no crop (the four crop members)
    int32_t cropY;
    int32_t cropWidth;
    int32_t cropHeight;
    const char *captureDevice;
    int32_t flags;  // 0
    VideoStd_Type videoStd;
    int32_t inputIndex;  // a V4L2 input index, or -1: the input named for videoInput
};

// numBufs 3, COMPOSITE, no crop, "/dev/video0", flags 0, standard 0 (none), input by name.
extern const Capture_Attrs Capture_Attrs_DEFAULT;

// The capture object, in the library's field order.
struct Capture_Object {
    int fd;                      // the open capture device
    int16_t userAlloc;           // 1: the buffers are the caller's table; 0: driver buffers
    int16_t started;             // 1 once streaming has started
    int32_t topOffset;           // bytes from a driver buffer's start to the picture
    BufTab_Handle hBufTab;       // the buffers registered with the driver
    VideoStd_Type videoStd;      // the standard captured
    struct v4l2_buffer *bufDescs;  // one V4L2 descriptor per buffer (calloc'ed)
};
typedef struct Capture_Object *Capture_Handle;

// Selects the input (attrs->inputIndex, or the input named for attrs->videoInput),
// detects the standard of the signal on it, sets the device to that standard
// and reports it through videoStdPtr. Dmai_EOK; Dmai_EFAIL when the input
// cannot be found or selected or no signal of a known standard is seen.
int Capture_detectVideoStd(Capture_Handle hCapture, VideoStd_Type *videoStdPtr, Capture_Attrs *attrs);

VideoStd_Type Capture_getVideoStd(Capture_Handle hCapture);

// Takes the next filled buffer from the driver (blocks until a picture is
// there). Dmai_EOK, or Dmai_EIO when the driver gives none (no signal).
int Capture_get(Capture_Handle hCapture, Buffer_Handle *hBufPtr);

// Gives a buffer of the capture's table back to the driver. Dmai_EOK;
// Dmai_EINVAL for a buffer of another table; Dmai_EIO when the driver refuses it.
int Capture_put(Capture_Handle hCapture, Buffer_Handle hBuf);

// Stops streaming when it was started, unmaps and frees driver buffers (a
// caller's table stays the caller's), closes the device and frees the
// descriptors and the object. Null is accepted.
int Capture_delete(Capture_Handle hCapture);

// Registers the numBufs buffers of the caller's table for user-pointer I/O
// (each buffer's whole size is given to the driver) and queues them all.
// *bufDescsPtr receives the descriptors (calloc'ed). Dmai_EOK or Dmai_EFAIL.
int _Dmai_v4l2UserAlloc(int fd, int numBufs, enum v4l2_buf_type type, struct v4l2_buffer **bufDescsPtr,
                        BufTab_Handle hBufTab);

// Has the driver allocate numBufs buffers of its current format, maps them,
// wraps them in a new table of 4:2:2 semi-planar graphics buffers whose
// memory begins topOffset bytes into each mapping, and queues them all.
// *bufDescsPtr receives the descriptors, *hBufTabPtr the table. Dmai_EOK or Dmai_EFAIL.
int _Dmai_v4l2DriverAlloc(int fd, int numBufs, enum v4l2_buf_type type, struct v4l2_buffer **bufDescsPtr,
                          BufTab_Handle *hBufTabPtr, int topOffset);
