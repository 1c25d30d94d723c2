// The console thread on a real named pipe in a temporary board folder.
#include "core/console.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/shared_state.h"
#include "tests/eventually.h"

namespace {

namespace fs = std::filesystem;

template <class Pred>
bool wait_for(Pred done)
{
    return testwait::eventually(done, std::chrono::milliseconds(20));
}

// Standard output into a file while the object lives, line by line, so that
// what the thread prints can be read as it runs.
class StdoutFile {
public:
    explicit StdoutFile(std::string path) : path_(std::move(path))
    {
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        dup2(fd, STDOUT_FILENO);
        close(fd);
        setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    }
    ~StdoutFile() { restore(); }
    std::string text() const
    {
        std::ifstream f(path_);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    void restore()
    {
        if (saved_ < 0)
            return;
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
    }

private:
    std::string path_;
    int saved_ = -1;
};

// Bytes written into the pipe that its reader has not taken yet.
int unread(int fd)
{
    int n = -1;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

std::string repeat(const std::string &s, int n)
{
    std::string r;
    while (n-- > 0)
        r += s;
    return r;
}

void write_all(int fd, const std::string &s)
{
    ASSERT_EQ(write(fd, s.data(), s.size()), ssize_t(s.size()));
}

TEST(ConsoleThread, ReadsCommandsReopensAfterTheWriterAndEndsOnQuit)
{
    char tmpl[] = "/tmp/console-board-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path board(tmpl);
    fs::create_directories(board / "tmp");
    const std::string fifo = (board / "tmp/ndctrl_console").string();
    setenv("SIMBOARD", board.c_str(), 1);

    StdoutFile printed((board / "stdout.txt").string());
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, consoleThrFxn, nullptr), 0);

    // No pipe yet: the thread reports it and tries again two seconds later.
    const std::string no_pipe = "Open FIFO:/tmp/ndctrl_console failed\n";
    EXPECT_TRUE(wait_for([&] { return printed.text() == no_pipe; })) << printed.text();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    // The open for writing blocks until the thread has opened the pipe.
    int w = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    write_all(w, "encoder debug 2002\n");
    EXPECT_TRUE(wait_for([] { return global_debug == 2002; }));
    // The next, shorter read carries no bytes of the longer one before it.
    write_all(w, "encoder stop\n");
    EXPECT_TRUE(wait_for([w] { return unread(w) == 0; }));
    // A write that fills one read and ends without a line end: its last text
    // waits for the rest of its line, which the writer's going away ends.
    const std::string ones = repeat("encoder debug 1\n", 6) + "encoder debug 12\n";
    write_all(w, ones + "encoder debug 4");
    EXPECT_TRUE(wait_for([w] { return unread(w) == 0; }));
    close(w);
    EXPECT_TRUE(wait_for([] { return global_debug == 4; }));

    // The writer went away: the thread opens the pipe afresh for the next one.
    w = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    // One write longer than a read: every line is carried out, in order, the
    // one cut at byte 128 joined to its rest from the next read.
    const std::string head = repeat("encoder debug 1\n", 6) + "encoder debug 12345678\n" + "encoder d";
    ASSERT_EQ(head.size(), CONSOLE_CMD_MAX);
    write_all(w, head + "ebug 17\nencoder debug 8\nencoder quit\n");
    EXPECT_TRUE(wait_for([] { return gbl_get_quit() == 1; }));
    EXPECT_EQ(global_debug, 8);

    // After its one-second pause the thread sees the flag and ends.
    timespec join_limit;
    clock_gettime(CLOCK_REALTIME, &join_limit);
    join_limit.tv_sec += testwait::kHangGuard.count();
    const int joined = pthread_timedjoin_np(thread, nullptr, &join_limit);
    close(w);
    printed.restore();
    const std::string out = printed.text();
    ASSERT_EQ(joined, 0) << "the console thread did not end after quit\n" << out;

    const std::string level_1 = repeat("CMD>> encoder debug 1\n\nglobal_debug == 1\n", 6);
    EXPECT_EQ(out, no_pipe +
              "CMD>> encoder debug 2002\n\nglobal_debug == 2002\n"
              "CMD>> encoder stop\n\n" +
              level_1 + "CMD>> encoder debug 12\n\nglobal_debug == 12\n"
              "CMD>> encoder debug 4\nglobal_debug == 4\n" +
              level_1 + "CMD>> encoder debug 12345678\n\nglobal_debug == 12345678\n"
              "CMD>> encoder debug 17\n\nglobal_debug == 17\n"
              "CMD>> encoder debug 8\n\nglobal_debug == 8\n"
              "CMD>> encoder quit\n\n");
    fs::remove_all(board);
}

}  // namespace
