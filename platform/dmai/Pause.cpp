/*
 * Implements a pause gate as a mutex-guarded flag plus one condition variable. Pause_on only sets
 * the flag, so a worker stops at its next Pause_test rather than at once. Pause_off clears the
 * flag and wakes every waiter.
 */
#include "platform/dmai/Pause.h"

#include <cassert>
#include <condition_variable>
#include <mutex>
#include <new>

struct Pause_Object {
    std::mutex lock;
    std::condition_variable resumed;
    bool on = false;
};

const Pause_Attrs Pause_Attrs_DEFAULT = {0};

Pause_Handle Pause_create(const Pause_Attrs *attrs)
{
    assert(attrs != nullptr);
    (void)attrs;
    return new (std::nothrow) Pause_Object;
}

int Pause_delete(Pause_Handle hPause)
{
    delete hPause;
    return Dmai_EOK;
}

void Pause_test(Pause_Handle hPause)
{
    assert(hPause != nullptr);
    std::unique_lock<std::mutex> g(hPause->lock);
    // The predicate is rechecked after each wakeup, so a quick off-then-on before the waiter runs
    // keeps it waiting.
    hPause->resumed.wait(g, [hPause] { return !hPause->on; });
}

void Pause_on(Pause_Handle hPause)
{
    assert(hPause != nullptr);
    std::lock_guard<std::mutex> g(hPause->lock);
    hPause->on = true;
}

void Pause_off(Pause_Handle hPause)
{
    assert(hPause != nullptr);
    std::lock_guard<std::mutex> g(hPause->lock);
    hPause->on = false;
    hPause->resumed.notify_all();
}
