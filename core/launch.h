// The thread set-up and the final sequence of start-up.
//
// Every worker thread is created from one attribute object with explicit
// scheduling and the real-time FIFO policy; only the priority is set anew
// before each creation. The final sequence releases whoever may still wait on
// encoder-ready or the start point, pauses one second, prints "quit debug 4",
// deletes the picture queues and the stop and start points, stops the DSP
// trace facility and ends the process.
#pragma once

#include <pthread.h>

#include "platform/dmai/Fifo.h"
#include "platform/dmai/Rendezvous.h"

// Parties of the start and stop points: capture, video and main, plus the
// audio thread and the FPGA audio reader when an audio file is named.
constexpr int LAUNCH_PARTIES = 3;
constexpr int LAUNCH_PARTIES_AUDIO = 5;

// Prepares attr: initialised, explicit scheduling, SCHED_FIFO. Null on
// success, else the start-up failure message of the step that failed.
const char *launch_thread_attrs(pthread_attr_t *attr);

// The FIFO priorities of the threads, in the order of their creation.
int launch_priority_caption(void);  // also the console: the round-robin minimum
int launch_priority_capture(void);  // the FIFO maximum
int launch_priority_video(void);    // maximum - 1
int launch_priority_audio(void);    // maximum - 2

// Sets the priority on attr and creates the thread. Null on success, else the
// message: "Error: Failed to set scheduler parameters\n" when the priority is
// refused, create_failure when the thread cannot be created.
const char *launch_thread(pthread_attr_t *attr, int priority, void *(*fxn)(void *), void *arg,
                          const char *create_failure);

// What the final sequence releases and deletes; null members were never created.
struct launch_objects {
    Rendezvous_Handle startRendezvous = nullptr;
    Rendezvous_Handle stopRendezvous = nullptr;
    Rendezvous_Handle encoderReadyRendezvous = nullptr;
    Fifo_Handle videoToCaptureFifo = nullptr;
    Fifo_Handle captureToVideoFifo = nullptr;
    bool trace_started = false;  // TraceUtil_start was called
    // A worker party was started that may not have passed the stop point (a
    // start-up failure after the capture or video thread was created): the
    // queues and points then stay valid until the process exit, since such a
    // thread may still wait on them or reach its own exit path.
    bool workers_may_wait = false;
};

// The status the process ends with: main's own status (0, or 1 after a
// start-up failure or a failed stream set-up), but 1 when the quit flag was
// first set by a thread that gave up after an error.
int launch_exit_status(int status);

// Steps 1-6 of the final sequence (everything but the exit), with the pause
// of pause_us microseconds (one second in the running system).
void launch_final_release(launch_objects &objs, unsigned pause_us);

// The final sequence: launch_final_release with one second, then
// exit(launch_exit_status(status)) once no worker is inside a DSP call
// (dsp_lock_for_exit, which sets the quit flag first where it is still clear:
// with the failure cause for a status other than 0, else as an orderly stop).
[[noreturn]] void launch_finish(launch_objects &objs, int status);
