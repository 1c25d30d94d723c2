// Media-interface library: result codes and library start-up.
//
// Every operation of the library returns 0 (Dmai_EOK) or a handle on success,
// and a negative code or a null handle on failure. Dmai_EFLUSH is the one
// positive result: a FIFO that was flushed.
#pragma once

#include <cstdint>

enum {
    Dmai_EOK = 0,
    Dmai_EFLUSH = 1,   // Fifo_get on a flushed FIFO
    Dmai_EFAIL = -1,   // general failure
    Dmai_ENOMEM = -2,  // memory could not be obtained
    Dmai_EIO = -3,     // a device or driver call failed
    Dmai_EINVAL = -5,  // an argument outside what the operation supports
};

// Once per process, after CERuntime_init(): sets the library's trace mask from
// DMAI_DEBUG (see dmai_trace.h).
void Dmai_init();
