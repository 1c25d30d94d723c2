#include "core/pthread_lock.h"

#include <cassert>
#include <cstdio>
#include <cstring>

namespace {

// The platform's refusal of priority inheritance is told once per process,
// once standard output is set up. A default mutex, statically initialised:
// usable from the static constructors that set up locks.
pthread_mutex_t told_lock = PTHREAD_MUTEX_INITIALIZER;
int first_refusal = 0;  // its error; 0 while nothing was refused
bool output_ready = false;
bool told = false;

// Under told_lock.
void tell_refusal()
{
    if (first_refusal == 0 || !output_ready || told)
        return;
    printf("Warning, no priority inheritance (%s): locks run without it\n", strerror(first_refusal));
    told = true;
}

// The error of a priority-inheriting set-up of m (0: m inherits).
int try_inheriting(pthread_mutex_t *m)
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

}  // namespace

bool pi_mutex_init(pthread_mutex_t *m)
{
    const int refused = try_inheriting(m);
    if (refused == 0)
        return true;
    // A default mutex has nothing a platform could refuse.
    const int plain = pthread_mutex_init(m, nullptr);
    assert(plain == 0);
    (void)plain;
    pthread_mutex_lock(&told_lock);
    if (first_refusal == 0)
        first_refusal = refused;
    tell_refusal();
    pthread_mutex_unlock(&told_lock);
    return false;
}

void pi_mutex_output_ready(void)
{
    pthread_mutex_lock(&told_lock);
    output_ready = true;
    tell_refusal();
    pthread_mutex_unlock(&told_lock);
}
