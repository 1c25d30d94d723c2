/*
 * Implements a reusable barrier for a fixed number of parties, built on one mutex and one
 * condition variable. Each completed round bumps a counter that releases that round's waiters.
 * Force and delete are one-way flags that release everyone, and deletion with waiters present
 * passes the freeing to the last waiter that leaves.
 */
#include "platform/dmai/Rendezvous.h"

#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>

struct Rendezvous_Object {
    explicit Rendezvous_Object(int n) : count(n) {}
    std::mutex lock;
    std::condition_variable released;
    const int count;
    int arrived = 0;          // parties waiting in the current round
    uint64_t round = 0;       // counts completed rounds; a waiter leaves when it moves
    bool forced = false;
    bool deleted = false;
    int waiters = 0;
};

const Rendezvous_Attrs Rendezvous_Attrs_DEFAULT = {0};

Rendezvous_Handle Rendezvous_create(int count, const Rendezvous_Attrs *attrs)
{
    assert(attrs != nullptr);
    (void)attrs;
    if (count < 1)
        return nullptr;
    return new (std::nothrow) Rendezvous_Object(count);
}

int Rendezvous_delete(Rendezvous_Handle hRv)
{
    if (hRv == nullptr)
        return Dmai_EOK;
    {
        std::lock_guard<std::mutex> g(hRv->lock);
        if (hRv->waiters > 0) {
            hRv->deleted = true;
            hRv->released.notify_all();
            return Dmai_EOK;
        }
    }
    delete hRv;
    return Dmai_EOK;
}

void Rendezvous_meet(Rendezvous_Handle hRv)
{
    assert(hRv != nullptr);
    std::unique_lock<std::mutex> g(hRv->lock);
    // A forced point returns before counting, so arrivals after the force never fill or start a
    // round.
    if (hRv->forced)
        return;
    // The party that completes the round does not wait. With count 3, two parties wait at round 0;
    // the third resets arrived to 0 and moves round to 1, which releases both.
    if (++hRv->arrived == hRv->count) {
        hRv->arrived = 0;
        ++hRv->round;
        hRv->released.notify_all();
        return;
    }
    // Waiters compare the round number, not arrived. The arrival count is reset at once and may
    // already be counting the next round before they wake.
    const uint64_t myRound = hRv->round;
    ++hRv->waiters;
    hRv->released.wait(g, [hRv, myRound] {
        return hRv->round != myRound || hRv->forced || hRv->deleted;
    });
    --hRv->waiters;
    // Only the last waiter to leave a deleted point frees it. It unlocks first, because the guard
    // must not touch a freed mutex.
    if (hRv->deleted && hRv->waiters == 0) {
        g.unlock();
        delete hRv;
    }
}

void Rendezvous_force(Rendezvous_Handle hRv)
{
    assert(hRv != nullptr);
    std::lock_guard<std::mutex> g(hRv->lock);
    hRv->forced = true;
    hRv->arrived = 0;
    hRv->released.notify_all();
}

#include "platform/dmai/sync_probe.h"

int dmai_rendezvous_waiters(Rendezvous_Handle hRv)
{
    std::lock_guard<std::mutex> g(hRv->lock);
    return hRv->waiters;
}
