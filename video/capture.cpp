/*
 * Creates the V4L2 capture object and runs the capture thread that feeds the video thread.
 * videoCaptureThrFxn builds a CaptureThread. Its start allocates the capture and field buffers,
 * calls qel_Capture_create, sets each capture buffer's window from the video thread's reference
 * buffer and meets the start rendezvous. run then loops until the quit flag is set: it tests the
 * video lock before each picture, returns the first pictures straight to the driver, and passes
 * later ones through captureToVideoFifo, waiting on videoToCaptureFifo before each goes back to
 * the driver. shutdown runs on every path except a lost signal.
 */
#include "video/capture.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/hal.h"
#include "core/shared_state.h"
#include "output/video_writer.h"
#include "platform/board/dev.h"
#include "platform/dmai/BufferGfx.h"
#include "platform/dmai/VideoStd.h"

// Cleared in shutdown before Capture_delete, so capture_put_back does not reach a deleted object
// through it after that point.
Capture_Handle gbl_capture = nullptr;
// Global and never reset, so a second run of the capture thread in the same process skips no
// pictures.
uint32_t skip_frame_cnt = 0;
Buffer_Handle gbl_field_buf0 = nullptr;
Buffer_Handle gbl_field_buf1 = nullptr;

namespace {

// The V4L2 standard id requested for a standard code. NTSC and PAL are the
// composite input's; 720p and 1080 lines take the capture driver's own ids
// for the component input. For 720p the standard detection has selected that
// input, so the request succeeds and the buffer registration refuses the
// buffers, too small for such pictures; for 1080 lines nothing selects the
// component input, so the driver refuses the request itself ("Failed to
// VIDIOC_S_STD 0": the id lies above the low 32 bits). Either way the
// creation fails.
v4l2_std_id v4l2_std_of(int videoStd)
{
    // Any other code maps to 0, which qel_Capture_create passes to VIDIOC_S_STD unchanged.
    switch (videoStd) {
    case VideoStd_D1_NTSC: return V4L2_STD_NTSC;
    case VideoStd_D1_PAL: return V4L2_STD_PAL;
    case VideoStd_720P_60: return Capture_V4L2_STD_720P_60;
    case VideoStd_1080P_30: return Capture_V4L2_STD_1080P_30;
    default: return 0;
    }
}

// Repeats the request while a signal interrupts it (EINTR), so callers see only other failures,
// with errno still holding the cause for their messages.
int xioctl(int fd, unsigned long request, void *arg)
{
    int r;
    do {
        r = dev::ioctl(fd, request, arg);
    } while (r == -1 && errno == EINTR);
    return r;
}

// A creation that gives up: the device is closed and the object freed.
Capture_Handle creation_failed(Capture_Handle h)
{
    // fd is -1 only when the open itself failed, and bufDescs stays null from calloc until a
    // buffer setup fills it; free of null does nothing.
    if (h->fd >= 0)
        dev::close(h->fd);
    free(h->bufDescs);
    free(h);
    return nullptr;
}

}  // namespace

