// Reports the stretches in which a CPU ran nothing of ours although a timer was
// due on it: one thread per CPU, pinned, at the highest real-time priority
// where that is allowed, sleeps a millisecond at a time and prints
//   stall CPU START_NS LENGTH_NS
// (CLOCK_MONOTONIC) whenever it woke more than THRESHOLD_MS late. On a virtual
// machine whose host takes its CPUs away, or with the kernel's real-time
// throttling, this is where the time went; nothing inside the machine shows it
// otherwise (the threads were not even runnable).
//
//   cpu_stall_probe [THRESHOLD_MS]     (default 5; runs until killed)
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

namespace {

int64_t now_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::mutex out_lock;

void watch(int cpu, int64_t threshold_ns)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0)
        return;
    sched_param p{};
    p.sched_priority = sched_get_priority_max(SCHED_FIFO);
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);  // normal priority when refused
    const int64_t period_ns = 1000000;
    int64_t due = now_ns() + period_ns;
    for (;;) {
        timespec t{time_t(due / 1000000000), long(due % 1000000000)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
        int64_t woke = now_ns();
        if (woke - due > threshold_ns) {
            std::lock_guard<std::mutex> g(out_lock);
            std::printf("stall %d %lld %lld\n", cpu, static_cast<long long>(due),
                        static_cast<long long>(woke - due));
            std::fflush(stdout);
        }
        due = woke + period_ns;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    double threshold_ms = argc > 1 ? std::atof(argv[1]) : 5.0;
    if (argc > 2 || threshold_ms <= 0) {
        std::fprintf(stderr, "usage: cpu_stall_probe [THRESHOLD_MS]\n");
        return 2;
    }
    std::vector<std::thread> threads;
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    for (int cpu = 0; cpu < cpus; ++cpu)
        threads.emplace_back(watch, cpu, int64_t(threshold_ms * 1e6));
    for (std::thread &t : threads)
        t.join();
    return 0;
}
