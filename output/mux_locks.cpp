#include "output/mux_locks.h"

#include <cassert>

#include "core/pthread_lock.h"

pthread_mutex_t mux_mutex;
pthread_mutex_t video_pcr_mutex;
uint64_t video_pcr = 0;

void mux_locks_init()
{
    // A default mutex. Its writers are the video thread (FIFO maximum - 1),
    // the audio thread (maximum - 2) and, at the start, the capture thread
    // (the maximum), which writes the tables under it while it skips the first
    // pictures. No thread can run between a holder and a waiter: between the
    // audio and the video thread there is no priority; between the audio
    // thread and the capture thread there is only the video thread, which
    // waits on its empty queue for as long as the capture skips (it gets its
    // first picture after the last tables of the start), and the threads at
    // the maximum beside the capture (the FPGA audio reader, the driver's PCR
    // timer) are not below it, so inheritance would not lift a holder over
    // them. A waiter sleeps for the other's write rather than spinning in the
    // kernel's inheritance path.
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
