// Engines, DSP load and trace, the trace printer, the trace utility with its
// command pipe, and the DSP link layer's signal handling.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/ce/memory.h"
#include "platform/ce/trace.h"
#include "platform/ce/videnc1.h"
#include "platform/ce/visa.h"
#include "tests/eventually.h"
#include "tests/platform/ce_test_util.h"

namespace {

using namespace std::chrono_literals;

std::string read_all(FILE *f)
{
    std::string s;
    rewind(f);
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    return s;
}

TEST(CeEngine, OnlyTheEncodeEngineOpens)
{
    CERuntime_init();
    Engine_Error ec = Engine_EOK;
    EXPECT_EQ(Engine_open("mp12_enc_engine", nullptr, &ec), nullptr);
    EXPECT_EQ(ec, Engine_EEXIST);
    EXPECT_EQ(Engine_open(nullptr, nullptr, &ec), nullptr);
    EXPECT_EQ(ec, Engine_EEXIST);

    Engine_Handle a = Engine_open("encode1080p", nullptr, &ec);
    ASSERT_NE(a, nullptr);
    keep_faults_visible();
    EXPECT_EQ(ec, Engine_EOK);
    Engine_Handle b = Engine_open("encode1080p", nullptr, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b) << "a handle of its own per user";
    Engine_close(a);
    EXPECT_GE(Engine_getCpuLoad(b), 0) << "the server runs while a handle is open";
    Engine_close(b);
    Engine_close(nullptr);
    EXPECT_LT(Engine_getCpuLoad(nullptr), 0);
}

// An engine with a "bob" instance and three picture buffers: each split() is
// one process call on the simulated DSP.
class BobCalls : public ::testing::Test {
protected:
    static constexpr unsigned kBytes = 864000;

    void SetUp() override
    {
        CERuntime_init();
        engine = Engine_open("encode1080p", nullptr, nullptr);
        ASSERT_NE(engine, nullptr);
        keep_faults_visible();
        const int32_t params[2] = {8, 1};
        visa = VISA_create(engine, "bob", params, 88, "ti.sdo.extensions.bob.IBOB");
        ASSERT_NE(visa, nullptr);
        for (void *&b : bufs)
            b = Memory_contigAlloc(kBytes, -1);
    }
    void TearDown() override
    {
        for (void *b : bufs)
            Memory_contigFree(b, kBytes);
        VISA_delete(visa);
        Engine_close(engine);
    }

    // A field-split message for the three buffers; null when the pool is empty.
    VISA_Msg split_msg()
    {
        VISA_Msg msg = VISA_allocMsg(visa);
        if (msg == nullptr)
            return nullptr;
        uint32_t words[11] = {0, 0,
                              Memory_getBufferPhysicalAddress(bufs[0], kBytes, nullptr),
                              Memory_getBufferPhysicalAddress(bufs[1], kBytes, nullptr),
                              Memory_getBufferPhysicalAddress(bufs[2], kBytes, nullptr),
                              524880, 524880, 0, 720, 480, 1};
        for (int w = 0; w < 11; ++w)
            for (int i = 0; i < 4; ++i)
                msg[4 * (10 + w) + i] = static_cast<uint8_t>(words[w] >> (8 * i));
        return msg;
    }

