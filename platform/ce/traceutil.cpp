// DSP trace utility: a thread that holds its own handle on the engine (so the
// DSP server loads when the utility starts) and serves the command pipe
// "/tmp/cecmdpipe". Commands, one per line:
//   "dsptrace on"   copy the DSP server's trace to "/tmp/cedsp0log.txt" once a second
//   "dsptrace off"  stop copying (the default)
// Unknown commands are reported on standard error and ignored.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/board/dev.h"
#include "platform/ce/engine.h"
#include "platform/ce/trace.h"

namespace {

constexpr const char *kCommandPipe = "/tmp/cecmdpipe";
constexpr const char *kDspLog = "/tmp/cedsp0log.txt";
constexpr int kPollMilliseconds = 200;
constexpr int kCopyEveryPolls = 5;

struct TraceUtil {
    std::mutex lock;
    std::condition_variable changed;
    std::thread thread;
    bool running = false;
    bool stopping = false;
    int startResult = 1;  // 1 while the thread has not opened the engine
};

TraceUtil &util()
{
    // Never destroyed: the process may exit with the thread still running.
    static TraceUtil *t = new TraceUtil;
    return *t;
}

void copy_trace(Engine_Handle engine)
{
    // No symbolic link is followed in the shared /tmp.
    int fd = ::open(dev::path(kDspLog).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0)
        return;
    FILE *log = fdopen(fd, "a");
    if (log == nullptr) {
        ::close(fd);
        return;
    }
    Engine_fwriteTrace(engine, nullptr, log);
    fclose(log);
}

void run_command(const std::string &line, bool *collecting)
{
    if (line == "dsptrace on")
        *collecting = true;
    else if (line == "dsptrace off")
        *collecting = false;
    else if (!line.empty())
        std::fprintf(stderr, "TraceUtil: unknown command '%s'\n", line.c_str());
}

void trace_thread(std::string engineName)
{
    // Named, so that it is told apart from the program's own threads.
    pthread_setname_np(pthread_self(), "TraceUtil");
    TraceUtil &t = util();
    Engine_Handle engine = Engine_open(engineName.c_str(), nullptr, nullptr);
    if (engine == nullptr) {
        {
            std::lock_guard<std::mutex> g(t.lock);
            t.startResult = -1;
        }
        t.changed.notify_all();
        return;
    }

    // The pipe is opened for reading and writing, so that it never reports an
    // end of file when a writer goes away.
    std::string pipePath = dev::path(kCommandPipe);
    struct stat st;
    bool ownPipe = false;
    if (lstat(pipePath.c_str(), &st) != 0) {
        ownPipe = mkfifo(pipePath.c_str(), 0620) == 0;
    } else if (!S_ISFIFO(st.st_mode)) {
        std::fprintf(stderr, "TraceUtil: %s exists and is not a pipe; no commands\n", kCommandPipe);
    }
    int fd = ::open(pipePath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))) {
        ::close(fd);
        fd = -1;
    }

    {
        std::lock_guard<std::mutex> g(t.lock);
        t.startResult = 0;
    }
    t.changed.notify_all();

    bool collecting = false;
    std::string pending;
    int polls = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> g(t.lock);
            if (t.changed.wait_for(g, std::chrono::milliseconds(fd >= 0 ? 0 : kPollMilliseconds),
                                   [&] { return t.stopping; }))
                break;
        }
        if (fd >= 0) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, kPollMilliseconds) > 0 && (p.revents & POLLIN)) {
                char buf[256];
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n > 0)
                    pending.append(buf, static_cast<size_t>(n));
                size_t eol;
                while ((eol = pending.find('\n')) != std::string::npos) {
                    run_command(pending.substr(0, eol), &collecting);
                    pending.erase(0, eol + 1);
                }
                if (pending.size() > 1024)
                    pending.clear();
            }
        }
        if (collecting && ++polls >= kCopyEveryPolls) {
            polls = 0;
            copy_trace(engine);
        }
    }
    if (collecting)
        copy_trace(engine);
    if (fd >= 0)
        ::close(fd);
    if (ownPipe)
        unlink(pipePath.c_str());
    Engine_close(engine);
}

}  // namespace

int TraceUtil_start(const char *engineName)
{
    if (engineName == nullptr)
        return -1;
    signal(SIGPIPE, SIG_IGN);
    if (std::getenv("CE_DEBUG") != nullptr)
        return 0;  // the DSP is attached by the first user's engine open instead
    TraceUtil &t = util();
    std::unique_lock<std::mutex> g(t.lock);
    if (t.running)
        return -1;
    t.running = true;
    t.stopping = false;
    t.startResult = 1;
    t.thread = std::thread(trace_thread, std::string(engineName));
    t.changed.wait(g, [&] { return t.startResult != 1; });
    int result = t.startResult;
    if (result != 0) {
        g.unlock();
        t.thread.join();
        g.lock();
        t.running = false;
    }
    return result;
}

int TraceUtil_stop()
{
    TraceUtil &t = util();
    {
        std::lock_guard<std::mutex> g(t.lock);
        if (!t.running)
            return -1;
        t.stopping = true;
    }
    t.changed.notify_all();
    t.thread.join();
    std::lock_guard<std::mutex> g(t.lock);
    t.running = false;
    return 0;
}
