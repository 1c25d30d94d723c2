// DSP process calls of the simulated server: the H.264 encoder at the NTSC
// picture size (goal: more than 90 pictures per second on one core), the
// field split and the Layer II encoder; each reports the heap allocations
// made inside its process calls (goal: none).
//
// The server's own code allocates nothing per call. libavcodec 5.1's
// send/receive interface does, and no public setting avoids it: a reference
// to the input frame, the packet's buffer reference (for libx264 its data
// comes from the encoder's pool; libtwolame allocates and copies it), and for
// libx264 the encoder statistics side data. Those small allocations are the floor below; a
// process call that allocates more fails its benchmark.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/ce/h264enc.h"
#include "platform/ce/memory.h"
#include "platform/ce/mp12enc.h"
#include "platform/ce/visa.h"

// Allocation counting: the C allocator entry points are replaced in this
// program and forward to glibc's own; calls are counted while a benchmark
// loop runs.
extern "C" {
// glibc's own entry points; the replaced functions below forward to them instead of to themselves.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {
// Shared by every replaced function. Counting covers any thread while the flag is set; relaxed
// order is enough because the total is only read once counting has stopped.
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
inline void count()
{
    if (counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
// Every allocation function but free counts one call; free is not counted, since only allocations
// are measured.
void *malloc(size_t n)
{
    count();
    return __libc_malloc(n);
}
void *calloc(size_t a, size_t b)
{
    count();
    return __libc_calloc(a, b);
}
void *realloc(void *p, size_t n)
{
    count();
    return __libc_realloc(p, n);
}
void free(void *p)
{
    __libc_free(p);
}
int posix_memalign(void **out, size_t align, size_t n)
{
    count();
    // On failure *out is left unwritten.
    void *p = __libc_memalign(align, n);
    if (p == nullptr)
        return 12;  // ENOMEM
    *out = p;
    return 0;
}
void *aligned_alloc(size_t align, size_t n)
{
    count();
    return __libc_memalign(align, n);
}
void *memalign(size_t align, size_t n)
{
    count();
    return __libc_memalign(align, n);
}
}

// The IBOB stub table identity that the engine's algorithm table names.
struct IBOB_Fxns {
    IALG_Fxns ialg;
};
extern IBOB_Fxns BOB_STUBS;
// The first field of the table's IALG_Fxns holds the table's own address; the rest is zeroed.
IBOB_Fxns BOB_STUBS = {{&BOB_STUBS, {}}};

namespace {

// Each picture row is 720 bytes apart, of which 704 columns are encoded, over 480 rows.
constexpr int kPitch = 720, kWidth = 704, kHeight = 480;
// draw writes both planes as 480 rows of 720 bytes: luma from byte 0 and chroma from byte kChroma
// of each picture buffer.
constexpr unsigned kPictureBytes = 864000;
constexpr int kChroma = 432000;
constexpr int kPictures = 8;

// Allocations per call that happen inside libavcodec (see above).
constexpr double kH264AllocFloor = 4;
// Allowed allocations per AUDENC1_process call; above it the Layer II benchmark fails.
constexpr double kMp12AllocFloor = 5;

// Counts allocations over the benchmark's timed loop.
class AllocationCount {
public:
    // Resets the total and starts counting; the destructor stops it, so reporting and freeing
    // after the scope are not counted. Only one counter may be live at a time, since a second
    // would reset the total.
    AllocationCount() { allocations = 0, counting = true; }
    ~AllocationCount() { counting = false; }
    static long total() { return allocations.load(); }
};

// Deterministic for each n. Luma is a diagonal gradient plus noise of -4..4 from a linear
// congruential seed, with a bright 100×150 block that moves 8 columns right per picture (at n = 0
// it spans x 100..199, y 150..299). Values stay within 12..224, so the byte cast never wraps.
// Chroma is a pattern of 8×8 cells.
void draw(uint8_t *pic, int n)
{
    uint32_t seed = 99u + static_cast<uint32_t>(n) * 7919u;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kPitch; ++x) {
            seed = seed * 1103515245u + 12345u;
            int v = (x + y + 4 * n) / 6 + 16 + static_cast<int>((seed >> 16) % 9) - 4;
            if (x >= 100 + 8 * n && x < 200 + 8 * n && y >= 150 && y < 300)
                v = 200 + static_cast<int>((seed >> 20) % 20);
            pic[y * kPitch + x] = static_cast<uint8_t>(v);
            pic[kChroma + y * kPitch + x] = static_cast<uint8_t>(128 + ((x / 8 + y / 8 + n) % 32));
        }
}

// Only the process calls inside the timed loop are timed and counted; setup and warm-up are
// outside.
void BM_H264Encode704x480(benchmark::State &state)
{
    CERuntime_init();
    Engine_Handle engine = Engine_open("encode1080p", nullptr, nullptr);
    h264_ext_params p;
    std::memset(&p, 0, sizeof p);
    p.videncParams = {64, 0, 2, 576, 720, 60000, 4000000, 3, 3, XDM_YUV_422SP, IVIDEO_PROGRESSIVE, -1};
    p.profileIdc = 100;
    p.levelIdc = 40;
    p.EntropyCodingMode = 1;
    p.ScalingMatType = 2;
    VIDENC1_Handle enc = VIDENC1_create(engine, "h264enc_1080p", &p.videncParams);
    h264_ext_dyn_params d;
    std::memset(&d, 0, sizeof d);
    d.videncDynamicParams = {128, kHeight, kWidth, 30000, 30000, 4000000, 30, 2, 0, -1, 0, 0};
    d.reserved80 = -1;
    d.initialQpI = d.initialQpP = 28;
    d.initialQpB = 32;
    d.maxQp = 51;
    d.intra8x8Enable = 3;
    VIDENC1_Status status;
    std::memset(&status, 0, sizeof status);
    status.size = sizeof status;
    // Sets the dynamic parameters and then reads buffer info, whose minimum sizes size the buffers
    // below.
    if (enc == nullptr || VIDENC1_control(enc, XDM_SETPARAMS, &d.videncDynamicParams, &status) != 0 ||
        VIDENC1_control(enc, XDM_GETBUFINFO, &d.videncDynamicParams, &status) != 0) {
        state.SkipWithError("encoder not created");
        return;
    }
    uint8_t *pictures[kPictures];
    for (int i = 0; i < kPictures; ++i) {
        pictures[i] = static_cast<uint8_t *>(Memory_contigAlloc(kPictureBytes, -1));
        draw(pictures[i], i);
    }
    // The output buffer gets the encoder's minimum size for one output buffer.
    const unsigned outBytes = static_cast<unsigned>(status.bufInfo.minOutBufSize[0]);
    auto *out = static_cast<XDAS_Int8 *>(Memory_contigAlloc(outBytes, -1));

    IVIDEO1_BufDescIn in;
    std::memset(&in, 0, sizeof in);
    // Two input buffers: the luma and the chroma of the same picture, each sized by the encoder's
    // minimum.
    in.numBufs = 2;
    in.frameWidth = kPitch;
    in.frameHeight = kHeight;
    in.framePitch = kPitch;
    in.bufDesc[0].bufSize = status.bufInfo.minInBufSize[0];
    in.bufDesc[1].bufSize = status.bufInfo.minInBufSize[1];
    XDAS_Int8 *bufs[1] = {out};
    XDAS_Int32 sizes[1] = {static_cast<XDAS_Int32>(outBytes)};
    XDM_BufDesc outDesc = {bufs, 1, sizes};
    VIDENC1_InArgs inArgs = {sizeof(VIDENC1_InArgs), 0, 1};
    VIDENC1_OutArgs outArgs;
    std::memset(&outArgs, 0, sizeof outArgs);
    outArgs.size = sizeof outArgs;

    // Warm up one GOP so that the encoder's own pools are filled.
    int n = 0;
    // n runs on from 30, so the timed loop continues the picture cycle where the warm-up stopped.
    for (; n < 30; ++n) {
        in.bufDesc[0].buf = pictures[n % kPictures];
        in.bufDesc[1].buf = pictures[n % kPictures] + kChroma;
        VIDENC1_process(enc, &in, &outDesc, &inArgs, &outArgs);
    }
    int64_t bytes = 0;
    long failures = 0;
    // The rate comes from this wall clock rather than from the benchmark's timer.
    auto started = std::chrono::steady_clock::now();
    {
        AllocationCount counter;
        for (auto _ : state) {
            in.bufDesc[0].buf = pictures[n % kPictures];
            in.bufDesc[1].buf = pictures[n % kPictures] + kChroma;
            ++n;
            // A failed call is counted and the loop goes on; the benchmark fails afterwards.
            if (VIDENC1_process(enc, &in, &outDesc, &inArgs, &outArgs) != VIDENC1_EOK)
                ++failures;
            bytes += outArgs.bytesGenerated;
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // For example, 300 iterations in 3 s give 100 pictures per second, which meets the goal.
    double perSecond = static_cast<double>(state.iterations()) / seconds;
    state.SetItemsProcessed(state.iterations());
    state.counters["pictures_per_s"] = perSecond;
    state.counters["allocs_per_call"] =
        static_cast<double>(AllocationCount::total()) / static_cast<double>(state.iterations());
    // Average bits per picture times 30: 16,667 bytes per picture give about 4,000,000.
    state.counters["bit_rate"] = static_cast<double>(bytes) * 8 * 30 / static_cast<double>(state.iterations());
    // Only the first check that applies is reported: failures, then allocations above the floor,
    // then speed.
    if (failures)
        state.SkipWithError("encode failed");
    else if (state.counters["allocs_per_call"] > kH264AllocFloor)
        state.SkipWithError("process calls allocate beyond libavcodec's own");
    else if (perSecond < 90)
        state.SkipWithError("fewer than 90 pictures per second");

    // Buffers, encoder and engine are released even after an error has been set.
    for (uint8_t *pic : pictures)
        Memory_contigFree(pic, kPictureBytes);
    Memory_contigFree(out, outBytes);
    VIDENC1_delete(enc);
    Engine_close(engine);
}
// A minimum of 3 s gives enough pictures for a steady rate.
BENCHMARK(BM_H264Encode704x480)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Runs the bob field split through a hand-filled message; here no allocation at all is allowed.
void BM_BobSplit(benchmark::State &state)
{
    CERuntime_init();
    Engine_Handle engine = Engine_open("encode1080p", nullptr, nullptr);
    const int32_t params[2] = {8, 1};
    VISA_Handle visa = VISA_create(engine, "bob", params, 88, "ti.sdo.extensions.bob.IBOB");
    void *bufs[3];
    uint32_t phys[3];
    for (int i = 0; i < 3; ++i) {
        bufs[i] = Memory_contigAlloc(kPictureBytes, -1);
        // The physical addresses of the three buffers go into the message words.
        phys[i] = Memory_getBufferPhysicalAddress(bufs[i], 524880, nullptr);
    }
    const uint32_t words[11] = {0, 0, phys[0], phys[1], phys[2], 524880, 524880, 0, 720, 480, 1};
    long failures = 0;
    {
        AllocationCount counter;
        for (auto _ : state) {
            // The message is allocated and freed inside the counted scope, so these calls must not
            // reach the heap either.
            VISA_Msg msg = VISA_allocMsg(visa);
            for (int w = 0; w < 11; ++w)
                for (int b = 0; b < 4; ++b)
                    msg[4 * (10 + w) + b] = static_cast<uint8_t>(words[w] >> (8 * b));
            if (VISA_call(visa, &msg) != 0)
                ++failures;
            VISA_freeMsg(visa, msg);
        }
    }
    state.counters["allocs_per_call"] =
        static_cast<double>(AllocationCount::total()) / static_cast<double>(state.iterations());
    if (failures)
        state.SkipWithError("bob failed");
    else if (AllocationCount::total() != 0)
        state.SkipWithError("bob process calls allocate");
    for (void *b : bufs)
        Memory_contigFree(b, kPictureBytes);
    VISA_delete(visa);
    Engine_close(engine);
}
BENCHMARK(BM_BobSplit)->Unit(benchmark::kMicrosecond);

void BM_Mp12Encode(benchmark::State &state)
{
    CERuntime_init();
    Engine_Handle engine = Engine_open("encode1080p", nullptr, nullptr);
    mp12_enc_params p;
    std::memset(&p, 0, sizeof p);
    p.audencParams = {64, 48000, 192000, IAUDIO_2_0, XDM_LE_16, IAUDIO_CBR, IAUDIO_INTERLEAVED, 16, 192000, 0, 1, 0, 0};
    p.extension[0] = 2;
    AUDENC1_Handle enc = AUDENC1_create(engine, "mp12_enc", &p.audencParams);
    if (enc == nullptr) {
        state.SkipWithError("encoder not created");
        return;
    }
    // 4608 bytes hold 2304 samples of 16 bits, twice numInSamples.
    auto *pcm = static_cast<int16_t *>(Memory_contigAlloc(4608, -1));
    auto *out = static_cast<uint8_t *>(Memory_contigAlloc(4096, -1));
    // A sawtooth from -4000 to 3999 in steps of 37.
    for (int i = 0; i < 2304; ++i)
        pcm[i] = static_cast<int16_t>((i * 37) % 8000 - 4000);
    XDM1_BufDesc in, outDesc;
    std::memset(&in, 0, sizeof in);
    std::memset(&outDesc, 0, sizeof outDesc);
    in.numBufs = outDesc.numBufs = 1;
    in.descs[0] = {pcm, 4608, 0};
    outDesc.descs[0] = {out, 4096, 0};
    AUDENC1_InArgs inArgs;
    std::memset(&inArgs, 0, sizeof inArgs);
    inArgs.size = sizeof inArgs;
    inArgs.numInSamples = 1152;
    AUDENC1_OutArgs outArgs;
    std::memset(&outArgs, 0, sizeof outArgs);
    outArgs.size = sizeof outArgs;
    // Ten warm-up calls outside the counted scope; their results are ignored.
    for (int i = 0; i < 10; ++i)
        AUDENC1_process(enc, &in, &outDesc, &inArgs, &outArgs);
    long failures = 0;
    {
        AllocationCount counter;
        // The same input is encoded on every call, and each output overwrites the last.
        for (auto _ : state)
            if (AUDENC1_process(enc, &in, &outDesc, &inArgs, &outArgs) != AUDENC1_EOK)
                ++failures;
    }
    state.counters["allocs_per_call"] =
        static_cast<double>(AllocationCount::total()) / static_cast<double>(state.iterations());
    if (failures)
        state.SkipWithError("encode failed");
    else if (state.counters["allocs_per_call"] > kMp12AllocFloor)
        state.SkipWithError("process calls allocate beyond libavcodec's own");
    Memory_contigFree(pcm, 4608);
    Memory_contigFree(out, 4096);
    AUDENC1_delete(enc);
    Engine_close(engine);
}
BENCHMARK(BM_Mp12Encode)->Unit(benchmark::kMicrosecond);

}  // namespace

// Supplies main, which runs all three benchmarks.
BENCHMARK_MAIN();