    Engine_Handle engine = nullptr;
    VISA_Handle visa = nullptr;
    void *bufs[3] = {};
};

TEST_F(BobCalls, CpuLoadIsTheShareOfTimeInProcessCalls)
{
    // The test measures the period and the calls itself, each between two
    // readings of the wall clock, so that a thread held up anywhere cannot
    // make the figures disagree: the load lies between the calls' CPU time
    // over the longest the period can have been (a call's wall time is no
    // less than its CPU time) and the calls' wall time as the caller saw them
    // over the shortest (one percent either way for the rounding to a whole one).
    using clock = std::chrono::steady_clock;
    struct Case {
        const char *rule;
        int calls;
        std::chrono::milliseconds pause;  // after each call; for the idle case, the whole period
    } cases[] = {
        {"idle", 0, 100ms},
        {"back-to-back process calls", 60, 0ms},
        {"a pause after each call", 20, 1ms},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        const auto start0 = clock::now();
        Engine_getCpuLoad(engine);  // starts a new measuring period
        const auto start1 = clock::now();
        const int64_t cpu0 = Engine_simDspCpuTime();
        clock::duration inCalls{};
        if (c.calls == 0)
            std::this_thread::sleep_for(c.pause);
        for (int n = 0; n < c.calls; ++n) {
            VISA_Msg msg = split_msg();
            ASSERT_NE(msg, nullptr);
            const auto call0 = clock::now();
            ASSERT_EQ(VISA_call(visa, &msg), 0);
            inCalls += clock::now() - call0;
            VISA_freeMsg(visa, msg);
            std::this_thread::sleep_for(c.pause);
        }
        const double cpu = double(Engine_simDspCpuTime() - cpu0);
        const auto end0 = clock::now();
        const int load = Engine_getCpuLoad(engine);
        const auto end1 = clock::now();
        using ns = std::chrono::duration<double, std::nano>;
        const double longest = ns(end1 - start0).count(), shortest = ns(end0 - start1).count();
        EXPECT_GE(load, 100 * cpu / longest - 1) << "CPU time in the calls " << cpu << " ns of " << longest;
        EXPECT_LE(load, 100 * ns(inCalls).count() / shortest + 1)
            << "wall time in the calls " << ns(inCalls).count() << " ns of " << shortest;
        EXPECT_LE(load, 100);
        if (c.calls == 0) {
            EXPECT_EQ(load, 0);
        }
    }
}

int64_t thread_cpu_ns()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

TEST_F(BobCalls, SimDspCpuTimeCountsOnlyTheCpuTimeInsideProcessCalls)
{
    int64_t dsp0 = Engine_simDspCpuTime();
    int64_t inCalls = 0;
    for (int n = 0; n < 20; ++n) {
        VISA_Msg msg = split_msg();
        ASSERT_NE(msg, nullptr);
        int64_t c0 = thread_cpu_ns();
        ASSERT_EQ(VISA_call(visa, &msg), 0);
        inCalls += thread_cpu_ns() - c0;
        VISA_freeMsg(visa, msg);
        // Work of the caller's own between the calls, and a sleep: neither counts.
        int64_t until = thread_cpu_ns() + 2000000;
        volatile uint64_t x = 0;
        while (thread_cpu_ns() < until)
            x = x + 1;
        std::this_thread::sleep_for(1ms);
    }
    int64_t dsp = Engine_simDspCpuTime() - dsp0;
    EXPECT_GT(dsp, inCalls / 2) << "the calls' CPU time counts";
    EXPECT_LE(dsp, inCalls) << "nothing outside the calls counts";

}

TEST(CeEngine, DspTraceIsCopiedOnceWithThePrefixOnEachLine)
{
    CERuntime_init();
    Engine_Handle engine = Engine_open("encode1080p", nullptr, nullptr);
    ASSERT_NE(engine, nullptr);
    keep_faults_visible();
    FILE *sink = tmpfile();
    Engine_fwriteTrace(engine, "", sink);  // drop what earlier users left
    const int32_t params[2] = {8, 1};
    VISA_delete(VISA_create(engine, "bob", params, 88, "ti.sdo.extensions.bob.IBOB"));
    VISA_delete(VISA_create(engine, "bob", params, 84, "ti.sdo.extensions.bob.IBOB"));

    FILE *out = tmpfile();
    int written = Engine_fwriteTrace(engine, "[DSP] ", out);
    std::string text = read_all(out);
    EXPECT_EQ(written, static_cast<int>(text.size()));
    EXPECT_EQ(text, "[DSP] bob: created\n[DSP] bob: message size 84 refused (needs 88)\n");
    EXPECT_EQ(Engine_fwriteTrace(engine, "[DSP] ", out), 0) << "taken out of the buffer";
    EXPECT_EQ(Engine_fwriteTrace(nullptr, "[DSP] ", out), -1);
    fclose(out);
    fclose(sink);
    Engine_close(engine);
}

TEST(CeTrace, LinesFollowTheMaskAndTheThreadsMute)
{
    trace_mask mask = {"ti.sdo.dmai", TRACE_DEBUG | TRACE_ERROR};
    struct Case {
        const char *rule;
        unsigned cls;
        int mutes;
        bool printed;
    } cases[] = {
        {"debug class enabled", TRACE_DEBUG, 0, true},
        {"error class enabled", TRACE_ERROR, 0, true},
        {"warning class not enabled", TRACE_WARNING, 0, false},
        {"muted thread", TRACE_ERROR, 1, false},
        {"muted twice", TRACE_ERROR, 2, false},
    };
    for (const Case &c : cases) {
        for (int i = 0; i < c.mutes; ++i)
            trace_mute_thread();
        testing::internal::CaptureStdout();
        trace_print(&mask, c.cls, "[Venc1] line %d\n", 7);
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed, c.printed ? "[Venc1] line 7\n" : "") << c.rule;
        if (c.mutes == 2) {
            trace_unmute_thread();
            testing::internal::CaptureStdout();
            trace_print(&mask, c.cls, "x");
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "one unmute of two";
        }
        // Another thread is not muted by this one.
        if (c.mutes > 0) {
            testing::internal::CaptureStdout();
            std::thread([&] { trace_print(&mask, TRACE_ERROR, "other\n"); }).join();
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "other\n") << c.rule;
        }
        for (int i = 0; i < c.mutes; ++i)
            trace_unmute_thread();
    }
    testing::internal::CaptureStdout();
    trace_print(&mask, TRACE_ERROR, "restored\n");
    trace_print(nullptr, TRACE_ERROR, "no mask\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "restored\n");
}