Capture_Handle qel_Capture_create(BufTab_Handle hBufTab, Capture_Attrs *attrs, int videoStd)
{
    assert(attrs && "attrs");
    const char *device = attrs->captureDevice;

    // calloc zeroes every field, so started begins at 0 and bufDescs at null until the steps below
    // set them.
    auto *h = static_cast<Capture_Object *>(calloc(1, sizeof(Capture_Object)));
    if (h == nullptr) {
        printf("Failed to allocate space for Capture Object\n");
        return nullptr;
    }
    // Stays 1 when the caller supplies hBufTab; the driver-allocation branch below sets it to 0.
    h->userAlloc = 1;

    h->fd = dev::open(device, O_RDWR, 0);
    if (h->fd == -1) {
        printf("Cannot open %s (%s)\n", device, strerror(errno));
        return creation_failed(h);
    }

    // Only for 720p does the library's detection run, and its result replaces the requested code;
    // all other codes are used as given.
    if (videoStd == VideoStd_720P_60) {
        VideoStd_Type detected = videoStd;
        if (Capture_detectVideoStd(h, &detected, attrs) < 0) {
            printf("Capture_detectVideoStd failed.\n");
            return creation_failed(h);
        }
        videoStd = detected;
    }
    h->videoStd = videoStd;

    // The standard is set before the format, so the driver applies the format request under the
    // new standard.
    v4l2_std_id std = v4l2_std_of(videoStd);
    if (xioctl(h->fd, VIDIOC_S_STD, &std) == -1) {
        printf("Failed to VIDIOC_S_STD %d\n", int(uint32_t(std)));
        return creation_failed(h);
    }

    printf("videoStd = %d\n", videoStd);
    int32_t width = 0, height = 0;
    if (VideoStd_getResolution(videoStd, &width, &height) < 0) {
        printf("Failed to get resolution of capture video standard\n");
        return creation_failed(h);
    }
    printf("videoStd=%d width=%d, height=%d \n", videoStd, width, height);

    v4l2_capability cap{};
    if (xioctl(h->fd, VIDIOC_QUERYCAP, &cap) == -1) {
        if (errno == EINVAL)
            printf("%s is no V4L2 device\n", device);
        else
            printf("Failed VIDIOC_QUERYCAP on %s (%s)\n", device, strerror(errno));
        return creation_failed(h);
    }
    if (!(cap.capabilities & V4L2_CAP_VIDEO_CAPTURE)) {
        printf("%s is not a video capture device\n", device);
        return creation_failed(h);
    }
    if (!(cap.capabilities & V4L2_CAP_STREAMING)) {
        printf("%s does not support streaming i/o\n", device);
        return creation_failed(h);
    }

    v4l2_cropcap cropcap{};
    cropcap.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(h->fd, VIDIOC_CROPCAP, &cropcap) == -1) {
        printf("VIDIOC_CROPCAP failed on %s (%s)\n", device, strerror(errno));
        return creation_failed(h);
    }

    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(h->fd, VIDIOC_G_FMT, &fmt) == -1) {
        printf("Failed VIDIOC_G_FMT on %s (%s)\n", device, strerror(errno));
        return creation_failed(h);
    }
    // The request is the standard's resolution with one byte per pixel per line (bytesperline =
    // width). TRY_FMT lets the driver adjust the record before S_FMT applies it, and the debug
    // line prints the values the driver returned.
    fmt.fmt.pix.width = uint32_t(width);
    fmt.fmt.pix.height = uint32_t(height);
    fmt.fmt.pix.bytesperline = uint32_t(width);
    fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_Y8C8;
    if (xioctl(h->fd, VIDIOC_TRY_FMT, &fmt) == -1) {
        printf("Failed VIDIOC_TRY_FMT on %s (%s)\n", device, strerror(errno));
        return creation_failed(h);
    }
    if (xioctl(h->fd, VIDIOC_S_FMT, &fmt) == -1) {
        printf("Failed VIDIOC_S_FMT on %s (%s)\n", device, strerror(errno));
        return creation_failed(h);
    }
    if (global_debug == 2)
        printf("Video input connected size %dx%d pitch %d\n", int(fmt.fmt.pix.width), int(fmt.fmt.pix.height),
               int(fmt.fmt.pix.bytesperline));

    // With a table, its buffers are registered with the driver. Without one, the driver allocates
    // attrs->numBufs buffers and the call fills hBufTab, which is kept in the object either way.
    if (hBufTab != nullptr) {
        if (_Dmai_v4l2UserAlloc(h->fd, attrs->numBufs, V4L2_BUF_TYPE_VIDEO_CAPTURE, &h->bufDescs, hBufTab) < 0) {
            printf("Failed to intialize capture driver buffers on %s\n", device);
            return creation_failed(h);
        }
    } else {
        h->userAlloc = 0;
        if (_Dmai_v4l2DriverAlloc(h->fd, attrs->numBufs, V4L2_BUF_TYPE_VIDEO_CAPTURE, &h->bufDescs, &hBufTab,
                                  h->topOffset) < 0) {
            printf("Failed to allocate capture driver buffers on %s\n", device);
            return creation_failed(h);
        }
    }
    h->hBufTab = hBufTab;

    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(h->fd, VIDIOC_STREAMON, &type) == -1) {
        printf("VIDIOC_STREAMON failed on %s (%s)\n", device, strerror(errno));
        // The object is complete: its own delete releases the registration
        // (and driver buffers) along with the device.
        Capture_delete(h);
        return nullptr;
    }
    h->started = 1;
    return h;
}

