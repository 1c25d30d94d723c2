#include "platform/board/clock.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "platform/board/power.h"
#include "platform/board/settings.h"

namespace board {
namespace {

// What a power-up fixes. Never changed while it is the current epoch, so that
// every device reads the clock without a lock.
struct Epoch {
    std::chrono::steady_clock::time_point wall;
    uint64_t start;
    long double ticks_per_ns;  // 0.027 x time_scale
    bool stepped;
};

// The epochs live in a fixed ring, one slot per power-up: a power-up writes
// the slot after the current one, so that an epoch that is replaced stays as
// it was for the next kEpochSlots - 1 power-ups, for a device that may still be
// reading it. Power-ups come one per process, or one per board of a test with
// no device in use (settings.h); they cost no memory however many there are.
constexpr size_t kEpochSlots = 16;
Epoch epochs[kEpochSlots];
size_t next_slot = 0;  // under power_lock

std::atomic<const Epoch *> epoch{nullptr};
std::atomic<uint64_t> stepped_now{0};  // the stepped clock's value
std::mutex power_lock;                 // serialises power-ups only

// Publishes a new epoch, starting now. Under power_lock.
const Epoch *start_epoch()
{
    const Settings &s = settings();
    Epoch *e = &epochs[next_slot];
    next_slot = (next_slot + 1) % kEpochSlots;
    *e = Epoch{std::chrono::steady_clock::now(), s.clock_start, 0.027L * static_cast<long double>(s.time_scale),
               s.clock_stepped};
    stepped_now.store(s.clock_start);
    epoch.store(e);
    return e;
}

const Epoch &current_epoch()
{
    const Epoch *e = epoch.load(std::memory_order_acquire);
    if (e != nullptr)
        return *e;
    std::lock_guard<std::mutex> g(power_lock);
    e = epoch.load();
    return e != nullptr ? *e : *start_epoch();
}

}  // namespace

// Power-up: the clock starts again, now.
void reset_clock()
{
    std::lock_guard<std::mutex> g(power_lock);
    start_epoch();
}

bool clock_stepped()
{
    return current_epoch().stepped;
}

namespace {

// Where a real clock of this epoch stands now.
uint64_t real_now(const Epoch &e)
{
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - e.wall);
    return e.start + static_cast<uint64_t>(static_cast<long double>(ns.count()) * e.ticks_per_ns);
}

// Moves the stepped clock on to `tick`, never back; returns where it stands.
uint64_t raise_stepped(uint64_t tick)
{
    uint64_t now = stepped_now.load();
    while (now < tick && !stepped_now.compare_exchange_weak(now, tick)) {
    }
    return std::max(now, tick);
}

}  // namespace

uint64_t clock_now()
{
    const Epoch &e = current_epoch();
    return e.stepped ? stepped_now.load() : real_now(e);
}

std::chrono::steady_clock::time_point clock_wall_time(uint64_t tick)
{
    const Epoch &e = current_epoch();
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
    const Epoch &e = current_epoch();
    while (real_now(e) < tick)
        std::this_thread::sleep_until(clock_wall_time(tick));
    if (e.stepped)
        raise_stepped(tick);
}

uint64_t clock_step_toward(uint64_t tick)
{
    const Epoch &e = current_epoch();
    if (!e.stepped)
        return real_now(e);
    return raise_stepped(std::min(tick, real_now(e)));
}

}  // namespace board
