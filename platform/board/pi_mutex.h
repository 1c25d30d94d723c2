// A mutex with priority inheritance, for the locks of the board that threads of
// different real-time priorities share: while a thread waits for it, its
// holder runs at the waiter's priority, so that a real-time thread never waits
// for a lower-priority holder that other threads keep from the CPU. (A driver
// of the real board holds such a lock with preemption off.) Usable with
// std::lock_guard and std::unique_lock.
//
// A host that refuses inheritance (the protocol attribute or, as glibc does,
// the set-up of such a mutex) gets a default mutex, as the system's own locks
// do: it locks all the same, without inheritance. The board prints nothing
// for it: it stands for drivers, whose locks on the real board need no
// inheritance, and the refusal is the host's, which the system's locks, set up
// in the same process, tell in their one line once standard output is set up.
#pragma once

#include <pthread.h>

#include <cassert>

namespace board {

class PiMutex {
public:
    PiMutex()
    {
        if (set_up_inheriting() != 0) {
            const int plain = pthread_mutex_init(&m_, nullptr);
            assert(plain == 0);  // a default mutex has nothing a host could refuse
            (void)plain;
        }
    }
    ~PiMutex() { pthread_mutex_destroy(&m_); }
    PiMutex(const PiMutex &) = delete;
    PiMutex &operator=(const PiMutex &) = delete;

    void lock() { pthread_mutex_lock(&m_); }
    bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }
    void unlock() { pthread_mutex_unlock(&m_); }

private:
    // 0 when m_ is set up to inherit priority, else the host's refusal (m_
    // is then not set up).
    int set_up_inheriting()
    {
        pthread_mutexattr_t a;
        int r = pthread_mutexattr_init(&a);
        if (r != 0)
            return r;
        r = pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT);
        if (r == 0)
            r = pthread_mutex_init(&m_, &a);
        pthread_mutexattr_destroy(&a);
        return r;
    }

    pthread_mutex_t m_;
};

}  // namespace board
