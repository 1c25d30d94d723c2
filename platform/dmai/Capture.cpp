/*
 * Drives a V4L2 capture device through ioctls on the descriptor held in the capture object.
 * Capture_detectVideoStd picks the input and fixes the standard. One of the two allocators
 * registers and queues the buffers, filling bufDescs with one descriptor per buffer, whose V4L2
 * index equals the buffer's table index and id. Capture_get dequeues a filled buffer and stores
 * its descriptor, and Capture_put queues that buffer again from the stored descriptor.
 * Capture_delete stops streaming, unmaps driver buffers with the same topOffset used to map them,
 * and frees everything.
 */
#include "platform/dmai/Capture.h"

#include <sys/mman.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/board/dev.h"
#include "platform/dmai/dmai_trace.h"

const Capture_Attrs Capture_Attrs_DEFAULT = {
    3, Capture_Input_COMPOSITE, -1, -1, -1, -1, "/dev/video0", 0, 0, -1,
};

namespace {

// An ioctl that a signal interrupted is made again.
int xioctl(int fd, unsigned long request, void *arg)
{
    int r;
    do {
        // Retries while a signal interrupts the call; any other failure is returned with errno set
        // for fail().
        r = dev::ioctl(fd, request, arg);
    } while (r == -1 && errno == EINTR);
    return r;
}

const char *input_name(Capture_Input input)
{
    switch (input) {
    case Capture_Input_COMPOSITE: return "COMPOSITE";
    case Capture_Input_COMPONENT: return "COMPONENT";
    default: return nullptr;
    }
}

// The library's standard for a V4L2 standard id, or -1.
VideoStd_Type video_std_of(v4l2_std_id id)
{
    // Tested in this order, so an id with bits in several groups maps to the first match.
    if (id & V4L2_STD_525_60)
        return VideoStd_D1_NTSC;
    if (id & V4L2_STD_625_50)
        return VideoStd_D1_PAL;
    if (id & Capture_V4L2_STD_720P_60)
        return VideoStd_720P_60;
    if (id & Capture_V4L2_STD_1080P_30)
        return VideoStd_1080P_30;
    return -1;
}

int fail(const char *what)
{
    // Logs the errno text and returns Dmai_EFAIL; callers that report a different code discard
    // this value.
    trace_print(&dmai_trace_mask, TRACE_ERROR, "[Capture] %s (%s)\n", what, std::strerror(errno));
    return Dmai_EFAIL;
}

// Unmaps driver buffers [0, count) of a table made by _Dmai_v4l2DriverAlloc.
void unmap_driver_buffers(BufTab_Handle table, const v4l2_buffer *descs, int count, int topOffset)
{
    for (int i = 0; i < count; ++i) {
        int8_t *p = Buffer_getUserPtr(BufTab_getBuf(table, i));
        // A buffer's user pointer lies topOffset bytes into its mapping, so subtracting the offset
        // recovers the address mmap returned; null pointers are skipped.
        if (p != nullptr)
            dev::munmap(p - topOffset, descs[i].length);
    }
}

}  // namespace

