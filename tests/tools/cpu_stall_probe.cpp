// Reports the stretches in which a CPU ran nothing of ours although a timer was
// due on it: one thread per CPU of the affinity it was started with
// (sched_getaffinity, so `taskset` narrows it as it narrows the program it
// watches beside), pinned, at the highest real-time priority where that is
// allowed, sleeps a millisecond at a time and prints
//   watch CPU                                  once per watched CPU, at the start
//   stall CPU DUE_NS LATE_NS QUEUED_NS         whenever it woke more than THRESHOLD_MS late
// (CLOCK_MONOTONIC). QUEUED_NS is the part of the lateness it spent runnable,
// waiting for the CPU while another task ran there (its own run-queue wait,
// /proc/thread-self/schedstat); the rest, LATE_NS - QUEUED_NS, the CPU stood
// still: a virtual machine's host took it away or woke it late from a halt, or
// the kernel's real-time throttling held it. Nothing inside the machine shows
// that time otherwise (no thread was even runnable).
//
// A CPU is watched only where the thread can read its run-queue wait and sees
// its figures move (it reads them before and after a millisecond's sleep):
// without them every late wake-up would look like a CPU standing still. Where
// it cannot, it says so on standard error and watches nothing there. Should a
// read fail later, the whole lateness of that wake-up counts as queued.
//
//   cpu_stall_probe [--schedstat PATH] [THRESHOLD_MS]   (default 5; runs until killed)
//
// --schedstat reads another file than /proc/thread-self/schedstat (a test's).
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace {

int64_t now_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The calling thread's run-queue wait so far (ns), or -1 when unreadable.
int64_t queued_ns(int fd)
{
    char text[128];
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    unsigned long long ran = 0, waited = 0;
    if (std::sscanf(text, "%llu %llu", &ran, &waited) != 2)
        return -1;
    return int64_t(waited);
}

std::mutex out_lock;
const char *schedstat_path = "/proc/thread-self/schedstat";

// Whether the thread's figures in fd can be read and move: it reads them,
// runs a little, then sleeps a millisecond at a time and reads them again,
// for up to a second (another process's figures, a test's, move only when it
// gets a CPU).
bool schedstat_moves(int fd)
{
    char text[128];
    auto figures = [&](unsigned long long &ran, unsigned long long &waited, unsigned long long &slices) {
        ssize_t n = pread(fd, text, sizeof text - 1, 0);
        if (n <= 0)
            return false;
        text[n] = '\0';
        return std::sscanf(text, "%llu %llu %llu", &ran, &waited, &slices) == 3;
    };
    unsigned long long ran0 = 0, waited0 = 0, slices0 = 0, ran1 = 0, waited1 = 0, slices1 = 0;
    if (fd < 0 || !figures(ran0, waited0, slices0))
        return false;
    const int64_t until = now_ns() + 100000;
    while (now_ns() < until) {
    }
    for (int tries = 0; tries < 1000; ++tries) {
        timespec t{0, 1000000};
        clock_nanosleep(CLOCK_MONOTONIC, 0, &t, nullptr);
        if (!figures(ran1, waited1, slices1))
            return false;
        if (ran1 > ran0 && slices1 > slices0)
            return true;
    }
    return false;
}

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
    const int fd = open(schedstat_path, O_RDONLY | O_CLOEXEC);
    if (!schedstat_moves(fd)) {
        std::lock_guard<std::mutex> g(out_lock);
        std::fprintf(stderr, "cpu_stall_probe: CPU %d not watched: its run-queue wait cannot be read from %s\n",
                     cpu, schedstat_path);
        if (fd >= 0)
            close(fd);
        return;
    }
    {
        std::lock_guard<std::mutex> g(out_lock);
        std::printf("watch %d\n", cpu);
        std::fflush(stdout);
    }
    const int64_t period_ns = 1000000;
    int64_t due = now_ns() + period_ns;
    int64_t queued_before = queued_ns(fd);
    for (;;) {
        timespec t{time_t(due / 1000000000), long(due % 1000000000)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
        int64_t woke = now_ns();
        // Read at every wake: between two reads the thread only runs or sleeps,
        // so the difference is the wait behind other tasks since this timer fired.
        int64_t queued_now = queued_ns(fd);
        int64_t queued = queued_now >= 0 && queued_before >= 0 ? queued_now - queued_before : woke - due;
        queued_before = queued_now;
        if (woke - due > threshold_ns) {
            std::lock_guard<std::mutex> g(out_lock);
            std::printf("stall %d %" PRId64 " %" PRId64 " %" PRId64 "\n", cpu, due, woke - due,
                        queued < woke - due ? queued : woke - due);
            std::fflush(stdout);
        }
        due = woke + period_ns;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    int arg = 1;
    if (arg + 1 < argc && std::string_view(argv[arg]) == "--schedstat") {
        schedstat_path = argv[arg + 1];
        arg += 2;
    }
    double threshold_ms = arg < argc ? std::atof(argv[arg++]) : 5.0;
    if (arg < argc || threshold_ms <= 0) {
        std::fprintf(stderr, "usage: cpu_stall_probe [--schedstat PATH] [THRESHOLD_MS]\n");
        return 2;
    }
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        std::perror("sched_getaffinity");
        return 1;
    }
    std::vector<std::thread> threads;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed))
            threads.emplace_back(watch, cpu, int64_t(threshold_ms * 1e6));
    for (std::thread &t : threads)
        t.join();
    return 0;
}
