#include "platform/dsp/server.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace simdsp {

namespace {

constexpr size_t kTraceCapacity = 64 * 1024;

struct Server {
    std::mutex lock;
    std::deque<std::string> lines;
    size_t bytes = 0;
    MemoryMap map{};
    std::atomic<bool> running{false};
};

Server &server()
{
    static Server *s = new Server;  // used from atexit and signal-time release
    return *s;
}

}  // namespace

void server_start(const char *image, const MemoryMap &map)
{
    Server &s = server();
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.map = map;
    }
    s.running = true;
    server_trace("server %s started", image ? image : "");
}

void server_stop()
{
    Server &s = server();
    if (s.running.exchange(false))
        server_trace("server stopped");
}

namespace {

constexpr uintptr_t kPage = 4096;
constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
constexpr size_t kMostHeld = 4096;

uintptr_t page_up(uintptr_t a)
{
    return (a + kPage - 1) & ~(kPage - 1);
}

uintptr_t page_down(uintptr_t a)
{
    return a & ~(kPage - 1);
}

}  // namespace

bool HeapReserve::reserve(size_t bytes)
{
    give_back();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Their allocator is not glibc's: its blocks do not lie in one heap.
    (void)bytes;
    return false;
#else
    // Pieces below glibc's least mmap threshold (128 KiB) come from the heap:
    // from free blocks that fit first (those are held, so that none of them
    // serves the algorithm instead of the stretch), then one after the other
    // from its top. A block in use is followed by the next at its usable size
    // and one size word.
    constexpr size_t kPiece = 120 * 1024;
    std::vector<void *> run;
    // Both lists get their room first: their own blocks must not come between the pieces.
    run.reserve(bytes / kPiece + 2);
    kept_.reserve(kMostHeld + run.capacity());
    spacers_.reserve(kMostHeld);
    idle_.reserve(kMostHeld);
    size_t runBytes = 0;
    auto next_after = [](void *p) { return static_cast<char *>(p) + malloc_usable_size(p) + sizeof(size_t); };
    while (runBytes < bytes + kPiece) {
        void *p = std::malloc(kPiece);
        if (p == nullptr || kept_.size() >= kMostHeld || spacers_.size() >= kMostHeld) {
            std::free(p);
            kept_.insert(kept_.end(), run.begin(), run.end());
            give_back();
            return false;
        }
        if (!run.empty() && p != next_after(run.back())) {
            kept_.insert(kept_.end(), run.begin(), run.end());
            run.clear();
            runBytes = 0;
        }
        if (run.empty()) {
            // The stretch begins at the start of a 2 MiB page: x264 aligns its
            // largest blocks to those, and where they fall decides how the
            // others lie around them, so an encoder lays its blocks out in the
            // stretch alike wherever the heap has put it. Blocks up to the
            // boundary are held (a block of n bytes puts the next n + 16
            // further on).
            const uintptr_t at = reinterpret_cast<uintptr_t>(p);
            size_t gap = ((at + kHugePage - 1) & ~(kHugePage - 1)) - at;
            if (gap != 0) {
                std::free(p);
                while (gap > 0) {
                    size_t step = std::min(gap, kPiece + 16);
                    if (gap - step != 0 && gap - step < 64)
                        step -= 64;
                    spacers_.push_back(std::malloc(step - 16));
                    gap -= step;
                }
                continue;
            }
        }
        run.push_back(p);
        runBytes += malloc_usable_size(p) + sizeof(size_t);
    }
    // The last piece stays as the stretch's upper bound: the others, freed,
    // join into one free block that is not the heap's top, which glibc would
    // give back to the kernel.
    from_ = reinterpret_cast<uintptr_t>(run.front());
    to_ = reinterpret_cast<uintptr_t>(run.back());
    kept_.push_back(run.back());
    run.pop_back();
    for (void *p : run)
        std::free(p);
    // Freed, the pieces are one free block. Its pages, written only where each
    // piece began, go back to the kernel: all but the first, which holds the
    // block's own links, and the last, which holds the bound's header.
    const uintptr_t inner = page_up(from_ + 4 * sizeof(size_t)), innerEnd = page_down(to_ - 2 * sizeof(size_t));
    if (innerEnd > inner)
        madvise(reinterpret_cast<void *>(inner), innerEnd - inner, MADV_DONTNEED);
    hugePagesWereOff_ = prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0);
    if (hugePagesWereOff_ == 0 && prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0)
        hugePagesWereOff_ = -1;
    return true;
#endif
}

uintptr_t HeapReserve::free_from()
{
    if (!held())
        return 0;
    // A block larger than any space left between the blocks taken (those are
    // under 2 MiB: the slack of blocks aligned to huge pages) fits only above
    // them, and freed goes back where it was.
    constexpr size_t kProbe = 4 << 20;
    void *p = std::malloc(kProbe);
    const auto at = reinterpret_cast<uintptr_t>(p);
    std::free(p);
    return at >= from_ && at + kProbe <= to_ ? at : 0;
}

