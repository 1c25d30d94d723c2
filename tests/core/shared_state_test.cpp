// Quit flag, dump file writer, liveness counter and data-file helpers.
#include "core/shared_state.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <thread>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/core/test_util.h"
#include "tests/output/child_process.h"

void peer_set_quit();
int peer_get_quit();

namespace {

using core_test::ScratchBoard;
using core_test::stdout_of;

TEST(QuitFlag, EveryModulesCopyActsOnTheOneFlag)
{
    EXPECT_EQ(gbl_get_quit(), 0);
    EXPECT_EQ(peer_get_quit(), 0);
    peer_set_quit();
    EXPECT_EQ(gbl_get_quit(), 1);
    EXPECT_EQ(gbl_get_quit_cause(), GBL_QUIT_FAILURE) << "a stop nobody asked for";
    gbl_request_quit();
    EXPECT_EQ(peer_get_quit(), 1);
    EXPECT_EQ(gbl_get_quit_cause(), GBL_QUIT_FAILURE) << "the first setter's cause stays";
}

// The dump state is one per process, so each test leaves the file closed by
// reaching its cap.
class Dump : public ::testing::Test {
protected:
    ScratchBoard board;
    int dump(const char *path, size_t len, int cap, std::string *out = nullptr, char fill = 'a')
    {
        std::vector<char> data(len, fill);
        int r = 0;
        std::string printed = stdout_of([&] { r = dump_debug_data(path, data.data(), int(len), cap); });
        if (out)
            *out = printed;
        return r;
    }
};

TEST_F(Dump, CapClosesFileAndALevelChangeRestartsIt)
{
    global_debug_changed = 1;
    std::string out;
    ASSERT_EQ(dump("/tmp/video_h264_data.mp4", 4000, 10000, &out), 0);
    EXPECT_EQ(out, "4000 captured data saved\n");
    // A write is never cut: it carries the count past the cap, then the file closes.
    ASSERT_EQ(dump("/tmp/video_h264_data.mp4", 7000, 10000, &out, 'b'), 0);
    EXPECT_EQ(out, "7000 captured data saved\nCapturing Done!!!\n");
    EXPECT_EQ(board.read("/tmp/video_h264_data.mp4").size(), 11000u);

    // After the cap nothing is written until the level is set again.
    EXPECT_EQ(dump("/tmp/video_h264_data.mp4", 10, 10000, &out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(board.read("/tmp/video_h264_data.mp4").size(), 11000u);

    // Setting the level (even to the same value) re-arms: the file is truncated and written anew.
    global_debug = 3001;
    global_debug_changed = 1;
    EXPECT_EQ(dump("/tmp/video_h264_data.mp4", 10000, 10000, &out, 'c'), 0);
    EXPECT_EQ(out, "10000 captured data saved\nCapturing Done!!!\n");
    EXPECT_EQ(board.read("/tmp/video_h264_data.mp4"), std::string(10000, 'c'));
}

TEST_F(Dump, AnOpenFileTakesEveryDumpWhateverItsPath)
{
    global_debug_changed = 1;
    ASSERT_EQ(dump("/tmp/audio.pcm", 100, 2097152), 0);
    // Another level's dump goes to the file that is open, compared with its own cap.
    std::string out;
    ASSERT_EQ(dump("/tmp/video_h264_data.mp4", 200, 300, &out, 'v'), 0);
    EXPECT_EQ(out, "200 captured data saved\nCapturing Done!!!\n");
    EXPECT_FALSE(board.exists("/tmp/video_h264_data.mp4"));
    EXPECT_EQ(board.read("/tmp/audio.pcm"), std::string(100, 'a') + std::string(200, 'v'));
}

TEST_F(Dump, FailedOpenIsReportedOnEveryCallAndRetried)
{
    global_debug_changed = 1;
    std::string out;
    EXPECT_EQ(dump("/tmp/missing-dir/cc_log.txt", 10, 100, &out), -1);
    EXPECT_EQ(out, "Failed to open /tmp/missing-dir/cc_log.txt for writing\n");
    EXPECT_EQ(dump("/tmp/missing-dir/cc_log.txt", 10, 100, &out), -1);
    EXPECT_EQ(out, "Failed to open /tmp/missing-dir/cc_log.txt for writing\n");
    ASSERT_EQ(mkdir(board.path("/tmp/missing-dir").c_str(), 0755), 0);
    EXPECT_EQ(dump("/tmp/missing-dir/cc_log.txt", 100, 100, &out), 0);
    EXPECT_EQ(out, "100 captured data saved\nCapturing Done!!!\n");
}

TEST_F(Dump, PlantedLinkOrFifoIsNotWrittenThrough)
{
    global_debug_changed = 1;
    board.write("/tmp/victim", "keep");
    ASSERT_EQ(symlink(board.path("/tmp/victim").c_str(), board.path("/tmp/cap_audio.mpa").c_str()), 0);
    ASSERT_EQ(mkfifo(board.path("/tmp/audio.pcm").c_str(), 0644), 0);
    std::string out;
    EXPECT_EQ(dump("/tmp/cap_audio.mpa", 10, 100, &out), -1);
    EXPECT_EQ(out, "Failed to open /tmp/cap_audio.mpa for writing\n");
    EXPECT_EQ(dump("/tmp/audio.pcm", 10, 100, &out), -1);  // must not block
    EXPECT_EQ(out, "Failed to open /tmp/audio.pcm for writing\n");
    EXPECT_EQ(board.read("/tmp/victim"), "keep");
}

TEST_F(Dump, FailedWriteIsReportedKeepsTheCountAndTheFileOpen)
{
    // The file size limit makes the second write fail part-way (SIGXFSZ
    // ignored: the write reports EFBIG). A child process keeps the limit.
    testing_child::Outcome o = testing_child::run_in_child([] {
        signal(SIGXFSZ, SIG_IGN);
        rlimit normal{};
        getrlimit(RLIMIT_FSIZE, &normal);
        rlimit small = normal;
        small.rlim_cur = 100;
        if (setrlimit(RLIMIT_FSIZE, &small) != 0)
            return 99;
        global_debug_changed = 1;
        auto dump = [](char fill, int len) {
            std::vector<char> data(size_t(len), fill);
            return dump_debug_data("/tmp/audio.pcm", data.data(), len, 160);
        };
        int r1 = dump('a', 60);
        int r2 = dump('b', 60);  // 40 bytes reach the file, then the write fails
        setrlimit(RLIMIT_FSIZE, &normal);
        int r3 = dump('c', 90);  // 150 counted: below the cap
        int r4 = dump('d', 10);  // 160: the cap
        printf("%d %d %d %d\n", r1, r2, r3, r4);
        return 0;
    });
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "60 captured data saved\n"
                     "Error writing the encoded data\n"
                     "90 captured data saved\n"
                     "10 captured data saved\n"
                     "Capturing Done!!!\n"
                     "0 -1 0 0\n");
    // Never reopened (which would truncate it): the later dumps follow the part written.
    EXPECT_EQ(board.read("/tmp/audio.pcm"),
              std::string(60, 'a') + std::string(40, 'b') + std::string(90, 'c') + std::string(10, 'd'));
}

TEST(LifeCnt, ChangeCheckAndLevel5Print)
{
    life_cnt_init();
    global_debug = 5;
    int r = -1;
    // The first check with no picture yet reports no change, and still prints.
    EXPECT_EQ(stdout_of([&] { r = is_life_cnt_changed(); }), "last_life_cnt = 0, current_life_cnt = 0\n");
    EXPECT_EQ(r, 0);
    life_cnt_inc();
    life_cnt_inc();
    EXPECT_EQ(life_cnt_get(), 2u);
    EXPECT_EQ(stdout_of([&] { r = is_life_cnt_changed(); }), "last_life_cnt = 0, current_life_cnt = 2\n");
    EXPECT_EQ(r, 1);
    EXPECT_EQ(stdout_of([&] { r = is_life_cnt_changed(); }), "last_life_cnt = 2, current_life_cnt = 2\n");
    EXPECT_EQ(r, 0);
    global_debug = 0;
    life_cnt_inc();
    EXPECT_EQ(stdout_of([&] { r = is_life_cnt_changed(); }), "");
    EXPECT_EQ(r, 1);
}

// The exit's wait for the DSP lock as the test sees it (linked with
// --wrap=pthread_mutex_clocklock): the clock its bound is kept on, its
// deadline, and that clock's reading as the wait began.
struct ExitWaitSeen {
    int calls = 0;
    clockid_t clock = -1;
    timespec deadline{};
    timespec begun{};
};
ExitWaitSeen g_exitWait;

int64_t ns_of(const timespec &t)
{
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The bound as the child saw it, in one line: whether the wait took the
// monotonic clock, and whether its deadline lies DSP_EXIT_WAIT_S after that
// clock's readings just before the exit was asked for and as the wait began
// (exact: no time of the machine's enters).
std::string exit_wait_bound(const timespec &asked)
{
    const ExitWaitSeen w = g_exitWait;
    const int64_t bound = int64_t(DSP_EXIT_WAIT_S) * 1000000000;
    const bool on_time = ns_of(asked) + bound <= ns_of(w.deadline) && ns_of(w.deadline) <= ns_of(w.begun) + bound;
    return std::string("waits ") + std::to_string(w.calls) + ", clock " +
           (w.clock == CLOCK_MONOTONIC ? "monotonic" : "other") + ", deadline " + (on_time ? "a bound on" : "off");
}

}  // namespace

extern "C" {
int __real_pthread_mutex_clocklock(pthread_mutex_t *m, clockid_t clock, const timespec *abstime);
int __wrap_pthread_mutex_clocklock(pthread_mutex_t *m, clockid_t clock, const timespec *abstime)
{
    clock_gettime(CLOCK_MONOTONIC, &g_exitWait.begun);
    g_exitWait.clock = clock;
    g_exitWait.deadline = *abstime;
    ++g_exitWait.calls;
    return __real_pthread_mutex_clocklock(m, clock, abstime);
}
}  // extern "C"

namespace {

// The exit waits for the DSP call under way, and no call starts once it has
// the lock; a call that never returns (a hung DSP) holds it up only
// DSP_EXIT_WAIT_S, counted on the monotonic clock (a step of the wall clock
// moves neither end). A worker makes calls back to back, taking the lock again
// right after it gives it back. The exit sets the quit flag with its cause
// before it waits, unless a stop is already under way. Each row runs in a
// child: the lock stays taken.
TEST(DspLock, TheExitWaitsForTheCallUnderWayButNotForAHungDsp)
{
    struct Row {
        const char *rule;
        int call_ms;    // how long each call holds the lock; -1: the first never returns
        bool one_cpu;   // both threads on one CPU, the exit's below the worker's
        bool quit;      // the operator's quit came before the exit
    } rows[] = {
        {"calls under way end first, none starts after", 100, false, false},
        // The lock is not fair. The exit's thread runs only while the worker
        // sleeps inside a call, so the worker always takes the lock again
        // before the exit could: only the hand-on lets the exit in.
        {"a worker that calls back to back does not keep the exit out", 5, true, true},
        {"a hung call does not hold the exit", -1, false, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.rule);
        auto o = testing_child::run_in_child([&] {
            setvbuf(stdout, nullptr, _IOLBF, 0);
            if (dsp_lock_init() != 0)
                return 2;
            // A fresh start in the child, whatever earlier tests of this process left.
            gbl_quit_flag = 0;
            gbl_quit_cause = GBL_QUIT_NONE;
            if (row.quit)
                gbl_request_quit();
            if (row.one_cpu) {
                cpu_set_t allowed{};
                if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
                    return 4;
                int cpu = 0;
                while (!CPU_ISSET(cpu, &allowed))
                    ++cpu;
                cpu_set_t one{};
                CPU_SET(cpu, &one);
                if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) != 0)
                    return 4;  // the worker inherits it
            }
            std::atomic<bool> called{false};
            std::thread worker([&] {
                for (;;) {
                    dsp_lock();
                    printf("call\n");
                    called = true;
                    if (row.call_ms < 0)
                        pause();
                    usleep(useconds_t(row.call_ms) * 1000);
                    printf("call ended\n");
                    dsp_unlock();
                }
            });
            worker.detach();
            const sched_param idle{};
            if (row.one_cpu && pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle) != 0)
                return 4;
            while (!called)
                usleep(1000);
            timespec t0{}, t1{};
            clock_gettime(CLOCK_MONOTONIC, &t0);
            dsp_lock_for_exit(GBL_QUIT_FAILURE);
            clock_gettime(CLOCK_MONOTONIC, &t1);
            fprintf(stderr, "%s, cause %d\n", exit_wait_bound(t0).c_str(), gbl_get_quit_cause());
            printf("exit\n");
            usleep(300000);  // three calls' time for a call that would start
            printf("end\n");
            const double s = double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9;
            return row.call_ms < 0 && s < DSP_EXIT_WAIT_S - 0.01 ? 3 : 0;  // the bound is waited out
        });
        EXPECT_TRUE(o.exited);
        EXPECT_EQ(o.status, 0);
        const std::string tail = row.call_ms < 0 ? "call\nexit\nend\n" : "call\ncall ended\nexit\nend\n";
        EXPECT_TRUE(o.out.size() >= tail.size() && o.out.ends_with(tail)) << o.out;
        if (row.call_ms < 0) {
            EXPECT_EQ(o.out, tail);
        }
        EXPECT_EQ(o.err, "waits 1, clock monotonic, deadline a bound on, cause " +
                             std::to_string(row.quit ? GBL_QUIT_REQUEST : GBL_QUIT_FAILURE) + "\n");
    }
}