int check_video_lock(void)
{
    // Bit 1 of the register; for example, a read of 0x2 gives lock 1, and 0x1 gives 0.
    uint32_t lock = (hal_reg32_read(FPGA_REG_VIDEO_LOCK) >> 1) & 1;
    if (lock == 0) {
        printf("lock = %d \n ", int(lock));
        return -1;
    }
    // Register 132, then 130: two requests in a fixed order.
    int total = int(hal_reg32_read(FPGA_REG_ACT_LINES_1) & 0x3FF);
    // Each field counts its low ten bits. For example, 240 + 240 = 480 and 288 + 288 = 576 both
    // pass, while 0 + 0 fails.
    total += int(hal_reg32_read(FPGA_REG_ACT_LINES_0) & 0x3FF);
    if (total >= CAPTURE_MIN_ACT_LINES && total <= CAPTURE_MAX_ACT_LINES)
        return 0;
    printf("TotalActLine = %d\n", total);
    return -1;
}

int capture_put_back(Buffer_Handle hBuf)
{
    if (gbl_capture != nullptr) {
        printf("put back caputure start...\n");
        Capture_put(gbl_capture, hBuf);
        printf("put back caputure end!\n");
    }
    return 0;
}

void capture_center_window(const BufferGfx_Dimensions &full, int32_t w, int32_t h, BufferGfx_Dimensions *out)
{
    *out = full;
    // x is rounded down to a multiple of 8, and y is not rounded. For W 720 and w 704, (16 / 2) =
    // 8 stays 8; for w 710, 5 becomes 0. The line length and other fields come from full.
    out->x = ((full.width - w) / 2) & ~7;
    out->y = (full.height - h) / 2;
    out->width = w;
    out->height = h;
}

namespace {

// Carries the integer status out as the thread's pointer-sized result.
void *thread_result(intptr_t status)
{
    return reinterpret_cast<void *>(status);
}

// Everything the capture thread owns, released on its way out.
struct CaptureThread {
    CaptureEnv *env;
    BufTab_Handle hBufTab = nullptr;
    Capture_Handle hCapture = nullptr;

    // A failure: the message on standard error and the quit flag.
    intptr_t fail(const char *message)
    {
        // Every failure sets the shared quit flag, which ends run's loop, before returning -1 as
        // the thread's status.
        fputs(message, stderr);
        gbl_set_quit();
        return -1;
    }

