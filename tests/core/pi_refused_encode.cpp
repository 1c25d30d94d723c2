// The encoder on a platform that refuses priority inheritance, for
// core_pi_mutex_test. Every set-up of a mutex that asks for inheritance fails
// as glibc fails it there, from the first static constructor on (linked with
// --wrap=pthread_mutex_init). main's setvbuf of standard output
// (--wrap=setvbuf) first says, straight on the descriptor, whether the stream
// was used before it: C allows no output on a stream before its buffering is
// set.
#include <stdio_ext.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "tests/core/pi_refusal.h"

extern "C" {
int __real_pthread_mutex_init(pthread_mutex_t *m, const pthread_mutexattr_t *a);
int __wrap_pthread_mutex_init(pthread_mutex_t *m, const pthread_mutexattr_t *a)
{
    const int refused = pi_refusal::refused(a);
    return refused != 0 ? refused : __real_pthread_mutex_init(m, a);
}

int __real_setvbuf(FILE *stream, char *buf, int mode, size_t size);
int __wrap_setvbuf(FILE *stream, char *buf, int mode, size_t size)
{
    if (stream == stdout) {
        // The stream's buffer is set up by its first output.
        const char *said =
            __fbufsize(stdout) == 0 ? "setvbuf: standard output untouched\n" : "setvbuf: standard output used before\n";
        if (write(STDOUT_FILENO, said, strlen(said)) < 0)
            return -1;
    }
    return __real_setvbuf(stream, buf, mode, size);
}
}  // extern "C"
