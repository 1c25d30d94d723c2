// The device models' side of the seam (dev.h). Nothing of the system includes this.
#pragma once

#include <sys/mman.h>
#include <sys/types.h>

#include <cerrno>
#include <memory>

namespace board {

// One open file of a simulated device. The calls follow the system calls'
// conventions: -1 (or MAP_FAILED) with errno set on failure.
class OpenDevice {
public:
    virtual ~OpenDevice() = default;
    virtual ssize_t read(void *, size_t) { errno = EINVAL; return -1; }
    virtual ssize_t write(const void *, size_t) { errno = EINVAL; return -1; }
    virtual int ioctl(unsigned long, unsigned long) { errno = ENOTTY; return -1; }
    virtual void *mmap(size_t, int, int, off_t) { errno = ENODEV; return MAP_FAILED; }
    virtual int munmap(void *, size_t) { errno = EINVAL; return -1; }
};

using DeviceOpener = std::unique_ptr<OpenDevice> (*)(int flags);

// The opener of a simulated device path, or null for a path of the real system.
DeviceOpener find_device(const char *path);

// Device openers (one per model file). Each returns null with errno set when the
// device cannot be opened on this board.
std::unique_ptr<OpenDevice> open_fpga(int flags);
std::unique_ptr<OpenDevice> open_video(int flags);
std::unique_ptr<OpenDevice> open_kudp(int flags);

}  // namespace board
