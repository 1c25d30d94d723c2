#include "platform/board/clock.h"

#include <mutex>
#include <thread>

#include "platform/board/power.h"
#include "platform/board/settings.h"

namespace board {
namespace {

struct Epoch {
    std::chrono::steady_clock::time_point wall;
    uint64_t start;
    long double ticks_per_ns;  // 0.027 x time_scale
};

std::mutex epoch_lock;
Epoch *epoch = nullptr;

Epoch current_epoch()
{
    std::lock_guard<std::mutex> g(epoch_lock);
    if (epoch == nullptr) {
        const Settings &s = settings();
        epoch = new Epoch{std::chrono::steady_clock::now(), s.clock_start,
                          0.027L * static_cast<long double>(s.time_scale)};
    }
    return *epoch;
}

}  // namespace

// Power-up: the clock starts again, now.
void reset_clock()
{
    {
        std::lock_guard<std::mutex> g(epoch_lock);
        delete epoch;
        epoch = nullptr;
    }
    current_epoch();
}

uint64_t clock_now()
{
    Epoch e = current_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - e.wall);
    return e.start + static_cast<uint64_t>(static_cast<long double>(ns.count()) * e.ticks_per_ns);
}

std::chrono::steady_clock::time_point clock_wall_time(uint64_t tick)
{
    Epoch e = current_epoch();
    if (tick <= e.start)
        return e.wall;
    // Rounded up, so that the clock has reached the tick at that instant.
    long double ns = static_cast<long double>(tick - e.start) / e.ticks_per_ns;
    // On a slow board a far tick lies beyond what the wall clock can count:
    // it is the farthest instant there is.
    const auto room = std::chrono::steady_clock::time_point::max() - e.wall;
    if (ns + 1 >= static_cast<long double>(std::chrono::nanoseconds(room).count()))
        return std::chrono::steady_clock::time_point::max();
    return e.wall + std::chrono::nanoseconds(static_cast<int64_t>(ns) + 1);
}

void clock_sleep_until(uint64_t tick)
{
    while (clock_now() < tick)
        std::this_thread::sleep_until(clock_wall_time(tick));
}

}  // namespace board