void HeapReserve::make_present(uintptr_t from, uintptr_t to)
{
    from = page_down(std::max(from, from_));
    to = page_up(std::min(to, to_));
    if (!held() || to <= from)
        return;
    // MADV_POPULATE_WRITE (Linux 5.14) faults the pages in writable without
    // writing to them; elsewhere each page gets its own first byte back.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
    if (madvise(reinterpret_cast<void *>(from), to - from, MADV_POPULATE_WRITE) == 0)
        return;
    for (uintptr_t a = from; a < to; a += kPage) {
        auto *b = reinterpret_cast<volatile char *>(a);
        *b = *b;
    }
}

void HeapReserve::make_free_present(uintptr_t below, size_t least)
{
    if (!held())
        return;
    // Blocks of `least` bytes come from the best-fitting free blocks first:
    // those below `below`, until one comes from above it. Each is faulted in,
    // then all are freed in reverse, which joins them into the free blocks
    // they came from.
    std::vector<void *> taken;
    taken.reserve(256);
    while (taken.size() < taken.capacity()) {
        void *p = std::malloc(least);
        const auto at = reinterpret_cast<uintptr_t>(p);
        if (p == nullptr || at < from_ || at >= below) {
            std::free(p);
            break;
        }
        taken.push_back(p);
        make_present(at, at + least);
    }
    for (auto it = taken.rbegin(); it != taken.rend(); ++it)
        std::free(*it);
}

void HeapReserve::release()
{
    for (void *p : kept_)
        std::free(p);
    kept_.clear();
    if (!held())
        return;
    // The stretch's free memory, and the heap's top above it up to where the
    // heap would grow, in blocks as large as fit, from 2 MiB down to a page;
    // their pages, but for the blocks' headers, go back to the kernel. A
    // block from the top follows the one before it; one from elsewhere (a
    // mapping of its own, another heap) is not the stretch's.
    uintptr_t end = to_;
    for (size_t size = kHugePage; size >= kPage; size /= 2) {
        while (idle_.size() < kMostHeld) {
            const size_t heapBytes = mallinfo2().arena;
            void *p = std::malloc(size - 16);
            const auto at = reinterpret_cast<uintptr_t>(p);
            if (p == nullptr || at < from_ || at > end + 4 * sizeof(size_t) || mallinfo2().arena != heapBytes) {
                std::free(p);
                break;
            }
            idle_.push_back(p);
            const uintptr_t inner = page_up(at), innerEnd = page_down(at + size - 2 * sizeof(size_t));
            if (innerEnd > inner)
                madvise(reinterpret_cast<void *>(inner), innerEnd - inner, MADV_DONTNEED);
            end = std::max(end, at + size);
        }
    }
    // x264 asks for huge pages on its largest blocks; inside the stretch they
    // stay in small pages (the class comment), also when the kernel would
    // merge them later, as do the pages of the blocks set aside.
    madvise(reinterpret_cast<void *>(page_up(from_)), page_down(end) - page_up(from_), MADV_NOHUGEPAGE);
    if (hugePagesWereOff_ == 0)
        prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0);
    from_ = to_ = 0;
    hugePagesWereOff_ = -1;
}

void HeapReserve::give_back()
{
    release();
    for (void *p : idle_)
        std::free(p);
    for (void *p : spacers_)
        std::free(p);
    idle_.clear();
    spacers_.clear();
}

void server_release()
{
    server().running.store(false);
}

bool server_running()
{
    return server().running;
}

const MemoryMap &server_memory_map()
{
    return server().map;
}

void server_trace(const char *format, ...)
{
    char line[256];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    Server &s = server();
    std::lock_guard<std::mutex> g(s.lock);
    s.lines.emplace_back(line);
    s.bytes += s.lines.back().size() + 1;
    while (s.bytes > kTraceCapacity && !s.lines.empty()) {
        s.bytes -= s.lines.front().size() + 1;
        s.lines.pop_front();
    }
}

std::string server_take_trace()
{
    Server &s = server();
    std::lock_guard<std::mutex> g(s.lock);
    std::string all;
    all.reserve(s.bytes);
    for (const std::string &line : s.lines) {
        all += line;
        all += '\n';
    }
    s.lines.clear();
    s.bytes = 0;
    return all;
}

std::unique_ptr<VideoEncoder> create_video_encoder(const char *name, const VIDENC1_Params *params)
{
    if (name != nullptr && std::strcmp(name, "h264enc_1080p") == 0)
        return h264enc_create(params);
    server_trace("%s: no video encoder of that name", name ? name : "(null)");
    return nullptr;
}

std::unique_ptr<AudioEncoder> create_audio_encoder(const char *name, const AUDENC1_Params *params)
{
    if (name != nullptr && std::strcmp(name, "mp12_enc") == 0)
        return mp12enc_create(params);
    if (name != nullptr && std::strcmp(name, "aacheenc") == 0) {
        server_trace("aacheenc: not built into this server image");
        return nullptr;
    }
    server_trace("%s: no audio encoder of that name", name ? name : "(null)");
    return nullptr;
}

std::unique_ptr<RemoteAlgorithm> create_remote(const char *name, const void *params, int msgSize)
{
    if (name != nullptr && std::strcmp(name, "bob") == 0)
        return bob_create(params, msgSize);
    server_trace("%s: no remote algorithm of that name", name ? name : "(null)");
    return nullptr;
}

}  // namespace simdsp
