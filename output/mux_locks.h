// Output locks and the shared video clock.
//
// mux_mutex serialises every write into the one output context: the video
// writer holds it for an access unit with its status document, the audio entry
// for one audio frame, the tables' entry (the capture thread, while it skips
// the first pictures) for the PAT and the PMT. The multiplexer, the byte output and the datagram
// records beneath have no lock of their own and rely on it.
//
// video_pcr is the 27 MHz stamp of the last captured picture, set by the
// picture-stamp reading and read by the audio thread to pace its frames.
#pragma once

#include <pthread.h>

#include <cstdint>

extern pthread_mutex_t mux_mutex;
extern pthread_mutex_t video_pcr_mutex;
extern uint64_t video_pcr;

// Initialises both mutexes: mux_mutex with default attributes, video_pcr_mutex
// priority-inheriting. Called once by the stream set-up, in the main thread,
// before any worker thread passes the start point.
void mux_locks_init();

void set_video_pcr(uint64_t pcr);
uint64_t get_video_pcr();