int Capture_detectVideoStd(Capture_Handle hCapture, VideoStd_Type *videoStdPtr, Capture_Attrs *attrs)
{
    assert(hCapture != nullptr);
    assert(videoStdPtr != nullptr);
    assert(attrs != nullptr);

    int index = attrs->inputIndex;
    if (index < 0) {
        const char *name = input_name(attrs->videoInput);
        if (name == nullptr) {
            trace_print(&dmai_trace_mask, TRACE_ERROR, "[Capture] Unknown video input %d\n", attrs->videoInput);
            return Dmai_EFAIL;
        }
        v4l2_input input{};
        // VIDIOC_ENUMINPUT fails past the last input, so reaching that point without a name match
        // means the device has no such input.
        for (input.index = 0;; ++input.index) {
            if (xioctl(hCapture->fd, VIDIOC_ENUMINPUT, &input) == -1) {
                trace_print(&dmai_trace_mask, TRACE_ERROR, "[Capture] No input named %s\n", name);
                return Dmai_EFAIL;
            }
            // V4L2 input names are fixed-size arrays, so the comparison is bounded by the array's
            // size.
            if (std::strncmp(reinterpret_cast<const char *>(input.name), name, sizeof input.name) == 0)
                break;
        }
        index = int(input.index);
    }
    if (xioctl(hCapture->fd, VIDIOC_S_INPUT, &index) == -1)
        return fail("Failed VIDIOC_S_INPUT");

    // QUERYSTD reports what the device sees on the selected input, which is why the input is set
    // first.
    v4l2_std_id id = V4L2_STD_UNKNOWN;
    if (xioctl(hCapture->fd, VIDIOC_QUERYSTD, &id) == -1)
        return fail("Failed VIDIOC_QUERYSTD");
    VideoStd_Type std = video_std_of(id);
    if (std < 0) {
        trace_print(&dmai_trace_mask, TRACE_ERROR, "[Capture] No video signal of a known standard on input %d\n",
                    index);
        return Dmai_EFAIL;
    }
    // The device is set to the id it reported, not to the library's standard. *videoStdPtr changes
    // only on full success, and hCapture->videoStd is left as it was.
    if (xioctl(hCapture->fd, VIDIOC_S_STD, &id) == -1)
        return fail("Failed VIDIOC_S_STD");
    *videoStdPtr = std;
    return Dmai_EOK;
}

VideoStd_Type Capture_getVideoStd(Capture_Handle hCapture)
{
    assert(hCapture != nullptr);
    return hCapture->videoStd;
}

int Capture_get(Capture_Handle hCapture, Buffer_Handle *hBufPtr)
{
    assert(hCapture != nullptr);
    assert(hBufPtr != nullptr);
    assert(hCapture->hBufTab != nullptr);
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // The memory type matches the one the buffers were registered with.
    b.memory = hCapture->userAlloc ? V4L2_MEMORY_USERPTR : V4L2_MEMORY_MMAP;
    if (xioctl(hCapture->fd, VIDIOC_DQBUF, &b) == -1) {
        fail("VIDIOC_DQBUF failed");
        return Dmai_EIO;
    }
    // The driver's index selects both the descriptor slot and the table entry, so an index outside
    // the table is refused before either is used.
    if (int(b.index) >= BufTab_getNumBufs(hCapture->hBufTab)) {
        trace_print(&dmai_trace_mask, TRACE_ERROR, "[Capture] Driver returned buffer %u, not one of ours\n",
                    b.index);
        return Dmai_EIO;
    }
    // The saved descriptor is what Capture_put queues again; for driver buffers it carries the
    // fields the driver filled in.
    hCapture->bufDescs[b.index] = b;
    Buffer_Handle hBuf = BufTab_getBuf(hCapture->hBufTab, int(b.index));
    // The picture fills the buffer's layout: chroma at half the buffer.
    Buffer_setNumBytesUsed(hBuf, Buffer_getSize(hBuf));
    *hBufPtr = hBuf;
    return Dmai_EOK;
}

int Capture_put(Capture_Handle hCapture, Buffer_Handle hBuf)
{
    assert(hCapture != nullptr);
    assert(hBuf != nullptr);
    if (Buffer_getBufTab(hBuf) != hCapture->hBufTab) {
        trace_print(&dmai_trace_mask, TRACE_ERROR, "[Capture] Buffer is not one of the capture's\n");
        return Dmai_EINVAL;
    }
    // The id equals both the table index and the V4L2 index, because both allocators register
    // buffer i as index i.
    int index = Buffer_getId(hBuf);
    v4l2_buffer &b = hCapture->bufDescs[index];
    b.index = uint32_t(index);
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // User-pointer buffers give the driver their current pointer and size on every queue.
    if (hCapture->userAlloc) {
        b.memory = V4L2_MEMORY_USERPTR;
        b.m.userptr = reinterpret_cast<unsigned long>(Buffer_getUserPtr(hBuf));
        b.length = uint32_t(Buffer_getSize(hBuf));
    } else {
        b.memory = V4L2_MEMORY_MMAP;
    }
    if (xioctl(hCapture->fd, VIDIOC_QBUF, &b) == -1) {
        fail("VIDIOC_QBUF failed");
        return Dmai_EIO;
    }
    return Dmai_EOK;
}

