// Engines, the DSP server's life and the DSP link layer's signal handling.
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/board/dsp_fault.h"
#include "platform/ce/internal.h"
#include "platform/ce/memory.h"
#include "platform/dsp/server.h"

// The bob extension's stub table; the program that uses "bob" defines it.
extern IALG_Fxns BOB_STUBS __attribute__((weak));

namespace ce {

trace_mask ce_trace_mask = {"ti.sdo.ce", 0};

namespace {

constexpr const char *kEngineName = "encode1080p";
constexpr const char *kServerImage = "./encode1080pCombo.x64P";

const AlgEntry kAlgorithms[] = {
    {"h264enc_1080p", AlgClass::video1, "ti.sdo.ce.video1.IVIDENC1", nullptr},
    {"bob", AlgClass::remote, "ti.sdo.extensions.bob.IBOB", &BOB_STUBS},
    {"mp12_enc", AlgClass::audio1, "ti.sdo.ce.audio1.IAUDENC1", nullptr},
    {"aacheenc", AlgClass::audio1, "ti.sdo.ce.audio1.IAUDENC1", nullptr},
};

// The signals the DSP link layer handles once the DSP is attached. Each
// releases the DSP; a request to stop then ends the process with status 0, a
// fault ends it by its own signal, so that nobody takes a crash for a stop.
constexpr int kLinkSignals[] = {SIGHUP, SIGINT, SIGILL, SIGABRT, SIGFPE, SIGSEGV, SIGBUS, SIGALRM, SIGTERM};

bool is_fault(int sig)
{
    return sig == SIGILL || sig == SIGABRT || sig == SIGFPE || sig == SIGSEGV || sig == SIGBUS;
}

struct EngineState {
    std::mutex lock;
    int openHandles = 0;
    bool atexitRegistered = false;
    struct sigaction previous[sizeof kLinkSignals / sizeof kLinkSignals[0]];
    // DSP load
    std::chrono::steady_clock::time_point loadSince;
    int64_t busyAtLoadSince = 0;
};

EngineState &state()
{
    static EngineState *s = new EngineState;  // used at exit and in signal handlers
    return *s;
}

std::atomic<bool> attached{false};
std::atomic<int64_t> busyNanoseconds{0};

// Detaches from the DSP. Async-signal-safe: the simulated link holds nothing
// that a dying process must give back beyond the attachment itself.
void release_dsp()
{
    attached.store(false);
    simdsp::server_release();
}

// Flushes the stream and keeps it locked until the process ends, so that
// nothing another thread prints from then on reaches it. A stream locked by
// another thread is left alone rather than waited for.
void flush_and_keep(FILE *stream)
{
    if (ftrylockfile(stream) == 0)
        fflush_unlocked(stream);
}

// Ends the process by sig with its default action (a core dump where the
// system keeps them). Runs inside the handler, where every signal is blocked.
[[noreturn]] void die_by(int sig)
{
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);  // pending while blocked
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    _exit(128 + sig);  // not reached: the default action ends the process
}

void link_signal_handler(int sig)
{
    // What was printed before the signal goes out; the DSP is released only
    // then, right before the end, and a call that fails for the release in
    // between prints nothing: that is the stop's, not a failure to report.
    flush_and_keep(stdout);
    flush_and_keep(stderr);
    release_dsp();
    if (is_fault(sig))
        die_by(sig);
    _exit(0);
}

void release_at_exit()
{
    release_dsp();
}

void install_link_handlers(EngineState &s)
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = link_signal_handler;
    sigfillset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (size_t i = 0; i < sizeof kLinkSignals / sizeof kLinkSignals[0]; ++i)
        sigaction(kLinkSignals[i], &sa, &s.previous[i]);
    if (!s.atexitRegistered) {
        std::atexit(release_at_exit);
        s.atexitRegistered = true;
    }
}

void restore_handlers(EngineState &s)
{
    for (size_t i = 0; i < sizeof kLinkSignals / sizeof kLinkSignals[0]; ++i)
        sigaction(kLinkSignals[i], &s.previous[i], nullptr);
}

}  // namespace

const AlgEntry *find_alg(const char *name)
{
    if (name == nullptr)
        return nullptr;
    for (const AlgEntry &e : kAlgorithms)
        if (std::strcmp(e.name, name) == 0)
            return &e;
    return nullptr;
}

bool server_attached()
{
    return attached.load(std::memory_order_acquire) && simdsp::server_running();
}

void count_process_call()
{
    if (board::dsp_call_fails("server"))
        simdsp::server_release();
}

void set_error(Engine_Handle engine, Engine_Error e)
{
    if (engine != nullptr)
        engine->lastError = e;
}

