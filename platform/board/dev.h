// Device seam: every device access of the system goes through these calls.
//
// On the target these are the plain system calls. Here a path of a simulated
// device ("/dev/fpga-reg", "/dev/video0", "/dev/kudp") opens the in-process
// device model of the simulated board, and every other path goes to the real
// system call. When the environment variable SIMBOARD names a board folder, the
// system's absolute paths ("/qel/...", "/etc/network/interfaces", "/tmp/...")
// resolve below that folder; relative paths stay relative to the working
// directory.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace dev {

// The path that a system path names on this board: SIMBOARD + path for an
// absolute path when SIMBOARD is set, otherwise the path itself.
std::string path(const char *system_path);

int open(const char *path, int flags, mode_t mode = 0);
int close(int fd);
ssize_t read(int fd, void *buf, size_t count);
ssize_t write(int fd, const void *buf, size_t count);
int ioctl(int fd, unsigned long request, unsigned long arg);
template <class T>
int ioctl(int fd, unsigned long request, T *arg)
{
    return ioctl(fd, request, reinterpret_cast<unsigned long>(arg));
}
void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset);
int munmap(void *addr, size_t length);

// fopen() on the resolved path (configuration files, dump files).
FILE *fopen(const char *path, const char *mode);

}  // namespace dev
