#include "platform/dsp/server.h"

#include <malloc.h>
#include <sys/mman.h>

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

// A DSP's memory is its own, reserved when the board starts: what an algorithm
// frees stays there for the next one to take, already in place. The simulated
// DSP shares the process's allocator, so it keeps glibc's from giving memory
// back: no block below the mmap threshold (32 MiB, glibc's largest; x264's
// largest block, at 1920x1088 its 12 MiB bitstream buffer, stays below it) is
// mapped by itself and unmapped when freed, the fixed value stops glibc from moving it, and freed memory at
// the top of an arena is never trimmed. Sanitizers that bring their own
// allocator ignore these settings.
void keep_freed_memory()
{
    static std::once_flag once;
    std::call_once(once, [] {
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        mallopt(M_TRIM_THRESHOLD, -1);
    });
}

}  // namespace

void server_start(const char *image, const MemoryMap &map)
{
    keep_freed_memory();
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

void server_make_heap_present()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Their allocator is not glibc's: its mappings are neither this thread's
    // nor bounded like a heap.
    return;
#else
    // glibc serves a thread from one arena: the main thread from the [heap]
    // (the program break), every other thread from heaps of at most 64 MiB,
    // each aligned to its size. A block just taken says which one that is. A
    // heap may be split into several mappings (x264 asks for huge pages on
    // parts of it): every writable one inside it is made present.
    constexpr uintptr_t kHeapSpan = uintptr_t{64} << 20;
    std::string maps;
    if (FILE *f = std::fopen("/proc/self/maps", "re")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            maps.append(buf, n);
        std::fclose(f);
    }
    void *probe = malloc(64);
    const auto at = reinterpret_cast<uintptr_t>(probe);
    free(probe);
    struct Mapping {
        uintptr_t start = 0, end = 0;
        bool writable = false, brk = false;
    };
    auto each_mapping = [&maps](auto &&visit) {
        for (size_t pos = 0; pos < maps.size();) {
            size_t eol = maps.find('\n', pos);
            if (eol == std::string::npos)
                eol = maps.size();
            const std::string line = maps.substr(pos, eol - pos);
            pos = eol + 1;
            unsigned long start = 0, end = 0;
            char perms[8] = {};
            if (std::sscanf(line.c_str(), "%lx-%lx %7s", &start, &end, perms) == 3)
                visit(Mapping{start, end, std::strncmp(perms, "rw", 2) == 0, line.find("[heap]") != std::string::npos});
        }
    };
    bool onBrk = false, found = false;
    each_mapping([&](const Mapping &m) {
        if (m.start <= at && at < m.end) {
            found = true;
            onBrk = m.brk;
        }
    });
    if (!found)
        return;
    const uintptr_t lo = at & ~(kHeapSpan - 1), hi = lo + kHeapSpan;
    // MADV_POPULATE_WRITE (Linux 5.14) faults the pages in writable without
    // writing to them: a free block's contents stay as they are.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
    each_mapping([&](const Mapping &m) {
        if (!m.writable || (onBrk ? !m.brk : m.end <= lo || m.start >= hi))
            return;
        const uintptr_t from = onBrk ? m.start : std::max(m.start, lo);
        const uintptr_t to = onBrk ? m.end : std::min(m.end, hi);
        if (madvise(reinterpret_cast<void *>(from), to - from, MADV_POPULATE_WRITE) != 0)
            server_trace("server: pages of the heap were not made present (errno %d)", errno);
    });
#endif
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
