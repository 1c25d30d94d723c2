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
// in between, although none of them needs the lock. Only a lock with such a
// thread in between gets it: a waiter in the kernel's inheritance path spins
// while the holder runs on another CPU, which costs more than it cures where
// nobody can come in between.
//
// A platform without priority inheritance refuses it (the protocol attribute
// or, as glibc does, the set-up of such a mutex): m is then set up as a
// default mutex and the process runs on. The first refusal in the process is
// told in one line on standard output, "Warning, no priority inheritance (%s):
// locks run without it\n" with the refusal's text; later ones print nothing.
// The line waits for pi_mutex_output_ready: locks set up by static
// constructors meet the refusal before main has set the stream's buffering.
// True when m inherits priority.
bool pi_mutex_init(pthread_mutex_t *m);

// Standard output is set up (main's setvbuf): a refusal met before is told
// now, later ones as they come. C allows no output on a stream before its
// buffering is set, so until this call a refusal is kept, not printed.
void pi_mutex_output_ready(void);
