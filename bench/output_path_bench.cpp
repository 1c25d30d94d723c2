// The output path of one access unit: caption SEI, video PES, datagram
// records, status document, into a null streaming driver (records written to
// /dev/null). Goal: no heap allocation per access unit; every allocation of the
// process is counted and reported per access unit ("allocs_per_au").
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/frm_buf.h"
#include "output/mpegts.h"
#include "output/mux_locks.h"
#include "output/status_xml.h"
#include "output/streamer.h"
#include "output/udp.h"
#include "output/video_writer.h"
#include "platform/dmai/Buffer.h"
#include "video/captions.h"

// ---- Allocation counter (glibc) ---------------------------------------------

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
}

namespace {
std::atomic<long> allocations{0};
}

extern "C" void *malloc(size_t n)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
extern "C" void *realloc(void *p, size_t n)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
extern "C" int posix_memalign(void **p, size_t align, size_t n)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    *p = __libc_memalign(align, n);
    return *p != nullptr ? 0 : ENOMEM;
}

namespace {

bool counter_works = false;

// The output as the stream set-up leaves it, over a driver that takes every
// record and sends nothing.
bool output_ready()
{
    static bool ready = [] {
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd < 0)
            return false;
        kudp_fd = null_fd;
        ts_mux_rate = 5000000;
        udp_ttl = 64;
        status_set_root_name("KorvelQXM");
        cc_sei_init(20);
        frm_buf_init(&gblSdccb, CC_RING_SLOT_SIZE, CC_RING_SLOTS, 0);
        long before = allocations.load();
        bool opened = open_output("127.0.0.1", "9") == 0;
        // The set-up allocates (context, block, packet): proof that the counter sees it.
        counter_works = allocations.load() > before;
        return opened;
    }();
    return ready;
}

// Runs the loop with standard output on /dev/null (the writer's periodic
// prints), then puts it back for the report.
class QuietStdout {
public:
    QuietStdout()
    {
        fflush(stdout);
        saved_ = dup(1);
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        close(null_fd);
    }
    ~QuietStdout()
    {
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }

private:
    int saved_;
};

void BM_OutputPathAccessUnit(benchmark::State &state)
{
    const bool captioned = state.range(1) != 0;
    const int au_size = int(state.range(0));
    if (!output_ready()) {
        state.SkipWithError("output could not be set up");
        return;
    }
    if (!counter_works) {
        state.SkipWithError("the allocation counter does not see the allocations");
        return;
    }
    Buffer_Handle au = Buffer_create(au_size, &Buffer_Attrs_DEFAULT);
    memset(Buffer_getUserPtr(au), 0x5A, size_t(au_size));
    Buffer_setNumBytesUsed(au, au_size);
    const uint8_t cc[4] = {0x94, 0x2C, 0x80, 0x80};
    static uint64_t pts = 900000;

    // One access unit first, so that what is set up once (stdio buffers) is not counted.
    QuietStdout quiet;
    video_write(au, pts += 3003);
    long before = allocations.load();
    for (auto _ : state) {
        if (captioned)
            frm_buf_write(&gblSdccb, cc, 4);  // the caption receiver's part
        video_write(au, pts += 3003);
    }
    long per_au_x1000 = (allocations.load() - before) * 1000 / std::max<int64_t>(1, state.iterations());
    state.counters["allocs_per_au"] = double(per_au_x1000) / 1000.0;
    state.SetBytesProcessed(int64_t(state.iterations()) * au_size);
    Buffer_delete(au);
    if (per_au_x1000 != 0)
        state.SkipWithError("heap allocation on the output path");
}

}  // namespace

BENCHMARK(BM_OutputPathAccessUnit)
    ->ArgNames({"au_bytes", "caption"})
    ->Args({20000, 0})
    ->Args({20000, 1})
    ->Args({200000, 1});

BENCHMARK_MAIN();
