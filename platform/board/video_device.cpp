/*
 * Models a V4L2 capture device inside the process: one VideoDevice behind a mutex, reached through
 * VideoFile objects that each stand for an open file. Control ioctls choose the input, the
 * standard and the format. REQBUFS creates buffers, backed by memfd for MMAP or by caller memory
 * for USERPTR, and makes the calling file their owner. QBUF appends to a queue, and DQBUF calls
 * advance, which fills queued buffers with pictures drawn from the board's signal as board time
 * passes, then hands them out oldest first. Only the owning file may queue, dequeue or stream, and
 * its release frees the buffers.
 */
#include "platform/board/video_device.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/board/clock.h"
#include "platform/board/device.h"
#include "platform/board/pattern.h"
#include "platform/board/power.h"
#include "platform/board/probe.h"
#include "platform/board/settings.h"
#include "platform/board/video_signal.h"

namespace board {
namespace {

// One entry per input, indexed by the input number that input_of returns; ENUMINPUT reports its
// name and the standards it accepts.
struct InputInfo {
    const char *name;
    v4l2_std_id stds;
};
constexpr InputInfo inputs[] = {
    {"COMPOSITE", V4L2_STD_NTSC | V4L2_STD_PAL},
    {"COMPONENT", std_720p_60 | std_1080_30},
};

// Maps the board's standard to the id G_STD and QUERYSTD report; the components use the board's
// own ids, since V4L2 defines none for them.
v4l2_std_id std_id(VideoStandard s)
{
    switch (s) {
    case VideoStandard::ntsc: return V4L2_STD_NTSC;
    case VideoStandard::pal: return V4L2_STD_PAL;
    case VideoStandard::p720: return std_720p_60;
    case VideoStandard::i1080: return std_1080_30;
    }
    return 0;
}

// Standard-definition signals arrive on input 0 and high-definition ones on input 1; this decides
// both whether a signal matches the selected input and the default colorspace.
unsigned input_of(VideoStandard s)
{
    return s == VideoStandard::ntsc || s == VideoStandard::pal ? 0 : 1;
}

// Zero-fills the whole field, then copies at most size-1 characters, so the name always ends in a
// NUL, even when it is cut short.
void copy_name(uint8_t *dst, size_t size, const char *src)
{
    std::memset(dst, 0, size);
    std::strncpy(reinterpret_cast<char *>(dst), src, size - 1);
}

// A buffer is queued, done, or neither (with the caller); queued and done are never both set.
// queued_at lets advance skip pictures that began before the QBUF.
struct Buffer {
    uint8_t *mem = nullptr;  // the driver's own mapping, or the caller's memory
    size_t length = 0;
    int memfd = -1;          // driver buffers only
    unsigned long userptr = 0;
    bool queued = false;
    bool done = false;
    uint64_t queued_at = 0;  // board tick of the QBUF
    uint32_t sequence = 0;
    uint64_t captured_at = 0;
};

class VideoDevice {
public:
    // Streaming stops and buffers are freed before the input, standard and owner are reset, so no
    // driver mapping outlives the reset. next_picture_ is left alone because STREAMON sets it
    // afresh.
    void power_up()
    {
        std::lock_guard<std::mutex> g(lock_);
        stop_streaming();
        free_buffers();
        input_ = 0;
        std_ = VideoStandard::ntsc;
        owner_ = nullptr;
        set_default_format();
    }

    int ioctl(const void *file, bool nonblock, unsigned long request, void *arg);
    void *mmap(size_t length, int prot, int flags, off_t offset);
    void release(const void *file);

private:
    int fail(int e)
    {
        errno = e;
        return -1;
    }

    // For NTSC, 720x480 gives 720-byte lines and sizeimage 720*480*2 = 691200: a luma plane plus
    // an interleaved chroma plane of the same size.
    void set_default_format()
    {
        const StandardInfo &info = standard_info(std_);
        fmt_ = {};
        fmt_.width = info.width;
        fmt_.height = info.height;
        fmt_.pixelformat = pix_fmt_y8c8;
        fmt_.bytesperline = info.width;
        fmt_.sizeimage = info.width * info.height * 2;
        fmt_.field = info.interlaced ? V4L2_FIELD_INTERLACED : V4L2_FIELD_NONE;
        fmt_.colorspace = input_of(std_) == 0 ? V4L2_COLORSPACE_SMPTE170M : V4L2_COLORSPACE_REC709;
    }

