// A worker inside a DSP process call that outlasts the exit's wait for the DSP
// lock (a hung DSP). Its call ends only as the process exits, failed by the
// exit's release of the DSP; the worker then gives up as every worker does:
// it reports its failure only when it is the first to set the quit flag. The
// exit waits for that (an exit handler), so what the process prints is
// decided, not raced.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/shared_state.h"

namespace hung_dsp_call {

inline std::atomic<bool> released{false};
inline std::atomic<bool> reported{false};
inline const char *failure = nullptr;

inline void release_at_exit()
{
    released = true;
    while (!reported)
        usleep(1000);
}

// Starts the worker with the thread's own failure line and returns once its
// call is under way (the DSP lock is held). Once per process.
inline void start(const char *failure_line)
{
    failure = failure_line;
    std::atexit(release_at_exit);
    std::atomic<bool> under_way{false};
    std::thread([&under_way] {
        dsp_lock();
        under_way = true;
        while (!released)
            usleep(1000);
        dsp_unlock();
        if (gbl_set_quit_first())
            fputs(failure, stderr);
        reported = true;
        for (;;)
            pause();
    }).detach();
    while (!under_way)
        usleep(1000);
}

}  // namespace hung_dsp_call