// A board folder for the trace utility's "/tmp" paths.
class TraceUtilTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ce_traceutil_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        board_ = tmpl;
        std::filesystem::create_directory(board_ + "/tmp");
        setenv("SIMBOARD", board_.c_str(), 1);
        unsetenv("CE_DEBUG");
        CERuntime_init();
    }
    void TearDown() override
    {
        TraceUtil_stop();
        unsetenv("SIMBOARD");
        unsetenv("CE_DEBUG");
        std::filesystem::remove_all(board_);
    }
    std::string board_;
};

TEST_F(TraceUtilTest, ThreadAttachesTheDspAndServesTheCommandPipe)
{
    ASSERT_EQ(TraceUtil_start("encode1080p"), 0);
    keep_faults_visible();
    EXPECT_EQ(TraceUtil_start("encode1080p"), -1) << "already running";
    struct sigaction pipeAction;
    sigaction(SIGPIPE, nullptr, &pipeAction);
    EXPECT_EQ(pipeAction.sa_handler, SIG_IGN);

    std::string pipePath = board_ + "/tmp/cecmdpipe";
    struct stat st;
    ASSERT_EQ(stat(pipePath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    // The DSP is attached: a user's handle finds the server running, and the
    // utility's handle keeps it running after the user closes its own.
    Engine_Handle user = Engine_open("encode1080p", nullptr, nullptr);
    ASSERT_NE(user, nullptr);
    FILE *drop = tmpfile();
    Engine_fwriteTrace(user, "", drop);  // the log then holds only what follows
    fclose(drop);
    Engine_close(user);

    int fd = open(pipePath.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    const char command[] = "dsptrace on\n";
    ASSERT_EQ(write(fd, command, sizeof command - 1), static_cast<ssize_t>(sizeof command - 1));
    close(fd);
    user = Engine_open("encode1080p", nullptr, nullptr);
    const int32_t params[2] = {8, 1};
    VISA_delete(VISA_create(user, "bob", params, 88, "ti.sdo.extensions.bob.IBOB"));

    std::string logPath = board_ + "/tmp/cedsp0log.txt";
    // The utility copies the trace about once a second.
    std::string log;
    testwait::eventually(
        [&] {
            std::ifstream f(logPath);
            std::stringstream ss;
            ss << f.rdbuf();
            log = ss.str();
            return log.find("bob: created") != std::string::npos;
        },
        100ms);
    EXPECT_NE(log.find("bob: created\n"), std::string::npos) << log;
    Engine_close(user);

    EXPECT_EQ(TraceUtil_stop(), 0);
    EXPECT_NE(stat(pipePath.c_str(), &st), 0) << "pipe removed";
    EXPECT_EQ(TraceUtil_stop(), -1) << "not running";
    EXPECT_LT(Engine_getCpuLoad(nullptr), 0);
}

TEST_F(TraceUtilTest, NothingStartsWithCeDebugOrForAnUnknownEngine)
{
    EXPECT_EQ(TraceUtil_start("mp12_enc_engine"), -1);
    EXPECT_EQ(TraceUtil_stop(), -1);

    setenv("CE_DEBUG", "1", 1);
    EXPECT_EQ(TraceUtil_start("encode1080p"), 0);
    struct stat st;
    EXPECT_NE(stat((board_ + "/tmp/cecmdpipe").c_str(), &st), 0) << "no thread, no pipe";
    EXPECT_EQ(TraceUtil_stop(), -1);
}

Engine_Handle volatile childEngine = nullptr;  // read by the leak checker only

// Runs `body` in a child process with its standard output on a pipe; returns
// the wait status and what the child printed.
std::pair<int, std::string> in_child(void (*body)())
{
    int fds[2];
    if (pipe(fds) != 0)
        return {-1, ""};
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        const rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);  // faults end children on purpose
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        setvbuf(stdout, nullptr, _IOFBF, 4096);  // as on a pipe to a logger
        body();
        _exit(99);
    }
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {status, out};
}

// CE_DEBUG is read when the run time is initialised, once per process: each
// case runs in a fresh process image (a re-executed test binary), never in a
// copy of one whose run time an earlier test has already initialised.
void open_unknown_engine(const char *ceDebug)
{
    fflush(stdout);  // what the test program printed so far stays where it was
    dup2(STDERR_FILENO, STDOUT_FILENO);  // the trace lines, where the parent reads them
    if (ceDebug != nullptr)
        setenv("CE_DEBUG", ceDebug, 1);
    else
        unsetenv("CE_DEBUG");
    CERuntime_init();
    Engine_open("mp12_enc_engine", nullptr, nullptr);
    fflush(stdout);
    _exit(0);
}

TEST(CeEngine, CeDebugShowsTheFrameworksOwnErrorLines)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *ceDebug;
        const char *printed;  // the whole output, as a regular expression
    } cases[] = {
        {"1", "^Engine_open> no engine named 'mp12_enc_engine'\n$"},
        {"0", "^$"},
        {nullptr, "^$"},
    };
    for (const Case &c : cases)
        EXPECT_EXIT(open_unknown_engine(c.ceDebug), testing::ExitedWithCode(0), c.printed)
            << "CE_DEBUG " << (c.ceDebug ? c.ceDebug : "unset");
}