    // The driver adjusts a requested format to what it can capture: the
    // standard's size, Y8C8, lines at least as long as the picture is wide.
    void adjust(v4l2_pix_format &p) const
    {
        const StandardInfo &info = standard_info(std_);
        p.width = info.width;
        p.height = info.height;
        p.pixelformat = pix_fmt_y8c8;
        // The line length is clamped between the picture width and 8192, then made even. For
        // example, 1001 requested on NTSC becomes 1000, so sizeimage is 1000*480*2 = 960000, and 0
        // on 720p becomes 1280.
        p.bytesperline = std::clamp<uint32_t>(p.bytesperline, info.width, 8192) & ~1u;
        p.sizeimage = p.bytesperline * p.height * 2;
        p.field = fmt_.field;
        p.colorspace = fmt_.colorspace;
        p.priv = 0;
        p.flags = 0;
        p.ycbcr_enc = 0;
        p.quantization = 0;
        p.xfer_func = 0;
    }

    // The device captures when its input carries the signal in its standard.
    bool signal_matches() const
    {
        // Compares the signal on the wire (settings) with the standard the device is set to, and
        // checks that this standard's input is selected.
        return settings().standard == std_ && input_of(std_) == input_;
    }

    // Every buffer returns to the caller. The notify wakes a DQBUF that is waiting, which then
    // sees streaming_ false and fails with EINVAL.
    void stop_streaming()
    {
        streaming_ = false;
        queue_.clear();
        done_.clear();
        for (Buffer &b : bufs_)
            b.queued = b.done = false;
        wake_.notify_all();
    }

    // Only MMAP buffers own a memfd and a mapping; USERPTR memory belongs to the caller and is
    // only forgotten. Resetting memory_ makes QBUF and DQBUF fail until the next REQBUFS.
    void free_buffers()
    {
        for (Buffer &b : bufs_)
            if (b.memfd >= 0) {
                ::munmap(b.mem, b.length);
                ::close(b.memfd);
            }
        bufs_.clear();
        memory_ = 0;
    }

    int reqbufs(const void *file, v4l2_requestbuffers &r);
    void describe(unsigned index, v4l2_buffer &b) const;
    int qbuf(v4l2_buffer &b);
    int dqbuf(bool nonblock, v4l2_buffer &b, std::unique_lock<std::mutex> &lk);
    void advance(uint64_t now);

