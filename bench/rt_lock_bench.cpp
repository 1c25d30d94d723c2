// Priority inversion, measured on one core.
//
// Three threads share one core, as the system's threads can on the target:
//   top     SCHED_FIFO 99, the FPGA audio reader's pattern: takes the lock
//           briefly, then pauses 500 us, again and again;
//   middle  SCHED_FIFO 50, an encoder's pattern: 30 ms of work every 100 ms;
//   low     SCHED_OTHER, a streamer's pattern: takes the lock for 100 us of
//           work, then pauses 1 ms.
// With a plain mutex, a middle burst that preempts the low thread while it
// holds the lock keeps the top thread waiting for the rest of the burst. With
// the board's priority-inheritance mutex the low thread runs at the top
// thread's priority until it lets go. Printed for each lock: the top thread's
// polls and its longest gap between two (at 21 ms the audio FIFO overflows);
// first, for comparison, the top thread's pattern alone on any core.
//
//   rt_lock_bench [--seconds 3] [--cpu N]      (SCHED_FIFO needs CAP_SYS_NICE)
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/board/pi_mutex.h"

namespace {

int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void spin_ns(int64_t ns)
{
    int64_t until = now_ns() + ns;
    while (now_ns() < until) {
    }
}

// Runs on `cpu` with the policy and priority; false when they cannot be set.
bool place(int cpu, int policy, int priority)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0)
        return false;
    sched_param p{};
    p.sched_priority = priority;
    return pthread_setschedparam(pthread_self(), policy, &p) == 0;
}

struct Result {
    bool ok = true;
    long polls = 0;
    double longest_ms = 0;
};

template <class Lock>
Result measure(int cpu, double seconds)
{
    Lock lock;
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    Result r;
    std::thread low([&] {
        if (!place(cpu, SCHED_OTHER, 0))
            failed = true;
        while (!stop) {
            {
                std::lock_guard<Lock> g(lock);
                spin_ns(100000);
            }
            usleep(1000);
        }
    });
    std::thread middle([&] {
        if (!place(cpu, SCHED_FIFO, 50))
            failed = true;
        while (!stop) {
            usleep(70000);
            spin_ns(30000000);
        }
    });
    std::thread top([&] {
        if (!place(cpu, SCHED_FIFO, 99))
            failed = true;
        int64_t end = now_ns() + int64_t(seconds * 1e9);
        int64_t last = 0, longest = 0;
        while (now_ns() < end) {
            int64_t t = now_ns();
            if (last != 0)
                longest = std::max(longest, t - last);
            last = t;
            {
                std::lock_guard<Lock> g(lock);
            }
            ++r.polls;
            usleep(500);
        }
        r.longest_ms = double(longest) / 1e6;
        stop = true;
    });
    top.join();
    middle.join();
    low.join();
    r.ok = !failed;
    return r;
}

// The machine's own share: the top thread's pattern alone, on any core, with
// no lock (what the kernel, the hypervisor and the other real-time threads of
// the machine make it wait).
Result alone(double seconds)
{
    Result r;
    std::thread top([&] {
        sched_param p{};
        p.sched_priority = 99;
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) != 0) {
            r.ok = false;
            return;
        }
        int64_t end = now_ns() + int64_t(seconds * 1e9);
        int64_t last = 0, longest = 0;
        while (now_ns() < end) {
            int64_t t = now_ns();
            if (last != 0)
                longest = std::max(longest, t - last);
            last = t;
            ++r.polls;
            usleep(500);
        }
        r.longest_ms = double(longest) / 1e6;
    });
    top.join();
    return r;
}

}  // namespace

int main(int argc, char **argv)
{
    double seconds = 3;
    int cpu = int(sysconf(_SC_NPROCESSORS_ONLN)) - 1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (a == "--cpu" && i + 1 < argc) {
            cpu = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--seconds 3] [--cpu N]\n", argv[0]);
            return 2;
        }
    }
    std::printf("rt_lock_bench: core %d, %.1f s per lock; top FIFO 99 polls every 500 us through the lock,\n"
                "middle FIFO 50 works 30 ms of every 100 ms, low SCHED_OTHER holds the lock 100 us per ms\n",
                cpu, seconds);
    Result machine = alone(seconds);
    Result plain = measure<std::mutex>(cpu, seconds);
    Result pi = measure<board::PiMutex>(cpu, seconds);
    if (!machine.ok || !plain.ok || !pi.ok) {
        std::printf("cannot run threads at SCHED_FIFO on core %d (needs CAP_SYS_NICE)\n", cpu);
        return 1;
    }
    std::printf("%-28s %8s %18s\n", "lock", "polls", "longest gap (ms)");
    std::printf("%-28s %8ld %18.2f\n", "none (top thread alone)", machine.polls, machine.longest_ms);
    std::printf("%-28s %8ld %18.2f\n", "std::mutex", plain.polls, plain.longest_ms);
    std::printf("%-28s %8ld %18.2f\n", "board::PiMutex (inherits)", pi.polls, pi.longest_ms);
    return 0;
}
