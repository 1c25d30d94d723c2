// A mutex with priority inheritance, for the locks of the board that threads of
// different real-time priorities share: while a thread waits for it, its
// holder runs at the waiter's priority, so that a real-time thread never waits
// for a lower-priority holder that other threads keep from the CPU. (A driver
// of the real board holds such a lock with preemption off.) Usable with
// std::lock_guard and std::unique_lock.
#pragma once

#include <pthread.h>

namespace board {

class PiMutex {
public:
    PiMutex()
    {
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT);
        pthread_mutex_init(&m_, &a);
        pthread_mutexattr_destroy(&a);
    }
    ~PiMutex() { pthread_mutex_destroy(&m_); }
    PiMutex(const PiMutex &) = delete;
    PiMutex &operator=(const PiMutex &) = delete;

    void lock() { pthread_mutex_lock(&m_); }
    bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }
    void unlock() { pthread_mutex_unlock(&m_); }

private:
    pthread_mutex_t m_;
};

}  // namespace board
