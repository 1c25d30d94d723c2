// Capture device and capture thread: the owner of the video input.
//
// The capture thread allocates four capture buffers and the deinterlacer's two
// field buffers, opens "/dev/video0" through the system's own capture creation
// (qel_Capture_create, which builds the media-interface library's capture
// object), waits for the video thread's reference buffer and then, per
// picture, tests the FPGA's video lock, gives the first 16 pictures straight
// back to the driver (sending the stream's tables with every third) and hands
// every later picture to the video thread, one picture in flight at a time. A
// lost video signal ends the process (-1).
#pragma once

#include <cstdint>

#include "platform/dmai/BufTab.h"
#include "platform/dmai/Buffer.h"
#include "platform/dmai/BufferGfx.h"
#include "platform/dmai/Capture.h"
#include "platform/dmai/Fifo.h"
#include "platform/dmai/Rendezvous.h"

// The capture thread's environment record, filled by main before the thread starts.
struct CaptureEnv {
    Rendezvous_Handle startRendezvous;
    Rendezvous_Handle stopRendezvous;
    Fifo_Handle captureToVideoFifo;  // the thread puts captured pictures on it
    Fifo_Handle videoToCaptureFifo;  // the thread takes the reference buffer and encoded pictures from it
    int32_t videoStd;                // the configured video standard code
};

// Capture buffers: four for the driver, 4:2:2 semi-planar, each of
// CAPTURE_BUF_SIZE bytes whatever the standard (a D1 PAL picture + 34560, so
// each plane holds 600 lines of 720 bytes; the chroma plane starts at half).
constexpr int CAPTURE_NUM_BUFS = 4;
constexpr int32_t CAPTURE_BUF_EXTRA = 34560;
constexpr int32_t CAPTURE_BUF_SIZE = 720 * 576 * 2 + CAPTURE_BUF_EXTRA;  // 864000
// Pictures given back to the driver unencoded after start.
constexpr uint32_t CAPTURE_SKIP_FRAMES = 16;
// Every third of them sends the PAT and the PMT (mux_write_tables): the start
// takes longer than a receiver may wait for the tables (0.5 s), and the access
// units keep them the same pace (100 ms NTSC, 120 ms PAL).
constexpr uint32_t CAPTURE_SKIP_TABLES_PERIOD = 3;
// Consecutive failed lock tests that mean the signal is lost, and the pause between tests.
constexpr int CAPTURE_LOCK_TRIES = 4;
constexpr unsigned CAPTURE_LOCK_PAUSE_US = 5000;

// FPGA registers of the video-lock test: bit 1 of 134 is the lock; the active
// lines of the two fields are the low ten bits of 130 and 132.
constexpr uint32_t FPGA_REG_VIDEO_LOCK = 134;
constexpr uint32_t FPGA_REG_ACT_LINES_0 = 130;
constexpr uint32_t FPGA_REG_ACT_LINES_1 = 132;
constexpr int CAPTURE_MIN_ACT_LINES = 441;
constexpr int CAPTURE_MAX_ACT_LINES = 589;

// Set once capture creation has succeeded; only capture_put_back reads it.
extern Capture_Handle gbl_capture;
// Pictures discarded after start (stops at 16, never reset).
extern uint32_t skip_frame_cnt;
// The deinterlacer's two field buffers, written before the start point.
extern Buffer_Handle gbl_field_buf0;
extern Buffer_Handle gbl_field_buf1;

// The capture thread. Returns 0 when it ends on the quit flag or a flushed
// queue, and -1 (as a pointer-sized integer) after an error.
void *videoCaptureThrFxn(void *arg);

// Opens attrs->captureDevice, sets the standard and the Y8C8 format of the
// standard's size, registers hBufTab's buffers for user-pointer I/O (or has
// the driver allocate attrs->numBufs buffers when hBufTab is null) and starts
// streaming. The capture handle, or null after printing a message; a failed
// creation leaves nothing open or allocated.
Capture_Handle qel_Capture_create(BufTab_Handle hBufTab, Capture_Attrs *attrs, int videoStd);

// 0 when the input is locked with 441..589 active lines, else -1 (printing
// "lock = %d \n " or "TotalActLine = %d\n").
int check_video_lock(void);

// Gives a buffer back to the driver through gbl_capture (nothing in the
// running system calls it); 0.
int capture_put_back(Buffer_Handle hBuf);

// The visible window of a capture buffer (W x H) centred on a reference
// picture of w x h: x = ((W - w) / 2) with its low three bits cleared,
// y = (H - h) / 2, the line length unchanged.
void capture_center_window(const BufferGfx_Dimensions &full, int32_t w, int32_t h, BufferGfx_Dimensions *out);