    intptr_t start();
    intptr_t run();
    void lose_signal [[noreturn]] ();
    void shutdown();
};

intptr_t CaptureThread::start()
{
    BufferGfx_Attrs gfxAttrs = BufferGfx_Attrs_DEFAULT;
    // Dimensions follow the configured standard, but the size is that of D1 PAL plus
    // CAPTURE_BUF_EXTRA, so all six buffers have one size whatever the standard.
    if (BufferGfx_calcDimensions(env->videoStd, ColorSpace_YUV422PSEMI, &gfxAttrs.dim) < 0)
        return fail("Error: Failed to calculate Buffer dimensions\n");

    int32_t bufSize = BufferGfx_calcSize(VideoStd_D1_PAL, ColorSpace_YUV422PSEMI);
    if (bufSize >= 0)
        bufSize += CAPTURE_BUF_EXTRA;
    printf("===============================bufSize = %d\n", bufSize);
    if (bufSize < 0)
        return fail("Error: Failed to calculate size for capture driver buffers\n");
    if (global_debug == 2)
        printf("qelDbug: capture buff size: %i(0x%x)\n", bufSize, unsigned(bufSize));

    gfxAttrs.colorSpace = ColorSpace_YUV422PSEMI;
    hBufTab = BufTab_create(CAPTURE_NUM_BUFS, bufSize, BufferGfx_getBufferAttrs(&gfxAttrs));
    if (hBufTab == nullptr)
        return fail("Error: Failed to allocate contiguous buffers\n");
    // The deinterlacer's field buffers live until the process ends.
    BufTab_Handle hOutBufTab = BufTab_create(2, bufSize, BufferGfx_getBufferAttrs(&gfxAttrs));
    if (hOutBufTab != nullptr) {
        gbl_field_buf0 = BufTab_getBuf(hOutBufTab, 0);
        gbl_field_buf1 = BufTab_getBuf(hOutBufTab, 1);
    }
    if (hOutBufTab == nullptr || gbl_field_buf0 == nullptr || gbl_field_buf1 == nullptr)
        return fail("Error: Failed to allocate contiguous buffers for hOutBufTab\n");

    Capture_Attrs cAttrs = Capture_Attrs_DEFAULT;
    cAttrs.numBufs = CAPTURE_NUM_BUFS;
    // 720p and 1080-line standards select the component input; every other code selects composite.
    cAttrs.videoInput = (env->videoStd == VideoStd_720P_60 || env->videoStd == VideoStd_1080P_30)
                            ? Capture_Input_COMPONENT
                            : Capture_Input_COMPOSITE;
    cAttrs.videoStd = env->videoStd;
    hCapture = qel_Capture_create(hBufTab, &cAttrs, env->videoStd);
    if (hCapture == nullptr)
        return fail("Error: Failed to create capture device, video input connected?\n");
    gbl_capture = hCapture;

    // A mismatch is only printed; the thread goes on with env->videoStd.
    VideoStd_Type captured = Capture_getVideoStd(hCapture);
    if (global_debug == 2)
        printf("videoStd : %d\n", captured);
    if (captured != env->videoStd)
        printf("videoStd: %d | videoStandard: %d\n", captured, env->videoStd);

    // The video thread's reference buffer gives the encoded picture size.
    void *ref = nullptr;
    // Blocks until the video thread sends its reference buffer. A flush returns 1, which
    // videoCaptureThrFxn turns into status 0.
    int r = Fifo_get(env->videoToCaptureFifo, &ref);
    if (r < 0)
        return fail("Error: Failed to get buffer from video thread\n");
    if (r == Dmai_EFLUSH) {
        gbl_set_quit();
        return 1;  // the end, not an error
    }
    BufferGfx_Dimensions refDim;
    BufferGfx_getDimensions(static_cast<Buffer_Handle>(ref), &refDim);
    // Each of the four buffers gets the reference size as its window, centred within its full
    // dimensions.
    for (int i = 0; i < CAPTURE_NUM_BUFS; i++) {
        Buffer_Handle hBuf = BufTab_getBuf(hBufTab, i);
        BufferGfx_Dimensions full, window;
        BufferGfx_getDimensions(hBuf, &full);
        capture_center_window(full, refDim.width, refDim.height, &window);
        BufferGfx_setDimensions(hBuf, &window);
    }

    // The start point is met only after every buffer's window is set.
    Rendezvous_meet(env->startRendezvous);
    return 0;
}

void CaptureThread::lose_signal()
{
    // Does not return: the device is deleted and dsp_lock_for_exit runs with the failure code
    // before exit(-1), so shutdown and the stop rendezvous never run on this path.
    fputs("Error: Sigal lost, quit fast!!!\n", stderr);
    Capture_delete(hCapture);
    dsp_lock_for_exit(GBL_QUIT_FAILURE);
    exit(-1);
}

intptr_t CaptureThread::run()
{
    while (!gbl_get_quit()) {
        // failed counts consecutive failed tests for one picture. The fourth failure, after three
        // pauses of 5000 us (about 15 ms), ends the process; a pass on any try lets the picture
        // through, and the next picture counts from zero.
        for (int failed = 0; check_video_lock() != 0;) {
            if (++failed == CAPTURE_LOCK_TRIES)
                lose_signal();
            usleep(CAPTURE_LOCK_PAUSE_US);
        }

        Buffer_Handle hBuf = nullptr;
        // Each of the first 16 pictures is taken and returned at once. mux_write_tables runs when
        // the count after the increment is 3, 6, 9, 12 or 15, five times in all.
        if (skip_frame_cnt < CAPTURE_SKIP_FRAMES) {
            if (global_debug == 2) {
                printf("Debug: No.%ld frame captured.\n", long(skip_frame_cnt));
                if (skip_frame_cnt == CAPTURE_SKIP_FRAMES - 1)
                    printf("First %ld frames captured and skipped.\n", long(CAPTURE_SKIP_FRAMES));
            }
            skip_frame_cnt++;
            if (Capture_get(hCapture, &hBuf) < 0)
                return fail("Error: Failed to get capture buffer\n");
            if (Capture_put(hCapture, hBuf) < 0)
                return fail("Error: Failed to put capture buffer\n");
            if (skip_frame_cnt % CAPTURE_SKIP_TABLES_PERIOD == 0)
                mux_write_tables();
            continue;
        }

        if (Capture_get(hCapture, &hBuf) < 0)
            return fail("Error: Failed to get capture buffer\n");

        // At debug level 3000, 720 x lines bytes are written from the buffer start and again from
        // its half, where the chroma plane starts.
        if (global_debug == 3000) {
            const char *path = nullptr;
            int len = 0;
            if (env->videoStd == VideoStd_D1_NTSC) {
                path = "/tmp/video_raw_data";
                len = 720 * 480;
            } else if (env->videoStd == VideoStd_D1_PAL) {
                path = "/tmp/video_raw_data_pal";
                len = 720 * 576;
            }
            if (path != nullptr) {
                const int8_t *pic = Buffer_getUserPtr(hBuf);
                dump_debug_data(path, pic, len, 4194304);
                dump_debug_data(path, pic + Buffer_getSize(hBuf) / 2, len, 4194304);
            }
        }

        // One picture in flight: hBuf goes back to the driver only after the video thread answers
        // on videoToCaptureFifo.
        if (Fifo_put(env->captureToVideoFifo, hBuf) < 0)
            return fail("Error: Failed to send buffer to display thread\n");

        void *back = nullptr;
        int r = Fifo_get(env->videoToCaptureFifo, &back);
        // A flush ends the thread with status 0 and is checked before the error case.
        if (r == Dmai_EFLUSH) {
            gbl_set_quit();
            return 0;
        }
        if (r < 0)
            return fail("Error: Failed to get buffer from video thread\n");

        (void)back;  // the same picture, handed back
        if (Capture_put(hCapture, hBuf) < 0)
            return fail("Error: Failed to put capture buffer\n");
    }
    return 0;
}

void CaptureThread::shutdown()
{
    // Forcing the start rendezvous releases it even when start failed before meeting it. The stop
    // rendezvous is met before the device and buffers are deleted.
    Rendezvous_force(env->startRendezvous);
    Fifo_flush(env->captureToVideoFifo);
    Rendezvous_meet(env->stopRendezvous);
    if (hCapture != nullptr) {
        gbl_capture = nullptr;
        Capture_delete(hCapture);
    }
    BufTab_delete(hBufTab);
}

}  // namespace

void *videoCaptureThrFxn(void *arg)
{
    CaptureThread t;
    t.env = static_cast<CaptureEnv *>(arg);
    intptr_t status = t.start();
    // Status 1 (flushed before the start point) becomes 0 without running the loop; -1 skips the
    // loop too.
    if (status == 0)
        status = t.run();
    else if (status == 1)
        status = 0;  // the queue was flushed before the start point
    t.shutdown();
    return thread_result(status);
}
