#include "output/mux_locks.h"

#include <cassert>

#include "core/pthread_lock.h"

pthread_mutex_t mux_mutex;
pthread_mutex_t video_pcr_mutex;
uint64_t video_pcr = 0;

void mux_locks_init()
{
    // A default mutex: its writers are the video and the audio thread, with no
    // priority between theirs, so no third thread can run while one waits for
    // the other. A waiter sleeps for the other's write rather than spinning in
    // the kernel's inheritance path.
    const int plain = pthread_mutex_init(&mux_mutex, nullptr);
    assert(plain == 0);  // a default mutex has nothing a platform could refuse
    (void)plain;
    // Priority-inheriting: the FPGA audio reader, at the top priority, reads
    // the clock (debug level 2000) while the audio thread may hold it, and the
    // video thread would run in between.
    pi_mutex_init(&video_pcr_mutex);
}

void set_video_pcr(uint64_t pcr)
{
    pthread_mutex_lock(&video_pcr_mutex);
    video_pcr = pcr;
    pthread_mutex_unlock(&video_pcr_mutex);
}

uint64_t get_video_pcr()
{
    pthread_mutex_lock(&video_pcr_mutex);
    uint64_t pcr = video_pcr;
    pthread_mutex_unlock(&video_pcr_mutex);
    return pcr;
}