TEST(DataFile, WritesBothBlocksAndReportsTheTotal)
{
    ScratchBoard board;
    int r = -1;
    std::string out = stdout_of([&] { r = write_data_file("/tmp/data.bin", "abc", 3, "defg", 4); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out, "7 captured data saved\n");
    EXPECT_EQ(board.read("/tmp/data.bin"), "abcdefg");

    out = stdout_of([&] { r = write_data_file("/tmp/data.bin", "xy", 2, nullptr, 99); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out, "2 captured data saved\n");
    EXPECT_EQ(board.read("/tmp/data.bin"), "xy");
}

TEST(DataFile, BlockThatWritesNothingFailsButLosesNoData)
{
    ScratchBoard board;
    const struct {
        const char *rule;
        const char *data;
        int len;
        const char *data2;
        int len2;
        const char *file;
    } cases[] = {
        {"empty second block", "abc", 3, "", 0, "abc"},
        {"empty first block: the second is still written", "", 0, "defg", 4, "defg"},
        {"empty only block", "", 0, nullptr, 0, ""},
        {"negative length", "abc", -1, "de", 2, "de"},
        {"no data", nullptr, 5, "de", 2, "de"},
    };
    for (const auto &c : cases) {
        board.write("/tmp/data.bin", "old contents");
        int r = 0;
        EXPECT_EQ(stdout_of([&] { r = write_data_file("/tmp/data.bin", c.data, c.len, c.data2, c.len2); }),
                  "Error writing the encoded data\n")
            << c.rule;
        EXPECT_EQ(r, -2) << c.rule;
        EXPECT_EQ(board.read("/tmp/data.bin"), c.file) << c.rule;
    }
}

TEST(DataFile, OpenFailureAndPlantedLink)
{
    ScratchBoard board;
    int r = 0;
    EXPECT_EQ(stdout_of([&] { r = write_data_file("/tmp/no/such.bin", "a", 1, nullptr, 0); }),
              "Failed to open /tmp/no/such.bin for writing\n");
    EXPECT_EQ(r, -1);
    board.write("/tmp/victim", "keep");
    ASSERT_EQ(symlink(board.path("/tmp/victim").c_str(), board.path("/tmp/link.bin").c_str()), 0);
    EXPECT_EQ(stdout_of([&] { r = write_data_file("/tmp/link.bin", "a", 1, nullptr, 0); }),
              "Failed to open /tmp/link.bin for writing\n");
    EXPECT_EQ(r, -1);
    EXPECT_EQ(board.read("/tmp/victim"), "keep");
}

TEST(DataFile, CaptureInterruptQuery)
{
    int r = 0;
    EXPECT_EQ(stdout_of([&] { r = is_capture_intr_runing(); }), "Enter is_capture_intr_runing!!!\n");
    EXPECT_EQ(r, 1);
}

}  // namespace
