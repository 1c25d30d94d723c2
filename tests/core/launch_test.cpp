// Thread attributes, priorities and the final sequence's release of waiters.
#include "core/launch.h"

#include "core/shared_state.h"
#include "platform/dmai/sync_probe.h"
#include "tests/eventually.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

TEST(LaunchAttrs, ExplicitFifoScheduling)
{
    pthread_attr_t attr;
    // A null return means success. Explicit scheduling keeps created threads from inheriting the
    // creator's policy and priority.
    ASSERT_EQ(launch_thread_attrs(&attr), nullptr);
    int inherit = -1, policy = -1;
    pthread_attr_getinheritsched(&attr, &inherit);
    pthread_attr_getschedpolicy(&attr, &policy);
    EXPECT_EQ(inherit, PTHREAD_EXPLICIT_SCHED);
    EXPECT_EQ(policy, SCHED_FIFO);
    pthread_attr_destroy(&attr);
}

TEST(LaunchAttrs, PrioritiesInCreationOrder)
{
    int max = sched_get_priority_max(SCHED_FIFO);
    // On Linux, where SCHED_FIFO ranges up to 99, capture, video and audio get 99, 98 and 97. The
    // caption thread takes the lowest SCHED_RR priority.
    EXPECT_EQ(launch_priority_caption(), sched_get_priority_min(SCHED_RR));
    EXPECT_EQ(launch_priority_capture(), max);
    EXPECT_EQ(launch_priority_video(), max - 1);
    EXPECT_EQ(launch_priority_audio(), max - 2);
}

TEST(LaunchThread, RefusedPriorityIsASchedulerFailure)
{
    pthread_attr_t attr;
    ASSERT_EQ(launch_thread_attrs(&attr), nullptr);
    // One above the FIFO maximum is refused at the priority step, so the scheduler message comes
    // back instead of the creation message it was handed.
    std::string msg = launch_thread(&attr, sched_get_priority_max(SCHED_FIFO) + 1, [](void *) -> void * { return nullptr; },
                                    nullptr, "Error: Failed to create video thread\n");
    EXPECT_EQ(msg, "Error: Failed to set scheduler parameters\n");
    pthread_attr_destroy(&attr);
}

TEST(LaunchThread, ThreadRunsWithItsFifoPriority)
{
    pthread_attr_t attr;
    ASSERT_EQ(launch_thread_attrs(&attr), nullptr);
    // Static atomics let the thread body stay a lambda without captures, which converts to the
    // plain thread function launch_thread takes.
    static std::atomic<int> seen_policy{-1}, seen_prio{-1};
    const char *msg = launch_thread(&attr, launch_priority_caption(), [](void *) -> void * {
        sched_param p;
        int pol;
        pthread_getschedparam(pthread_self(), &pol, &p);
        seen_prio = p.sched_priority;
        seen_policy = pol;
        return nullptr;
    }, nullptr, "Error: Failed to create consoleThread\n");
    pthread_attr_destroy(&attr);
    // A non-null message means the thread was never started, as on a host that forbids real-time
    // scheduling.
    if (msg != nullptr)
        GTEST_SKIP() << "real-time threads not permitted here: " << msg;
    testwait::eventually([&] { return seen_policy != -1; }, std::chrono::milliseconds(5));
    EXPECT_EQ(seen_policy, SCHED_FIFO);
    EXPECT_EQ(seen_prio, launch_priority_caption());
}

TEST(LaunchFinal, ReleasesWaitersPrintsAndDeletes)
{
    Rendezvous_Attrs ra = Rendezvous_Attrs_DEFAULT;
    Fifo_Attrs fa = Fifo_Attrs_DEFAULT;
    launch_objects objs;
    // The start and stop points take three parties and encoder-ready two. A single waiter on each
    // never completes a meeting by itself.
    objs.startRendezvous = Rendezvous_create(3, &ra);
    objs.stopRendezvous = Rendezvous_create(3, &ra);
    objs.encoderReadyRendezvous = Rendezvous_create(2, &ra);
    objs.videoToCaptureFifo = Fifo_create(&fa);
    objs.captureToVideoFifo = Fifo_create(&fa);

    // Parties that never see their peers: a video thread's missing main at
    // encoder-ready, a capture thread alone at the start point.
    // (The threads take the handles by value: the final sequence clears objs.)
    Rendezvous_Handle encoderReady = objs.encoderReadyRendezvous;
    Rendezvous_Handle startPoint = objs.startRendezvous;
    std::thread ready([encoderReady] { Rendezvous_meet(encoderReady); });
    std::thread start([startPoint] { Rendezvous_meet(startPoint); });
    // The final sequence must find both threads already blocked; otherwise it could run before
    // they meet, and the test would not show their release.
    testwait::eventually(
        [&] { return dmai_rendezvous_waiters(encoderReady) >= 1 && dmai_rendezvous_waiters(startPoint) >= 1; });
    ASSERT_EQ(dmai_rendezvous_waiters(encoderReady), 1);
    ASSERT_EQ(dmai_rendezvous_waiters(startPoint), 1);
    testing::internal::CaptureStdout();
    launch_final_release(objs, 0);
    std::string out = testing::internal::GetCapturedStdout();
    // These joins return only because the final sequence released both meetings; a thread still
    // blocked would hang the test here.
    ready.join();
    start.join();
    EXPECT_EQ(out, "quit debug 4\n");
    EXPECT_EQ(objs.startRendezvous, nullptr);
    EXPECT_EQ(objs.stopRendezvous, nullptr);
    EXPECT_EQ(objs.videoToCaptureFifo, nullptr);
    EXPECT_EQ(objs.captureToVideoFifo, nullptr);
    // Encoder-ready stays: a late meet still returns at once.
    EXPECT_EQ(objs.encoderReadyRendezvous, encoderReady);
    Rendezvous_meet(encoderReady);
    Rendezvous_delete(encoderReady);
}

