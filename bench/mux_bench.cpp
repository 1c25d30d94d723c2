// The system's transport-stream multiplexer alone against FFmpeg's own MPEG-TS
// muxer, on the same H.264-shaped access units (NTSC, about 4 Mbit/s, GOP 15).
// Counters: access units per second, bytes of access units per second, and
// heap allocations per access unit while muxing.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/mux_bench_ffmpeg.h"
#include "output/mpegts.h"

// --------------------------------------------- heap allocation counting
// The program's allocation functions count and forward to the C library.
// (Not with a sanitizer, which brings allocation functions of its own.)
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MUX_BENCH_COUNTS_ALLOCATIONS 0
#else
#define MUX_BENCH_COUNTS_ALLOCATIONS 1
#endif

namespace {
std::atomic<uint64_t> allocations{0};
}

#if MUX_BENCH_COUNTS_ALLOCATIONS
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);

void *malloc(size_t n)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t m)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, m);
}
void *realloc(void *p, size_t n)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
void *memalign(size_t a, size_t n)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(a, n);
}
void *aligned_alloc(size_t a, size_t n)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(a, n);
}
int posix_memalign(void **p, size_t a, size_t n)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    *p = __libc_memalign(a, n);
    return *p ? 0 : ENOMEM;
}
void free(void *p)
{
    __libc_free(p);
}
}
#endif

namespace {

// One GOP of access units, each beginning with an access unit delimiter and
// a slice NAL start code (so that FFmpeg's muxer adds nothing of its own).
struct Gop {
    std::vector<std::vector<uint8_t>> units;
    uint64_t bytes = 0;
    Gop()
    {
        for (int i = 0; i < 15; ++i) {
            size_t size = i == 0 ? 60000 : 12000 + size_t(i) * 397;
            std::vector<uint8_t> au(size);
            for (size_t k = 0; k < size; ++k)
                au[k] = uint8_t(k * 7 + 3);
            const uint8_t head[] = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, uint8_t(i == 0 ? 0x65 : 0x41)};
            std::memcpy(au.data(), head, sizeof(head));
            bytes += size;
            units.push_back(std::move(au));
        }
    }
};

const Gop &gop()
{
    static Gop g;
    return g;
}

int count_bytes(void *opaque, uint8_t *, int size)
{
    *static_cast<uint64_t *>(opaque) += uint64_t(size);
    return size;
}

void report(benchmark::State &state, uint64_t units, uint64_t allocs, uint64_t out_bytes)
{
    state.counters["out_bytes_per_au"] = double(out_bytes) / double(units);
    state.SetItemsProcessed(int64_t(units));
    state.SetBytesProcessed(int64_t(units / gop().units.size() * gop().bytes));
    if (MUX_BENCH_COUNTS_ALLOCATIONS)
        state.counters["allocs_per_au"] = double(allocs) / double(units);
}

void BM_SystemMpegts(benchmark::State &state)
{
    AVFormatContext *s = av_alloc_format_context();
    s->oformat = &mpegts_muxer;
    AVStream *st = av_new_stream(s, 0);
    st->codec->codec_type = CODEC_TYPE_VIDEO;
    st->codec->codec_id = CODEC_ID_H264;
    static uint8_t block[1316];
    uint64_t out = 0;
    init_put_byte(&s->pb, block, sizeof(block), 1, &out, nullptr, count_bytes, nullptr);
    ts_mux_rate = 5000000;
    AVFormatParameters ap{};
    av_set_parameters(s, &ap);
    av_write_header(s);
    AVPacket pkt{};
    int64_t pts = 3003;
    uint64_t units = 0;
    uint64_t allocs_before = allocations.load();
    for (auto _ : state) {
        for (const auto &au : gop().units) {
            pkt.data = const_cast<uint8_t *>(au.data());
            pkt.size = int(au.size());
            pkt.dts = pts - 3003;
            pkt.pts = pts;
            mpegts_write_packet(s, &pkt);
            pts += 3003;
            ++units;
        }
    }
    uint64_t allocs = allocations.load() - allocs_before;
    report(state, units, allocs, out - 1316);
}

void BM_FfmpegMpegts(benchmark::State &state)
{
    FfMux *m = ff_mux_open();
    const uint64_t header_bytes = ff_mux_bytes(m);
    int64_t pts = 3003 + 90000;  // FFmpeg's muxer wants DTS ahead of its PCR delay
    uint64_t units = 0;
    uint64_t allocs_before = allocations.load();
    for (auto _ : state) {
        for (const auto &au : gop().units) {
            ff_mux_write(m, au.data(), int(au.size()), pts, pts - 3003);
            pts += 3003;
            ++units;
        }
    }
    uint64_t allocs = allocations.load() - allocs_before;
    report(state, units, allocs, ff_mux_bytes(m) - header_bytes);
    ff_mux_close(m);
}

}  // namespace

BENCHMARK(BM_SystemMpegts);
BENCHMARK(BM_FfmpegMpegts);
BENCHMARK_MAIN();