int Capture_delete(Capture_Handle hCapture)
{
    if (hCapture == nullptr)
        return Dmai_EOK;
    // result keeps the last failure, while every later cleanup step still runs.
    int result = Dmai_EOK;
    if (hCapture->started) {
        // Streaming stops before the buffers are unmapped, so the driver no longer fills them.
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(hCapture->fd, VIDIOC_STREAMOFF, &type) == -1)
            result = fail("VIDIOC_STREAMOFF failed");
        hCapture->started = 0;
    }
    // A caller's table is left alone; only a table made by _Dmai_v4l2DriverAlloc is unmapped and
    // deleted here.
    if (!hCapture->userAlloc && hCapture->hBufTab != nullptr) {
        unmap_driver_buffers(hCapture->hBufTab, hCapture->bufDescs, BufTab_getNumBufs(hCapture->hBufTab),
                             hCapture->topOffset);
        BufTab_delete(hCapture->hBufTab);
    }
    hCapture->hBufTab = nullptr;
    if (hCapture->fd > 0 && dev::close(hCapture->fd) == -1)
        result = fail("Failed to close capture device");
    // std::free matches the calloc allocation of the object and of the descriptors.
    std::free(hCapture->bufDescs);
    std::free(hCapture);
    return result;
}

int _Dmai_v4l2UserAlloc(int fd, int numBufs, enum v4l2_buf_type type, struct v4l2_buffer **bufDescsPtr,
                        BufTab_Handle hBufTab)
{
    assert(bufDescsPtr != nullptr);
    assert(hBufTab != nullptr);
    // The table must hold at least as many buffers as are registered; buffers beyond numBufs stay
    // unregistered.
    if (numBufs < 1 || numBufs > BufTab_getNumBufs(hBufTab)) {
        trace_print(&dmai_trace_mask, TRACE_ERROR, "[Capture] %d buffers asked of a table of %d\n", numBufs,
                    BufTab_getNumBufs(hBufTab));
        return Dmai_EFAIL;
    }
    v4l2_requestbuffers req{};
    req.count = uint32_t(numBufs);
    req.type = type;
    req.memory = V4L2_MEMORY_USERPTR;
    if (xioctl(fd, VIDIOC_REQBUFS, &req) == -1)
        return fail("Could not allocate video4linux user buffers");
    // REQBUFS may change req.count, and getting fewer buffers than asked is treated as failure.
    if (req.count < uint32_t(numBufs)) {
        trace_print(&dmai_trace_mask, TRACE_ERROR, "[Capture] The driver took %u buffers of %d\n", req.count,
                    numBufs);
        return Dmai_EFAIL;
    }
    auto *descs = static_cast<v4l2_buffer *>(std::calloc(size_t(numBufs), sizeof(v4l2_buffer)));
    if (descs == nullptr) {
        trace_print(&dmai_trace_mask, TRACE_ERROR, "[Capture] Failed to allocate buffer descriptors\n");
        return Dmai_EFAIL;
    }
    for (int i = 0; i < numBufs; ++i) {
        Buffer_Handle hBuf = BufTab_getBuf(hBufTab, i);
        v4l2_buffer &b = descs[i];
        b.index = uint32_t(i);
        b.type = type;
        b.memory = V4L2_MEMORY_USERPTR;
        b.m.userptr = reinterpret_cast<unsigned long>(Buffer_getUserPtr(hBuf));
        b.length = uint32_t(Buffer_getSize(hBuf));
        if (xioctl(fd, VIDIOC_QBUF, &b) == -1) {
            fail("VIDIOC_QBUF failed");
            std::free(descs);
            // On failure the descriptors are freed and *bufDescsPtr is left unset.
            return Dmai_EFAIL;
        }
    }
    *bufDescsPtr = descs;
    return Dmai_EOK;
}