TEST(LaunchFinal, AfterAStartUpFailureWaitersKeepTheirObjects)
{
    Rendezvous_Attrs ra = Rendezvous_Attrs_DEFAULT;
    Fifo_Attrs fa = Fifo_Attrs_DEFAULT;
    launch_objects objs;
    objs.startRendezvous = Rendezvous_create(3, &ra);
    objs.stopRendezvous = Rendezvous_create(3, &ra);
    objs.videoToCaptureFifo = Fifo_create(&fa);
    // With workers that may still wait, the final sequence prints the same line but leaves the
    // queue and the points for the process exit.
    objs.workers_may_wait = true;
    Fifo_Handle v2c = objs.videoToCaptureFifo;
    Rendezvous_Handle startPoint = objs.startRendezvous;

    testing::internal::CaptureStdout();
    launch_final_release(objs, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "quit debug 4\n");
    // A capture thread still waiting for the reference buffer may go on using
    // its queue and points: they were left to the process exit.
    EXPECT_EQ(objs.videoToCaptureFifo, v2c);
    EXPECT_EQ(Fifo_put(v2c, nullptr), 0);
    EXPECT_EQ(Fifo_getNumEntries(v2c), 1);
    // The point was forced open, so one party meets alone and returns at once.
    Rendezvous_meet(startPoint);  // forced: returns at once
    Fifo_delete(v2c);
    Rendezvous_delete(startPoint);
    Rendezvous_delete(objs.stopRendezvous);
}

// The quit flag is never cleared, so each case sets it in a child process of
// its own. The child ends with cause x 10 + the status main would end with.
int exit_of(void (*setters)(), int mainStatus)
{
    // The forked child gets its own copy of the quit flag, so cases cannot leak into one another.
    pid_t pid = fork();
    if (pid == 0) {
        setters();
        // _exit skips the child's exit handlers and stdio flushing, which belong to the parent's
        // test run. The code must fit in 0-255.
        _exit(gbl_get_quit_cause() * 10 + launch_exit_status(mainStatus));
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // A child ended by a signal yields -1, which matches no expected code.
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

// From the cases: the first setter fixes the cause, and a later set_quit or request_quit does not
// change it. The status is main's own when nonzero, otherwise 1 for a failure cause and 0 for the
// rest.
TEST(LaunchExitStatus, TheFirstSetterOfTheQuitFlagDecides)
{
    struct Case {
        const char *rule;
        void (*setters)();
        int mainStatus;
        int cause;
        int status;
    } cases[] = {
        {"no video file: the flag stays clear", [] {}, 0, GBL_QUIT_NONE, 0},
        {"the console's quit", [] { gbl_request_quit(); }, 0, GBL_QUIT_REQUEST, 0},
        {"a worker thread gives up", [] { gbl_set_quit(); }, 0, GBL_QUIT_FAILURE, 1},
        {"a thread whose queue was flushed after the quit", [] { gbl_request_quit(); gbl_set_quit(); }, 0,
         GBL_QUIT_REQUEST, 0},
        {"a quit after a failure", [] { gbl_set_quit(); gbl_request_quit(); }, 0, GBL_QUIT_FAILURE, 1},
        {"a start-up failure", [] { gbl_set_quit(); }, 1, GBL_QUIT_FAILURE, 1},
        {"a failed stream set-up after a quit", [] { gbl_request_quit(); }, 1, GBL_QUIT_REQUEST, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(exit_of(c.setters, c.mainStatus), c.cause * 10 + c.status) << c.rule;
}

}  // namespace
