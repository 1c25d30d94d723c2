/*
 * Implements a blocking queue of opaque pointers: each object pairs a mutex-guarded deque with one
 * condition variable that put, flush and delete signal. Fifo_get waits on that variable until an
 * entry, a flush or a deletion appears. Flush and delete are one-way flags that are never cleared.
 * When Fifo_delete finds gets still blocked, freeing moves to the last get to leave, which is why
 * waiting gets are counted.
 */
#include "platform/dmai/Fifo.h"

#include <cassert>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>

struct Fifo_Object {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<void *> entries;
    bool flushed = false;
    bool deleted = false;  // Fifo_delete came while gets were waiting
    // Gets currently blocked in the wait; Fifo_delete reads it to decide who frees the object.
    int waiters = 0;
};

const Fifo_Attrs Fifo_Attrs_DEFAULT = {0};

Fifo_Handle Fifo_create(const Fifo_Attrs *attrs)
{
    assert(attrs != nullptr);
    (void)attrs;
    return new (std::nothrow) Fifo_Object;
}

int Fifo_delete(Fifo_Handle hFifo)
{
    if (hFifo == nullptr)
        return Dmai_EOK;
    {
        std::lock_guard<std::mutex> g(hFifo->lock);
        // Freeing now would pull the mutex and condition variable out from under the blocked gets,
        // so the object is only marked, and they are woken.
        if (hFifo->waiters > 0) {
            // The last waiter to leave frees the object.
            hFifo->deleted = true;
            hFifo->changed.notify_all();
            return Dmai_EOK;
        }
    }
    delete hFifo;
    return Dmai_EOK;
}

int Fifo_put(Fifo_Handle hFifo, void *ptr)
{
    assert(hFifo != nullptr);
    std::lock_guard<std::mutex> g(hFifo->lock);
    // After a flush the pointer is dropped without being queued, so the caller still owns whatever
    // it points to.
    if (hFifo->flushed)
        return Dmai_EOK;  // nobody will take it any more
    try {
        hFifo->entries.push_back(ptr);
    } catch (const std::bad_alloc &) {
        return Dmai_ENOMEM;
    }
    hFifo->changed.notify_one();
    return Dmai_EOK;
}

int Fifo_get(Fifo_Handle hFifo, void **ptrPtr)
{
    assert(hFifo != nullptr);
    assert(ptrPtr != nullptr);
    std::unique_lock<std::mutex> g(hFifo->lock);
    ++hFifo->waiters;
    hFifo->changed.wait(g, [hFifo] {
        return !hFifo->entries.empty() || hFifo->flushed || hFifo->deleted;
    });
    --hFifo->waiters;
    if (hFifo->deleted) {
        // Decided under the lock, so exactly one leaving get sees zero. The lock is then released
        // before the delete, because otherwise the guard would unlock a mutex inside freed memory.
        bool last = hFifo->waiters == 0;
        g.unlock();
        if (last)
            delete hFifo;
        return Dmai_EFLUSH;
    }
    // Checked before the entries: a flush cleared them, and a put after it is dropped, so an empty
    // queue here means flushed.
    if (hFifo->flushed)
        return Dmai_EFLUSH;
    *ptrPtr = hFifo->entries.front();
    hFifo->entries.pop_front();
    return Dmai_EOK;
}

int Fifo_flush(Fifo_Handle hFifo)
{
    assert(hFifo != nullptr);
    std::lock_guard<std::mutex> g(hFifo->lock);
    hFifo->flushed = true;
    hFifo->entries.clear();
    hFifo->changed.notify_all();
    return Dmai_EOK;
}

int Fifo_getNumEntries(Fifo_Handle hFifo)
{
    assert(hFifo != nullptr);
    std::lock_guard<std::mutex> g(hFifo->lock);
    return static_cast<int>(hFifo->entries.size());
}

#include "platform/dmai/sync_probe.h"

int dmai_fifo_waiters(Fifo_Handle hFifo)
{
    std::lock_guard<std::mutex> g(hFifo->lock);
    return hFifo->waiters;
}