int _Dmai_v4l2DriverAlloc(int fd, int numBufs, enum v4l2_buf_type type, struct v4l2_buffer **bufDescsPtr,
                          BufTab_Handle *hBufTabPtr, int topOffset)
{
    assert(bufDescsPtr != nullptr);
    assert(hBufTabPtr != nullptr);
    if (numBufs < 1 || topOffset < 0)
        return Dmai_EFAIL;

    v4l2_format fmt{};
    fmt.type = type;
    // The current format supplies the width, height and line length of the table's graphics window
    // below.
    if (xioctl(fd, VIDIOC_G_FMT, &fmt) == -1)
        return fail("Failed VIDIOC_G_FMT");
    v4l2_requestbuffers req{};
    req.count = uint32_t(numBufs);
    req.type = type;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd, VIDIOC_REQBUFS, &req) == -1)
        return fail("Could not allocate video4linux driver buffers");
    if (req.count < uint32_t(numBufs)) {
        trace_print(&dmai_trace_mask, TRACE_ERROR, "[Capture] The driver made %u buffers of %d\n", req.count,
                    numBufs);
        return Dmai_EFAIL;
    }

    // Graphics buffers that refer to the driver's memory.
    BufferGfx_Attrs gfx = BufferGfx_Attrs_DEFAULT;
    gfx.bAttrs.reference = true;
    gfx.colorSpace = ColorSpace_YUV422PSEMI;
    gfx.dim = {0, 0, int32_t(fmt.fmt.pix.width), int32_t(fmt.fmt.pix.height), int32_t(fmt.fmt.pix.bytesperline)};
    // Size 0 is accepted because the buffers are references; their pointer and size come from the
    // mappings below.
    BufTab_Handle table = BufTab_create(numBufs, 0, BufferGfx_getBufferAttrs(&gfx));
    auto *descs = static_cast<v4l2_buffer *>(std::calloc(size_t(numBufs), sizeof(v4l2_buffer)));
    if (table == nullptr || descs == nullptr) {
        trace_print(&dmai_trace_mask, TRACE_ERROR, "[Capture] Failed to allocate the buffer table\n");
        BufTab_delete(table);
        std::free(descs);
        return Dmai_EFAIL;
    }
    int mapped = 0;
    for (; mapped < numBufs; ++mapped) {
        v4l2_buffer &b = descs[mapped];
        b.index = uint32_t(mapped);
        b.type = type;
        b.memory = V4L2_MEMORY_MMAP;
        // QUERYBUF fills in each buffer's length and its mmap offset.
        if (xioctl(fd, VIDIOC_QUERYBUF, &b) == -1) {
            fail("Failed VIDIOC_QUERYBUF");
            break;
        }
        // The picture must start inside the buffer, so the size left after the offset stays above
        // 0.
        if (b.length <= uint32_t(topOffset)) {
            trace_print(&dmai_trace_mask, TRACE_ERROR, "[Capture] Top offset %d beyond a %u-byte buffer\n",
                        topOffset, b.length);
            break;
        }
        void *p = dev::mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b.m.offset);
        if (p == MAP_FAILED) {
            fail("Failed to mmap buffer");
            break;
        }
        Buffer_Handle hBuf = BufTab_getBuf(table, mapped);
        Buffer_setUserPtr(hBuf, static_cast<int8_t *>(p) + topOffset);
        // Example: a 829440-byte driver buffer with topOffset 1440 gives a buffer of 828000 bytes
        // starting 1440 bytes into the mapping.
        Buffer_setSize(hBuf, int32_t(b.length) - topOffset);
        Buffer_setNumBytesUsed(hBuf, int32_t(b.length) - topOffset);
    }
    // After a break, mapped counts the buffers already mapped, so cleanup unmaps exactly those;
    // queueing starts only once every buffer is mapped.
    bool ok = mapped == numBufs;
    for (int i = 0; ok && i < numBufs; ++i) {
        if (xioctl(fd, VIDIOC_QBUF, &descs[i]) == -1) {
            fail("VIDIOC_QBUF failed");
            ok = false;
        }
    }
    // On failure neither output pointer is set.
    if (!ok) {
        unmap_driver_buffers(table, descs, mapped, topOffset);
        BufTab_delete(table);
        std::free(descs);
        return Dmai_EFAIL;
    }
    *bufDescsPtr = descs;
    *hBufTabPtr = table;
    return Dmai_EOK;
}
