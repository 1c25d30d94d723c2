#include "output/mux_locks.h"

#include "core/pthread_lock.h"

pthread_mutex_t mux_mutex;
pthread_mutex_t video_pcr_mutex;
uint64_t video_pcr = 0;

void mux_locks_init()
{
    // The video and the audio thread (different real-time priorities) share them.
    pi_mutex_init(&mux_mutex);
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
