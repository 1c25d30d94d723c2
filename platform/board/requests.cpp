/*
 * Keeps the device request log as a deque behind one mutex, capped at request_log_capacity by
 * dropping the oldest entry before an append once it is full. reset_request_log is the power-up
 * hook that empties it.
 */
#include "platform/board/requests.h"

#include <deque>
#include <mutex>

#include "platform/board/power.h"

namespace board {
namespace {

struct Log {
    std::mutex lock;
    std::deque<DeviceRequest> entries;
};

Log &log()
{
    static Log *l = new Log;  // devices may take requests while the process exits
    return *l;
}

}  // namespace

std::vector<DeviceRequest> request_log()
{
    Log &l = log();
    std::lock_guard<std::mutex> g(l.lock);
    return std::vector<DeviceRequest>(l.entries.begin(), l.entries.end());
}

void request_log_clear()
{
    Log &l = log();
    std::lock_guard<std::mutex> g(l.lock);
    l.entries.clear();
}

void request_log_note(const DeviceRequest &r)
{
    Log &l = log();
    std::lock_guard<std::mutex> g(l.lock);
    // With 4096 entries held, the 4097th request pushes out the first, so the size never exceeds
    // the cap.
    if (l.entries.size() == request_log_capacity)
        l.entries.pop_front();
    l.entries.push_back(r);
}

}  // namespace board

namespace board {

void reset_request_log()
{
    request_log_clear();
}

}  // namespace board