template <int Sig>
void attach_then_signal()
{
    CERuntime_init();
    if (Engine_open("encode1080p", nullptr, nullptr) == nullptr)
        _exit(98);
    printf("attached");
    raise(Sig);
    std::this_thread::sleep_for(2s);
}

void attach_then_fault()
{
    CERuntime_init();
    // A page the process may not touch: the store faults in the hardware.
    void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED || Engine_open("encode1080p", nullptr, nullptr) == nullptr)
        _exit(98);
    printf("attached");
    *static_cast<volatile int *>(page) = 1;
}

void attach_then_fail_assertion()
{
    CERuntime_init();
    if (Engine_open("encode1080p", nullptr, nullptr) == nullptr)
        _exit(98);
    printf("attached");
    int attachedHandles = 1;
    assert(attachedHandles == 0);
    _exit(97);  // assertions are enabled in every build
}

TEST(CeDspLink, StopSignalsEndWithStatusZeroFaultsEndByTheirSignal)
{
    struct Case {
        const char *rule;
        void (*body)();
        int fault;  // 0: a stop, status 0; else the signal that ends the process
    } cases[] = {
        {"SIGTERM", attach_then_signal<SIGTERM>, 0},
        {"SIGINT", attach_then_signal<SIGINT>, 0},
        {"SIGHUP", attach_then_signal<SIGHUP>, 0},
        {"SIGALRM", attach_then_signal<SIGALRM>, 0},
        {"SIGSEGV", attach_then_signal<SIGSEGV>, SIGSEGV},
        {"SIGBUS", attach_then_signal<SIGBUS>, SIGBUS},
        {"SIGILL", attach_then_signal<SIGILL>, SIGILL},
        {"SIGFPE", attach_then_signal<SIGFPE>, SIGFPE},
        {"SIGABRT", attach_then_signal<SIGABRT>, SIGABRT},
        {"a store to a page without access", attach_then_fault, SIGSEGV},
        {"a failed assertion", attach_then_fail_assertion, SIGABRT},
    };
    for (const Case &c : cases) {
        auto [status, out] = in_child(c.body);
        if (c.fault == 0) {
            ASSERT_TRUE(WIFEXITED(status)) << c.rule << ": ended by signal " << WTERMSIG(status);
            EXPECT_EQ(WEXITSTATUS(status), 0) << c.rule;
        } else {
            ASSERT_TRUE(WIFSIGNALED(status)) << c.rule << ": exited with " << WEXITSTATUS(status);
            EXPECT_EQ(WTERMSIG(status), c.fault) << c.rule;
        }
        // The handler ran: it released the DSP and flushed what was buffered.
        EXPECT_EQ(out, "attached") << c.rule << ": buffered output flushed";
    }
}

TEST(CeDspLink, SignalsKeepTheirDefaultWithoutDspAndExitsKeepTheirStatus)
{
    auto [status, out] = in_child([] {
        CERuntime_init();
        raise(SIGTERM);
    });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "before the first open";

    std::tie(status, out) = in_child([] {
        CERuntime_init();
        Engine_close(Engine_open("encode1080p", nullptr, nullptr));
        raise(SIGTERM);
    });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "after the last close";

    std::tie(status, out) = in_child([] {
        CERuntime_init();
        childEngine = Engine_open("encode1080p", nullptr, nullptr);  // kept open at the exit
        exit(3);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "a normal exit keeps its status";

    std::tie(status, out) = in_child([] {
        CERuntime_init();
        char dir[] = "/tmp/ce_exit_XXXXXX";
        if (mkdtemp(dir) == nullptr)
            _exit(97);
        setenv("SIMBOARD", dir, 1);
        mkdir((std::string(dir) + "/tmp").c_str(), 0700);
        TraceUtil_start("encode1080p");
        std::filesystem::remove_all(dir);
        exit(3);  // the trace utility's thread still runs
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "exit with the trace utility running";
}

}  // namespace