    std::mutex lock_;
    std::condition_variable wake_;
    unsigned input_ = 0;
    VideoStandard std_ = VideoStandard::ntsc;
    v4l2_pix_format fmt_ = {};
    std::vector<Buffer> bufs_;
    uint32_t memory_ = 0;  // V4L2_MEMORY_MMAP or V4L2_MEMORY_USERPTR once buffers exist
    const void *owner_ = nullptr;  // the open file that set the buffers up
    bool streaming_ = false;
    std::deque<unsigned> queue_;  // queued with the driver, oldest first
    std::deque<unsigned> done_;   // filled, waiting for DQBUF
    // Set at STREAMON; advance raises it past every picture it completes or loses.
    uint64_t next_picture_ = 0;   // the next picture of the signal to complete
};

// Built and powered up on first use, and never deleted, so VideoFile destructors that run at
// process exit still find it.
VideoDevice &device()
{
    static VideoDevice *d = [] {
        auto *v = new VideoDevice;  // lives as long as the process
        v->power_up();
        return v;
    }();
    return *d;
}

// Refused while streaming or while another file owns buffers. Earlier buffers are freed first,
// count is cut to max_capture_buffers, and a count of 0 only frees them and clears the owner. MMAP
// buffers take the current sizeimage; USERPTR buffers have length 0 until their first QBUF.
int VideoDevice::reqbufs(const void *file, v4l2_requestbuffers &r)
{
    if (r.type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
        return fail(EINVAL);
    if (r.memory != V4L2_MEMORY_MMAP && r.memory != V4L2_MEMORY_USERPTR)
        return fail(EINVAL);
    if (streaming_ || (owner_ != nullptr && owner_ != file))
        return fail(EBUSY);
    free_buffers();
    unsigned count = std::min(r.count, max_capture_buffers);
    std::memset(r.reserved, 0, sizeof r.reserved);
    r.capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP | V4L2_BUF_CAP_SUPPORTS_USERPTR;
    r.flags = 0;
    r.count = count;
    owner_ = count ? file : nullptr;
    if (count == 0)
        return 0;
    bufs_.resize(count);
    memory_ = r.memory;
    if (r.memory == V4L2_MEMORY_MMAP) {
        size_t length = fmt_.sizeimage;
        for (Buffer &b : bufs_) {
            b.memfd = memfd_create("video0-buffer", MFD_CLOEXEC);
            // A failure part-way frees every buffer made so far and leaves no owner; ENOMEM stands
            // in when errno carries no code.
            if (b.memfd < 0 || ftruncate(b.memfd, off_t(length)) != 0) {
                int e = errno;
                free_buffers();
                owner_ = nullptr;
                return fail(e == 0 ? ENOMEM : e);
            }
            void *p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, b.memfd, 0);
            if (p == MAP_FAILED) {
                free_buffers();
                owner_ = nullptr;
                return fail(ENOMEM);
            }
            b.mem = static_cast<uint8_t *>(p);
            b.length = length;
        }
    }
    return 0;
}

// The offset that names driver buffer i to mmap.
off_t buffer_offset(unsigned i, size_t length)
{
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    return off_t(i * ((length + page - 1) / page * page));
}

// Rebuilds the whole struct and keeps only the caller's type; the flags show the buffer's state.
// The timestamp is the wall time of captured_at, which is the end of the picture.
void VideoDevice::describe(unsigned index, v4l2_buffer &b) const
{
    const Buffer &buf = bufs_[index];
    uint32_t keep_type = b.type;
    std::memset(&b, 0, sizeof b);
    b.index = index;
    b.type = keep_type;
    b.memory = memory_;
    b.length = uint32_t(buf.length);
    b.field = fmt_.field;
    b.flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
    if (memory_ == V4L2_MEMORY_MMAP) {
        b.m.offset = uint32_t(buffer_offset(index, buf.length));
        b.flags |= V4L2_BUF_FLAG_MAPPED;
    } else {
        b.m.userptr = buf.userptr;
    }
    if (buf.queued)
        b.flags |= V4L2_BUF_FLAG_QUEUED;
    if (buf.done) {
        b.flags |= V4L2_BUF_FLAG_DONE;
        b.bytesused = fmt_.sizeimage;
        b.sequence = buf.sequence;
        auto since = clock_wall_time(buf.captured_at).time_since_epoch();
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
        b.timestamp.tv_sec = us / 1000000;
        b.timestamp.tv_usec = us % 1000000;
    }
}

// Needs the memory type chosen at REQBUFS, an index in range, and a buffer that is with the
// caller. A USERPTR buffer takes the caller's pointer and length anew at each QBUF.
int VideoDevice::qbuf(v4l2_buffer &b)
{
    if (b.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b.memory != memory_ || b.index >= bufs_.size())
        return fail(EINVAL);
    Buffer &buf = bufs_[b.index];
    if (buf.queued || buf.done)
        return fail(EINVAL);
    if (memory_ == V4L2_MEMORY_USERPTR) {
        // A buffer too small for a picture of the format is refused.
        if (b.m.userptr == 0 || b.length < fmt_.sizeimage)
            return fail(EINVAL);
        buf.userptr = b.m.userptr;
        buf.mem = reinterpret_cast<uint8_t *>(b.m.userptr);
        buf.length = b.length;
    }
    buf.queued = true;
    // Recorded so the buffer only receives a picture that starts at or after this tick.
    buf.queued_at = clock_now();
    queue_.push_back(b.index);
    describe(b.index, b);
    wake_.notify_all();
    return 0;
}

// Completes every picture of the signal that has ended by `now`, each into the
// oldest buffer that was queued before the picture began.
void VideoDevice::advance(uint64_t now)
{
    if (!streaming_)
        return;
    const Settings &s = settings();
    // Handles picture next_picture_ once it has ended, that is, once picture n+1 has started. With
    // NTSC's 900900-tick period, picture 3 is handled when now reaches clock_start + 3603600.
    while (picture_start(next_picture_ + 1) <= now) {
        uint64_t n = next_picture_;
        if (queue_.empty() || !signal_matches() || !picture_delivered(n)) {
            // Lost, and so is every picture up to the one under way now: none of
            // these conditions changes without a call into the driver.
            next_picture_ = std::max(n + 1, picture_at(now));
            continue;
        }
        Buffer &buf = bufs_[queue_.front()];
        // The oldest buffer was queued after picture n began, so the device skips to the first
        // picture that starts after the QBUF. A QBUF in the middle of picture 10 moves on to
        // picture 11; a QBUF exactly at picture 10's start still gets picture 10.
        if (buf.queued_at > picture_start(n)) {
            next_picture_ = std::max(n + 1, picture_at(buf.queued_at) + 1);
            continue;
        }
        const StandardInfo &info = standard_info(std_);
        {
            ProbeCpuSpan span;  // the capture hardware's work, not the caller's
            // With the flash pattern, every picture that is not a flash picture is drawn black.
            Pattern pattern = s.pattern == Pattern::flash && !flash_picture(n) ? Pattern::black : s.pattern;
            draw_picture(buf.mem, buf.length, info.width, info.height, fmt_.bytesperline, n, pattern);
            stamp_picture(buf.mem, buf.length, fmt_.bytesperline, std_, picture_stamp(n));
        }
        buf.queued = false;
        buf.done = true;
        // The sequence is the signal's picture number cut to 32 bits, so pictures lost between
        // captures appear as gaps.
        buf.sequence = uint32_t(n);
        // End of picture n, the moment the capture hardware would have it complete.
        buf.captured_at = picture_start(n + 1);
        done_.push_back(queue_.front());
        queue_.pop_front();
        next_picture_ = n + 1;
    }
}

// Each pass first fills what has ended by now, then returns the oldest done buffer. A blocking
// call gives up with EIO after dqbuf_timeout_ticks of board time with no picture.
int VideoDevice::dqbuf(bool nonblock, v4l2_buffer &b, std::unique_lock<std::mutex> &lk)
{
    if (b.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b.memory != memory_ || !streaming_)
        return fail(EINVAL);
    uint64_t deadline = clock_now() + dqbuf_timeout_ticks;
    for (;;) {
        uint64_t now = clock_now();
        advance(now);
        if (!done_.empty()) {
            unsigned index = done_.front();
            done_.pop_front();
            describe(index, b);
            // Cleared only after describe, so the returned flags still include DONE.
            bufs_[index].done = false;
            probe_note_picture(bufs_[index].sequence, picture_stamp(bufs_[index].sequence));
            // Handing a picture out re-arms the lock glitches for the picture that follows.
            lock_glitch_arm();
            return 0;
        }
        if (nonblock)
            return fail(EAGAIN);
        if (now >= deadline)
            return fail(EIO);
        // Sleeps until the next picture could end, or until the deadline. With a stepped clock the
        // board clock is moved instead, and when it reaches the wake tick the loop runs again
        // without sleeping.
        uint64_t wake = std::min(picture_start(next_picture_ + 1), deadline);
        if (clock_stepped() && clock_step_toward(wake) >= wake)
            continue;  // a stepped clock moved on to the next picture's end
        // The wait releases the mutex through lk; QBUF, STREAMOFF and power_up notify wake_, so
        // their changes are seen early.
        wake_.wait_until(lk, clock_wall_time(wake));
        if (!streaming_)
            return fail(EINVAL);
    }
}

// A null argument fails before the lock is taken. The lock is held for the whole call, except
// while dqbuf waits.
int VideoDevice::ioctl(const void *file, bool nonblock, unsigned long request, void *arg)
{
    if (arg == nullptr)
        return fail(EFAULT);
    std::unique_lock<std::mutex> lk(lock_);
    switch (request) {
    case VIDIOC_QUERYCAP: {
        auto &c = *static_cast<v4l2_capability *>(arg);
        std::memset(&c, 0, sizeof c);
        copy_name(c.driver, sizeof c.driver, "simboard-vin");
        copy_name(c.card, sizeof c.card, "Simulated board video input");
        copy_name(c.bus_info, sizeof c.bus_info, "platform:simboard-vin");
        c.version = 0x020600;
        c.device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        c.capabilities = c.device_caps | V4L2_CAP_DEVICE_CAPS;
        return 0;
    }
    case VIDIOC_CROPCAP: {
        auto &c = *static_cast<v4l2_cropcap *>(arg);
        if (c.type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return fail(EINVAL);
        const StandardInfo &info = standard_info(std_);
        c.bounds = {0, 0, info.width, info.height};
        c.defrect = c.bounds;
        if (std_ == VideoStandard::ntsc)
            c.pixelaspect = {11, 10};
        else if (std_ == VideoStandard::pal)
            c.pixelaspect = {54, 59};
        else
            c.pixelaspect = {1, 1};
        return 0;
    }
    case VIDIOC_G_FMT: {
        auto &f = *static_cast<v4l2_format *>(arg);
        if (f.type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return fail(EINVAL);
        std::memset(&f.fmt, 0, sizeof f.fmt);
        f.fmt.pix = fmt_;
        return 0;
    }
    // Both adjust the caller's struct; only S_FMT stores it. It is refused once buffers exist,
    // because MMAP buffer sizes were taken from fmt_.
    case VIDIOC_TRY_FMT:
    case VIDIOC_S_FMT: {
        auto &f = *static_cast<v4l2_format *>(arg);
        if (f.type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return fail(EINVAL);
        adjust(f.fmt.pix);
        if (request == VIDIOC_S_FMT) {
            if (streaming_ || !bufs_.empty())
                return fail(EBUSY);
            fmt_ = f.fmt.pix;
        }
        return 0;
    }
    case VIDIOC_G_STD:
        *static_cast<v4l2_std_id *>(arg) = std_id(std_);
        return 0;
    case VIDIOC_S_STD: {
        v4l2_std_id id = *static_cast<v4l2_std_id *>(arg);
        VideoStandard s;
        // Takes the first standard in the mask that the current input accepts: on input 0, a mask
        // with both the 525-line and 625-line bits picks NTSC.
        if (input_ == 0 && (id & V4L2_STD_525_60))
            s = VideoStandard::ntsc;
        else if (input_ == 0 && (id & V4L2_STD_625_50))
            s = VideoStandard::pal;
        else if (input_ == 1 && (id & std_720p_60))
            s = VideoStandard::p720;
        else if (input_ == 1 && (id & std_1080_30))
            s = VideoStandard::i1080;
        else
            return fail(EINVAL);
        if (s != std_ && (streaming_ || !bufs_.empty()))
            return fail(EBUSY);
        std_ = s;
        set_default_format();
        return 0;
    }
    case VIDIOC_QUERYSTD: {
        // Reports the signal actually on the wire, not std_, and only while the FPGA is locked and
        // the signal's input is selected.
        bool seen = locked_at(clock_now()) && input_of(settings().standard) == input_;
        *static_cast<v4l2_std_id *>(arg) = seen ? std_id(settings().standard) : V4L2_STD_UNKNOWN;
        return 0;
    }
    case VIDIOC_ENUMINPUT: {
        auto &in = *static_cast<v4l2_input *>(arg);
        if (in.index >= std::size(inputs))
            return fail(EINVAL);
        unsigned index = in.index;
        std::memset(&in, 0, sizeof in);
        in.index = index;
        copy_name(in.name, sizeof in.name, inputs[index].name);
        in.type = V4L2_INPUT_TYPE_CAMERA;
        in.std = inputs[index].stds;
        in.capabilities = V4L2_IN_CAP_STD;
        bool seen = locked_at(clock_now()) && input_of(settings().standard) == index;
        in.status = seen ? 0 : V4L2_IN_ST_NO_SIGNAL;
        return 0;
    }
    case VIDIOC_G_INPUT:
        *static_cast<int *>(arg) = int(input_);
        return 0;
    // Choosing the input that is already selected changes nothing. Switching resets the standard
    // to the input's first one and the format to its defaults.
    case VIDIOC_S_INPUT: {
        int index = *static_cast<int *>(arg);
        if (index < 0 || unsigned(index) >= std::size(inputs))
            return fail(EINVAL);
        if (unsigned(index) == input_)
            return 0;
        if (streaming_ || !bufs_.empty())
            return fail(EBUSY);
        input_ = unsigned(index);
        std_ = input_ == 0 ? VideoStandard::ntsc : VideoStandard::p720;
        set_default_format();
        return 0;
    }
    case VIDIOC_REQBUFS:
        return reqbufs(file, *static_cast<v4l2_requestbuffers *>(arg));
    case VIDIOC_QUERYBUF: {
        auto &b = *static_cast<v4l2_buffer *>(arg);
        if (b.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b.index >= bufs_.size())
            return fail(EINVAL);
        describe(b.index, b);
        return 0;
    }
    // A file without buffers fails here, even when no file owns any.
    case VIDIOC_QBUF:
        if (owner_ != file)
            return fail(EBUSY);
        return qbuf(*static_cast<v4l2_buffer *>(arg));
    case VIDIOC_DQBUF:
        if (owner_ != file)
            return fail(EBUSY);
        return dqbuf(nonblock, *static_cast<v4l2_buffer *>(arg), lk);
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF: {
        if (*static_cast<int *>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return fail(EINVAL);
        if (owner_ != file || bufs_.empty())
            return fail(EINVAL);
        if (request == VIDIOC_STREAMOFF) {
            stop_streaming();
        } else if (!streaming_) {
            // Textures are built before streaming_ is set, so the first picture does not pay for
            // them.
            if (settings().pattern == Pattern::detail)
                prepare_detail_textures();  // before the first picture is due
            streaming_ = true;
            // Starts with the picture after the one under way: a STREAMON during picture 5 makes
            // picture 6 the first that can be captured.
            next_picture_ = picture_at(clock_now()) + 1;
        }
        return 0;
    }
    default:
        return fail(ENOTTY);
    }
}

// The offset must equal a buffer's offset exactly, and the length may not exceed that buffer. The
// memfd is mapped from 0, so the caller shares the memory that advance draws into.
void *VideoDevice::mmap(size_t length, int prot, int flags, off_t offset)
{
    std::lock_guard<std::mutex> g(lock_);
    if (memory_ != V4L2_MEMORY_MMAP || !(flags & MAP_SHARED)) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    for (unsigned i = 0; i < bufs_.size(); ++i) {
        if (buffer_offset(i, bufs_[i].length) == offset) {
            if (length == 0 || length > bufs_[i].length) {
                errno = EINVAL;
                return MAP_FAILED;
            }
            return ::mmap(nullptr, length, prot, MAP_SHARED, bufs_[i].memfd, 0);
        }
    }
    errno = EINVAL;
    return MAP_FAILED;
}

// The last close of the file that set the buffers up stops streaming and frees them.
void VideoDevice::release(const void *file)
{
    std::lock_guard<std::mutex> g(lock_);
    // Files that never set up buffers leave the device untouched.
    if (owner_ != file)
        return;
    stop_streaming();
    free_buffers();
    owner_ = nullptr;
}

// One per open. Non-blocking mode is fixed at open from O_NONBLOCK, and destruction acts as the
// file's last close.
class VideoFile : public OpenDevice {
public:
    explicit VideoFile(int flags) : nonblock_(flags & O_NONBLOCK) {}
    ~VideoFile() override { device().release(this); }
    int ioctl(unsigned long request, unsigned long arg) override
    {
        return device().ioctl(this, nonblock_, request, reinterpret_cast<void *>(arg));
    }
    void *mmap(size_t length, int prot, int flags, off_t offset) override
    {
        return device().mmap(length, prot, flags, offset);
    }
    int munmap(void *addr, size_t length) override { return ::munmap(addr, length); }

private:
    bool nonblock_;
};

}  // namespace

void reset_video_device()
{
    device().power_up();
}

std::unique_ptr<OpenDevice> open_video(int flags)
{
    // Reading the clock first fixes the board's power-up moment before any device call.
    clock_now();  // the board powers up with the first device opened
    return std::make_unique<VideoFile>(flags);
}

}  // namespace board
