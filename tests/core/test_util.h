// Helpers of the core unit tests: a scratch board folder as SIMBOARD, the
// capture of what a call prints on standard output, and the wait for a thread
// that blocks.
#pragma once

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/eventually.h"

namespace core_test {

// A fresh folder set as SIMBOARD for the life of the object, with qel/,
// etc/network/ and tmp/ like the device's file tree.
class ScratchBoard {
public:
    ScratchBoard()
    {
        char tmpl[] = "/tmp/core-test-XXXXXX";
        const char *dir = mkdtemp(tmpl);
        EXPECT_NE(dir, nullptr);
        root_ = dir ? dir : "/tmp";
        for (const char *sub : {"/qel", "/etc", "/etc/network", "/tmp"})
            mkdir((root_ + sub).c_str(), 0755);
        setenv("SIMBOARD", root_.c_str(), 1);
    }
    ~ScratchBoard()
    {
        unsetenv("SIMBOARD");
        std::string cmd = "rm -rf '" + root_ + "'";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << root_;
    }
    ScratchBoard(const ScratchBoard &) = delete;
    ScratchBoard &operator=(const ScratchBoard &) = delete;

    std::string path(const std::string &system_path) const { return root_ + system_path; }

    void write(const std::string &system_path, const std::string &text) const
    {
        std::ofstream f(path(system_path), std::ios::binary);
        f << text;
    }

    std::string read(const std::string &system_path) const
    {
        std::ifstream f(path(system_path), std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    bool exists(const std::string &system_path) const
    {
        struct stat st;
        return lstat(path(system_path).c_str(), &st) == 0;
    }

private:
    std::string root_;
};

// What fn prints on standard output.
inline std::string stdout_of(const std::function<void()> &fn)
{
    fflush(stdout);
    testing::internal::CaptureStdout();
    fn();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// The calling thread's id, for blocked_on_futex.
inline pid_t thread_id()
{
    return pid_t(syscall(SYS_gettid));
}

// Waits until thread `tid` of this process sleeps in the kernel on a futex, as
// a thread blocked on a condition variable does; false when it has not within
// the hang guard (testwait::eventually: no wait here depends on time).
inline bool blocked_on_futex(pid_t tid)
{
    const std::string file = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    return testwait::eventually([&] {
        std::ifstream f(file);
        std::string call;
        f >> call;  // the system call the thread sleeps in, or "running"
        return call == std::to_string(SYS_futex);
    });
}

}  // namespace core_test
