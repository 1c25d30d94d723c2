/*
 * Keeps the benchmark notes in one process-wide Probe behind a mutex and the audio FIFO's figures
 * in lock-free atomics, all gated by the flag on. probe_start empties the notes and zeroes the CPU
 * total and FIFO figures before it raises the flag. Device-side calls made before then return at
 * once. Pictures and records are counted without limit but stored only up to capacity and capacity
 * * 16, and readers get copies taken under the lock.
 */
#include "platform/board/probe.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "base/bytes.h"

namespace board {
namespace {

// The counts keep running past the vectors' limits, so a count minus its vector's size is the
// number of events dropped.
struct Probe {
    std::mutex lock;
    size_t capacity = 0;
    std::vector<ProbePicture> pictures;
    std::vector<ProbeRecord> records;
    uint64_t picture_count = 0;
    uint64_t record_count = 0;
};

Probe &probe()
{
    static Probe *p = new Probe;  // devices may note while the process exits
    return *p;
}

std::atomic<bool> on{false};
std::atomic<int64_t> device_cpu{0};
std::atomic<uint64_t> fifo_polls{0};
std::atomic<int64_t> fifo_last_poll{0};
std::atomic<int64_t> fifo_longest_gap{0};
std::atomic<unsigned> fifo_highest{0};
std::atomic<uint64_t> fifo_lost{0};

// Lifts a to v unless it already holds as much. A failed compare_exchange_weak reloads old, so the
// loop ends once old >= v or the swap lands, and a larger value stored by another thread is never
// lowered.
template <class T>
void raise_to(std::atomic<T> &a, T v)
{
    T old = a.load(std::memory_order_relaxed);
    while (old < v && !a.compare_exchange_weak(old, v, std::memory_order_relaxed)) {
    }
}

int64_t steady_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t thread_cpu_ns()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    // Whole seconds become nanoseconds and the fraction is added: 2 s and 5 ns give 2000000005.
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

void probe_start(size_t capacity)
{
    Probe &p = probe();
    std::lock_guard<std::mutex> g(p.lock);
    p.capacity = capacity;
    p.pictures.clear();
    p.records.clear();
    p.pictures.reserve(capacity);
    p.records.reserve(capacity * 16);
    p.picture_count = p.record_count = 0;
    device_cpu.store(0);
    probe_fifo_restart();
    // Raised last, with release, so a device that sees the probe on also sees the emptied notes
    // and zeroed counters.
    on.store(true, std::memory_order_release);
}

bool probe_on()
{
    return on.load(std::memory_order_acquire);
}

uint64_t probe_picture_count()
{
    Probe &p = probe();
    std::lock_guard<std::mutex> g(p.lock);
    return p.picture_count;
}

uint64_t probe_record_count()
{
    Probe &p = probe();
    std::lock_guard<std::mutex> g(p.lock);
    return p.record_count;
}

std::vector<ProbePicture> probe_pictures()
{
    Probe &p = probe();
    std::lock_guard<std::mutex> g(p.lock);
    return p.pictures;
}

std::vector<ProbeRecord> probe_records()
{
    Probe &p = probe();
    std::lock_guard<std::mutex> g(p.lock);
    return p.records;
}

int64_t probe_device_cpu_ns()
{
    return device_cpu.load();
}

void probe_note_picture(uint64_t number, uint64_t stamp)
{
    if (!probe_on())
        return;
    int64_t at = steady_ns();
    Probe &p = probe();
    std::lock_guard<std::mutex> g(p.lock);
    ++p.picture_count;
    if (p.pictures.size() < p.capacity)
        p.pictures.push_back({number, stamp, at});
}

void probe_note_record(const uint8_t *record, size_t length)
{
    // The header read below takes ten bytes: kind, sequence and an eight-byte little-endian pts at
    // offset 2. Shorter records are neither counted nor kept.
    if (!probe_on() || length < 10)
        return;
    int64_t at = steady_ns();
    Probe &p = probe();
    std::lock_guard<std::mutex> g(p.lock);
    ++p.record_count;
    if (p.records.size() < p.capacity * 16)
        p.records.push_back({record[0], record[1], bytes::get64le(record + 2), at});
}

ProbeFifo probe_fifo()
{
    ProbeFifo f;
    f.polls = fifo_polls.load();
    f.longest_gap_ns = fifo_longest_gap.load();
    f.highest_level = fifo_highest.load();
    f.lost_entries = fifo_lost.load();
    return f;
}

void probe_fifo_restart()
{
    fifo_polls.store(0);
    fifo_last_poll.store(0);
    fifo_longest_gap.store(0);
    fifo_highest.store(0);
    fifo_lost.store(0);
}

void probe_note_fifo_poll(unsigned level)
{
    if (!probe_on())
        return;
    int64_t at = steady_ns();
    // exchange stores this poll's time and yields the previous one. A 0 means no poll since the
    // restart, so the first poll sets no gap. Polls at 1000 and 1600 ns give a 600 ns gap.
    int64_t last = fifo_last_poll.exchange(at, std::memory_order_relaxed);
    if (last != 0)
        raise_to(fifo_longest_gap, at - last);
    fifo_polls.fetch_add(1, std::memory_order_relaxed);
    raise_to(fifo_highest, level);
}

void probe_note_fifo_lost(uint64_t entries)
{
    if (probe_on())
        fifo_lost.fetch_add(entries, std::memory_order_relaxed);
}

// start_ns_ is fixed here, so a span begun while the probe is off adds nothing, even if the probe
// starts before the span ends.
ProbeCpuSpan::ProbeCpuSpan() : start_ns_(probe_on() ? thread_cpu_ns() : -1) {}

ProbeCpuSpan::~ProbeCpuSpan()
{
    if (start_ns_ >= 0)
        device_cpu.fetch_add(thread_cpu_ns() - start_ns_, std::memory_order_relaxed);
}

}  // namespace board
