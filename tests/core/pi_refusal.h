// A platform without priority inheritance as glibc answers on it: the set-up
// of a mutex whose attribute asks for inheritance fails with ENOTSUP (the
// protocol attribute itself is taken).
#pragma once

#include <errno.h>
#include <pthread.h>

namespace pi_refusal {

// The error the set-up of a mutex with attribute a meets: ENOTSUP when a asks
// for inheritance, else 0 (the set-up goes on).
inline int refused(const pthread_mutexattr_t *a)
{
    int protocol = PTHREAD_PRIO_NONE;
    if (a != nullptr && pthread_mutexattr_getprotocol(a, &protocol) == 0 && protocol == PTHREAD_PRIO_INHERIT)
        return ENOTSUP;
    return 0;
}

}  // namespace pi_refusal
