// Holds a POSIX mutex for the life of a scope; sets up the locks that
// real-time threads share.
#pragma once

#include <pthread.h>

class PthreadLock {
public:
    explicit PthreadLock(pthread_mutex_t &m) : m_(m) { pthread_mutex_lock(&m_); }
    ~PthreadLock() { pthread_mutex_unlock(&m_); }
    PthreadLock(const PthreadLock &) = delete;
    PthreadLock &operator=(const PthreadLock &) = delete;

private:
    pthread_mutex_t &m_;
};

// Sets m up as a priority-inheriting mutex: a thread waiting for it lends its
// priority to the holder. Without that, a real-time thread waiting for a lock
// held by a thread of lower priority also waits for every thread of a priority
// in between (the video thread's encodes), although none of them needs the lock.
// Otherwise it behaves as a default mutex. 0, or pthread_mutex_init's error.
inline int pi_mutex_init(pthread_mutex_t *m)
{
    pthread_mutexattr_t attr;
    int r = pthread_mutexattr_init(&attr);
    if (r != 0)
        return r;
    r = pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    if (r == 0)
        r = pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    return r;
}
