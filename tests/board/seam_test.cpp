// The device seam: simulated device paths reach their models, every other path
// the real system calls, and SIMBOARD moves absolute system paths into the board folder.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/board/dev.h"
#include "platform/board/settings.h"

namespace {

// Sets an environment variable, or unsets it for a null value, for the life of the object, then
// restores the earlier value or its absence; the old value is copied into a string because a later
// setenv may overwrite what getenv returned.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : name_(name)
    {
        const char *old = std::getenv(name);
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // The caller's pointer is kept, not copied, so the name must outlive the object; every use
    // here passes a literal.
    const char *name_;
    bool had_ = false;
    std::string old_;
};

TEST(DevicePath, ResolvesAbsolutePathsUnderTheBoardOnlyWhenSet)
{
    // Unset and empty SIMBOARD both leave the path as given; a set one prefixes only paths
    // starting with '/', and a trailing slash on it ('/b/') gives no doubled slash.
    struct Case {
        const char *simboard;
        const char *path;
        const char *expected;
    } cases[] = {
        {nullptr, "/qel/vid_enc_cfg_720x480.txt", "/qel/vid_enc_cfg_720x480.txt"},
        {"", "/tmp/ndctrl_console", "/tmp/ndctrl_console"},
        {"/b", "/qel/vid_enc_cfg_720x480.txt", "/b/qel/vid_enc_cfg_720x480.txt"},
        {"/b/", "/etc/network/interfaces", "/b/etc/network/interfaces"},
        {"/b", "./interfaces", "./interfaces"},
        {"/b", "interfaces", "interfaces"},
    };
    for (const Case &c : cases) {
        // Declared in the loop body, so each case's variable is restored before the next case sets
        // its own.
        ScopedEnv env("SIMBOARD", c.simboard);
        EXPECT_EQ(dev::path(c.path), c.expected) << (c.simboard ? c.simboard : "(unset)") << " " << c.path;
    }
}

TEST(DeviceSeam, RealPathsReachTheSystemCalls)
{
    char dir[] = "/tmp/seamXXXXXX";
    // mkdtemp fills in the XXXXXX in place, so dir holds the created folder's real name from here
    // on.
    ASSERT_NE(mkdtemp(dir), nullptr);
    ScopedEnv env("SIMBOARD", dir);
    // The board folder needs its own tmp subfolder: O_CREAT makes the file but not a missing
    // directory.
    ASSERT_EQ(mkdir((std::string(dir) + "/tmp").c_str(), 0755), 0);

    int fd = dev::open("/tmp/seam-file", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(dev::write(fd, "abc", 3), 3);
    EXPECT_EQ(dev::close(fd), 0);

    std::string real = std::string(dir) + "/tmp/seam-file";
    // Read back through the real ::open with the full path, proving dev::open mapped
    // /tmp/seam-file into the board folder.
    fd = ::open(real.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << "the write landed outside the board folder";
    // Four zero bytes leave a terminator after the three read, as EXPECT_STREQ needs.
    char buf[4] = {};
    EXPECT_EQ(::read(fd, buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "abc");
    ::close(fd);

    FILE *f = dev::fopen("/tmp/seam-file", "r");
    ASSERT_NE(f, nullptr);
    std::fclose(f);

    // A missing real file fails as the system call does: -1 with errno ENOENT.
    EXPECT_EQ(dev::open("/tmp/no-such-file", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    // File first, then the subfolder, then the folder: rmdir removes only empty directories.
    unlink(real.c_str());
    rmdir((std::string(dir) + "/tmp").c_str());
    rmdir(dir);
}

TEST(DeviceSeam, SimulatedDevicePathReachesItsModel)
{
    // No real /dev/fpga-reg exists on this machine: a working request proves the model answered.
    ScopedEnv env("SIMBOARD", nullptr);
    int fd = dev::open("/dev/fpga-reg", O_RDWR);
    ASSERT_GE(fd, 0);

    // Short-space write then read of register 100.
    uint8_t rec[16] = {};
    // Register number 100 in the low bits with bit 13 set; the value 0x1234 goes little-endian
    // into bytes 12 and 13. The read below differs only by bit 14 and zeroed value bytes, so
    // getting 0x34 0x12 back means the model kept the write.
    uint32_t ctrl = 100 | 1u << 13;
    std::memcpy(rec + 4, &ctrl, 4);
    rec[8] = 1;
    rec[12] = 0x34;
    rec[13] = 0x12;
    ASSERT_EQ(dev::ioctl(fd, 0xc0102400UL, rec), 0);
    std::memset(rec + 12, 0, 4);
    ctrl |= 1u << 14;
    std::memcpy(rec + 4, &ctrl, 4);
    ASSERT_EQ(dev::ioctl(fd, 0xc0102400UL, rec), 0);
    EXPECT_EQ(rec[12], 0x34);
    EXPECT_EQ(rec[13], 0x12);

    // An unknown request is refused as a driver refuses it.
    EXPECT_EQ(dev::ioctl(fd, 0x1234UL, rec), -1);
    EXPECT_EQ(errno, ENOTTY);

    // The descriptor is a real one while the device is open, so no real file can take its number.
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(dev::close(fd), 0);
    // After close the number no longer names an open descriptor.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST(BoardSettings, ParsesKnownKeysAndReportsTheLineOfABadOne)
{
    struct Case {
        const char *text;
        const char *error;
    } cases[] = {
        {"", ""},
        {"# comment only\n\n", ""},
        {"standard = PAL\ntime_scale = 4 # faster\n", ""},
        {"standard = SECAM\n", "line 1: standard must be NTSC, PAL, 720p or 1080"},
        {"\nfpga = maybe\n", "line 2: fpga must be present or absent"},
        {"time_scale = 0\n", "line 1: time_scale must be a number above 0 and at most 1000"},
        {"time_scale = 2x\n", "line 1: time_scale must be a number above 0 and at most 1000"},
        {"colour\n", "line 1: expected key = value"},
        {"speed = 3\n", "line 1: unknown setting 'speed'"},
    };
    for (const Case &c : cases) {
        board::Settings s;
        EXPECT_EQ(board::parse_settings(c.text, s), c.error) << c.text;
    }
    board::Settings s;
    ASSERT_EQ(board::parse_settings("standard = PAL\ntime_scale = 4\nfpga = absent\n", s), "");
    EXPECT_EQ(s.standard, board::VideoStandard::pal);
    EXPECT_EQ(s.time_scale, 4.0);
    EXPECT_FALSE(s.fpga_present);
}

}  // namespace
