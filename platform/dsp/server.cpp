#include "platform/dsp/server.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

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