namespace {

std::atomic<int64_t> busyCpuNanoseconds{0};

int64_t thread_cpu_ns()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

BusyTimer::BusyTimer() : start_(std::chrono::steady_clock::now()), cpuStart_(thread_cpu_ns()) {}

BusyTimer::~BusyTimer()
{
    busyCpuNanoseconds.fetch_add(thread_cpu_ns() - cpuStart_, std::memory_order_relaxed);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count();
    busyNanoseconds.fetch_add(ns, std::memory_order_relaxed);
}

int64_t dsp_cpu_ns()
{
    return busyCpuNanoseconds.load(std::memory_order_relaxed);
}

void *dsp_view(const void *addr, XDAS_Int32 size)
{
    uint32_t phys = Memory_getBufferPhysicalAddress(addr, size, nullptr);
    return phys == 0 ? nullptr : Memory_getBufferVirtualAddress(phys, size);
}

}  // namespace ce

using namespace ce;

void CERuntime_init()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // CE_DEBUG: 1 warnings and errors of the framework, 2 also its
        // information lines, 3 everything.
        const char *level = std::getenv("CE_DEBUG");
        int n = level ? std::atoi(level) : 0;
        ce_trace_mask.flags = n >= 3 ? 0xff : n == 2 ? (TRACE_WARNING | TRACE_ERROR | TRACE_INFO)
                            : n == 1 ? (TRACE_WARNING | TRACE_ERROR)
                                     : 0;
    });
}

Engine_Handle Engine_open(const char *name, const Engine_Attrs *, Engine_Error *ec)
{
    Engine_Error err = Engine_EOK;
    if (name == nullptr || std::strcmp(name, kEngineName) != 0) {
        err = Engine_EEXIST;
        trace_print(&ce_trace_mask, TRACE_ERROR, "Engine_open> no engine named '%s'\n", name ? name : "(null)");
    }
    if (err == Engine_EOK && board::dsp_call_fails("Engine_open")) {
        err = Engine_EDSPLOAD;
        trace_print(&ce_trace_mask, TRACE_ERROR, "Engine_open> %s: the DSP did not answer\n", name);
    }
    Engine_Handle engine = nullptr;
    if (err == Engine_EOK) {
        engine = new (std::nothrow) Engine_Obj;
        if (engine == nullptr)
            err = Engine_ENOMEM;
    }
    if (engine != nullptr) {
        EngineState &s = state();
        std::lock_guard<std::mutex> g(s.lock);
        if (s.openHandles++ == 0) {
            simdsp::server_start(kServerImage, simdsp::MemoryMap{Memory_getBufferVirtualAddress, Memory_bytesToBlockEnd});
            s.loadSince = std::chrono::steady_clock::now();
            s.busyAtLoadSince = busyNanoseconds.load();
            attached.store(true, std::memory_order_release);
            install_link_handlers(s);
            trace_print(&ce_trace_mask, TRACE_INFO, "Engine_open> %s: server %s started\n", name, kServerImage);
        }
    }
    if (ec != nullptr)
        *ec = err;
    return engine;
}

void Engine_close(Engine_Handle engine)
{
    if (engine == nullptr)
        return;
    delete engine;
    EngineState &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (--s.openHandles == 0) {
        attached.store(false);
        simdsp::server_stop();
        restore_handlers(s);
        trace_print(&ce_trace_mask, TRACE_INFO, "Engine_close> server stopped\n");
    }
}

Engine_Error Engine_getLastError(Engine_Handle engine)
{
    return engine ? engine->lastError : Engine_EINVAL;
}

int Engine_getCpuLoad(Engine_Handle engine)
{
    if (engine == nullptr || !server_attached()) {
        set_error(engine, Engine_ENOSERVER);
        return -1;
    }
    EngineState &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    auto now = std::chrono::steady_clock::now();
    int64_t busy = busyNanoseconds.load();
    int64_t wall = std::chrono::duration_cast<std::chrono::nanoseconds>(now - s.loadSince).count();
    int64_t spent = busy - s.busyAtLoadSince;
    s.loadSince = now;
    s.busyAtLoadSince = busy;
    if (wall <= 0)
        return 0;
    int64_t percent = (spent * 100 + wall / 2) / wall;
    return static_cast<int>(percent > 100 ? 100 : percent < 0 ? 0 : percent);
}

int64_t Engine_simDspCpuTime()
{
    return dsp_cpu_ns();
}

int Engine_fwriteTrace(Engine_Handle engine, const char *prefix, FILE *out)
{
    if (engine == nullptr || out == nullptr)
        return -1;
    std::string text = simdsp::server_take_trace();
    size_t prefixLength = prefix ? std::strlen(prefix) : 0;
    int written = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        size_t length = (end == std::string::npos ? text.size() : end + 1) - pos;
        if ((prefixLength && fwrite(prefix, 1, prefixLength, out) != prefixLength) ||
            fwrite(text.data() + pos, 1, length, out) != length)
            return -1;
        written += static_cast<int>(prefixLength + length);
        pos += length;
    }
    return written;
}
