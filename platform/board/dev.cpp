#include "platform/board/dev.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>  // std::lock_guard
#include <unordered_map>

#include "platform/board/device.h"
#include "platform/board/pi_mutex.h"

namespace {

// Open simulated devices by descriptor. A simulated device's descriptor is a
// real descriptor of /dev/null, so that its number can never be handed out to
// a real file while the device is open. Every call of every thread looks its
// descriptor up here, so the lock inherits priority: the audio reader at the
// top real-time priority never waits for a preempted thread of the streamer.
struct DeviceTable {
    board::PiMutex lock;
    std::unordered_map<int, std::shared_ptr<board::OpenDevice>> open;
    std::map<void *, std::shared_ptr<board::OpenDevice>> mapped;
};

// Never destroyed: threads still using devices while the process exits must
// not find the table gone.
DeviceTable &table()
{
    static DeviceTable *t = new DeviceTable;
    return *t;
}

std::shared_ptr<board::OpenDevice> device_of(int fd)
{
    DeviceTable &t = table();
    std::lock_guard<board::PiMutex> g(t.lock);
    auto it = t.open.find(fd);
    return it == t.open.end() ? nullptr : it->second;
}

}  // namespace

namespace dev {

std::string path(const char *system_path)
{
    const char *root = std::getenv("SIMBOARD");
    if (system_path == nullptr)
        return std::string();
    if (root == nullptr || root[0] == '\0' || system_path[0] != '/')
        return system_path;
    std::string resolved(root);
    while (!resolved.empty() && resolved.back() == '/')
        resolved.pop_back();
    return resolved + system_path;
}

int open(const char *p, int flags, mode_t mode)
{
    if (p == nullptr) {
        errno = EFAULT;
        return -1;
    }
    board::DeviceOpener opener = board::find_device(p);
    if (opener == nullptr)
        return ::open(path(p).c_str(), flags, mode);

    std::unique_ptr<board::OpenDevice> device = opener(flags);
    if (!device)
        return -1;
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    DeviceTable &t = table();
    std::lock_guard<board::PiMutex> g(t.lock);
    t.open[fd] = std::move(device);
    return fd;
}

int close(int fd)
{
    std::shared_ptr<board::OpenDevice> device;
    {
        DeviceTable &t = table();
        std::lock_guard<board::PiMutex> g(t.lock);
        auto it = t.open.find(fd);
        if (it != t.open.end()) {
            device = std::move(it->second);
            t.open.erase(it);
        }
    }
    // The model goes away with its last user (a mapping may still hold it).
    return ::close(fd);
}

ssize_t read(int fd, void *buf, size_t count)
{
    if (auto device = device_of(fd))
        return device->read(buf, count);
    return ::read(fd, buf, count);
}

ssize_t write(int fd, const void *buf, size_t count)
{
    if (auto device = device_of(fd))
        return device->write(buf, count);
    return ::write(fd, buf, count);
}

int ioctl(int fd, unsigned long request, unsigned long arg)
{
    if (auto device = device_of(fd))
        return device->ioctl(request, arg);
    return ::ioctl(fd, request, arg);
}

void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    auto device = device_of(fd);
    if (!device)
        return ::mmap(addr, length, prot, flags, fd, offset);
    void *p = device->mmap(length, prot, flags, offset);
    if (p != MAP_FAILED) {
        DeviceTable &t = table();
        std::lock_guard<board::PiMutex> g(t.lock);
        t.mapped[p] = device;
    }
    return p;
}

int munmap(void *addr, size_t length)
{
    std::shared_ptr<board::OpenDevice> device;
    {
        DeviceTable &t = table();
        std::lock_guard<board::PiMutex> g(t.lock);
        auto it = t.mapped.find(addr);
        if (it != t.mapped.end()) {
            device = std::move(it->second);
            t.mapped.erase(it);
        }
    }
    if (device)
        return device->munmap(addr, length);
    return ::munmap(addr, length);
}

FILE *fopen(const char *p, const char *mode)
{
    return std::fopen(path(p).c_str(), mode);
}

}  // namespace dev
