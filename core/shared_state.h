// Process-wide services every thread uses: the shared encoder state with the
// quit flag (the one stop signal of the process), the debug level, the
// size-capped dump file writer, the liveness counter, the DSP lock and two
// small data-file helpers.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

// ---- Shared encoder state -------------------------------------------------

// Guards gbl_quit_flag and gbl_quit_cause. Statically initialised: usable
// from program start (a failed hal_init already sets the flag) until the exit,
// since threads that are never joined may take it up to the end.
extern pthread_mutex_t gbl_mutex;

// Sets gbl_mutex up to inherit priority (pi_mutex_init, which tells a platform
// without it). The first step of main: no thread but main exists yet and
// nothing has taken the lock, so its set-up ends before any use of it.
void gbl_mutex_init(void);

// 0 at start; 1 once the process is to stop, never cleared.
extern int gbl_quit_flag;

// Why the process stops, as said by whoever set the quit flag first (later
// setters find the flag set and change nothing). The final sequence ends the
// process with status 1 after a failure, so that a supervisor can tell a
// worker thread that gave up from an operator's stop.
enum gbl_quit_cause_t {
    GBL_QUIT_NONE = 0,     // the flag is clear
    GBL_QUIT_FAILURE = 1,  // a thread gave up after an error
    GBL_QUIT_REQUEST = 2,  // the operator asked the encoder to stop
};
extern int gbl_quit_cause;

// Each module keeps its own private copies of the accessors: every translation
// unit that includes this header gets its own static set, all acting on the
// one flag under gbl_mutex.
static inline void gbl_set_quit(void) __attribute__((unused));
static inline void gbl_request_quit(void) __attribute__((unused));
static inline int gbl_get_quit(void) __attribute__((unused));
static inline int gbl_get_quit_cause(void) __attribute__((unused));
static inline int gbl_set_quit_cause(int cause) __attribute__((unused));
static inline int gbl_set_quit_first(void) __attribute__((unused));

// Sets the quit flag with its cause unless it is set: 1 when this call set it.
static inline int gbl_set_quit_cause(int cause)
{
    pthread_mutex_lock(&gbl_mutex);
    const int first = gbl_quit_flag == 0;
    if (first) {
        gbl_quit_flag = 1;
        gbl_quit_cause = cause;
    }
    pthread_mutex_unlock(&gbl_mutex);
    return first;
}

// Sets the quit flag: the calling thread gives up. Every setter but the
// operator's stop is one, so a stop nobody asked for never reads as success
// (a thread that ends because its queue was flushed finds the flag already
// set by the one that stopped first).
static inline void gbl_set_quit(void)
{
    gbl_set_quit_cause(GBL_QUIT_FAILURE);
}

// Sets the quit flag as gbl_set_quit does, and tells whether this call set it:
// 1 for the first thread to give up, which reports its failure; 0 when a stop
// was already under way (the operator's quit, or a failure another thread has
// reported), of which a failure it meets is a consequence, not news.
static inline int gbl_set_quit_first(void)
{
    return gbl_set_quit_cause(GBL_QUIT_FAILURE);
}

// Sets the quit flag on the operator's word (the console's "quit").
static inline void gbl_request_quit(void)
{
    gbl_set_quit_cause(GBL_QUIT_REQUEST);
}

static inline int gbl_get_quit(void)
{
    pthread_mutex_lock(&gbl_mutex);
    int quit = gbl_quit_flag;
    pthread_mutex_unlock(&gbl_mutex);
    return quit;
}

// GBL_QUIT_NONE while the flag is clear, else the cause of its first setter.
static inline int gbl_get_quit_cause(void)
{
    pthread_mutex_lock(&gbl_mutex);
    int cause = gbl_quit_cause;
    pthread_mutex_unlock(&gbl_mutex);
    return cause;
}

// ---- Debug level ----------------------------------------------------------

// The console is the only writer of the level; every other thread reads
// whatever value it sees. Relaxed atomics give exactly that without a data
// race. Compare them directly (global_debug == 3001); pass .load() to printf.
extern std::atomic<int> global_debug;
// Set by the console with every debug command; cleared by dump_debug_data,
// which then restarts the byte count of the dump file.
extern std::atomic<int> global_debug_changed;

// Opens a data file (a /tmp path) for writing, created or truncated, refusing a
// symbolic link planted at its name and anything but a regular file. The
// descriptor, or -1.
int open_data_file(const char *path);

// Appends len bytes to the active dump file (opening path when none is open).
// 0 when written or when cap is already reached, -1 when the file cannot be
// opened or the write fails. A planted symbolic link at path is refused.
int dump_debug_data(const char *path, const void *data, int len, int cap);

// ---- Liveness counter -----------------------------------------------------

// Initialises the counter's lock; the video thread calls it once at its start.
void life_cnt_init(void);
// Adds 1 (wrapping) under the lock.
void life_cnt_inc(void);
uint32_t life_cnt_get(void);
// 1 when the counter moved since the previous call, else 0 (the watchdog's
// once-a-second check; prints both values at debug level 5).
int is_life_cnt_changed(void);

// ---- DSP lock -------------------------------------------------------------

// Held around every process call of a DSP algorithm and around nothing else.
// dsp_lock_init: 0, or -1 when the lock cannot be set up.
int dsp_lock_init(void);
void dsp_lock(void);
void dsp_unlock(void);

// The last step before the system ends the process with exit while worker
// threads may still run. First it sets the quit flag with cause (unless it is
// set), so that a worker whose call ends from now on, in a failure the exit
// brings about, takes it for the stop's consequence and reports nothing. Then
// it waits for the DSP process call under way and keeps every later one from
// starting (the lock is taken for good; a worker that asks for it from then
// on, or already waits for it, waits for the exit). The exit releases the DSP;
// no worker's call fails for it. A call still under way after DSP_EXIT_WAIT_S
// seconds is a hung DSP: the wait ends and the exit goes on without the lock.
// The bound is kept on the monotonic clock: a step of the wall clock (set at
// boot, by NTP) neither stretches nor cuts it. Not to be called with the DSP
// lock held.
constexpr int DSP_EXIT_WAIT_S = 1;
void dsp_lock_for_exit(int cause);

// ---- Data-file helpers (not called by the running system) -----------------

// Writes data, then data2 when not null, to path (created or truncated):
// 0 on success, -1 when the file cannot be opened, -2 when a write failed or a
// block writes nothing (empty, negative length, no data); the blocks that carry
// data are written all the same.
int write_data_file(const char *path, const void *data, int len, const void *data2, int len2);
// Prints "Enter is_capture_intr_runing!!!" and returns 1.
int is_capture_intr_runing(void);
