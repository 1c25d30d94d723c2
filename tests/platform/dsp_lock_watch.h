// The DSP lock as a test sees it: whether it is taken through dsp_lock and not
// yet given back through dsp_unlock. Exact, where a thread that probes the lock
// proves nothing when the machine is too busy to run it in time.
//
// The test binary is linked with --wrap=_Z8dsp_lockv --wrap=_Z10dsp_unlockv,
// and one of its sources includes this header (it defines the wrappers).
#pragma once

#include <atomic>

namespace dsp_lock_watch {
inline std::atomic<bool> locked{false};
}  // namespace dsp_lock_watch

extern "C" {
void __real__Z8dsp_lockv();
void __real__Z10dsp_unlockv();

void __wrap__Z8dsp_lockv()
{
    __real__Z8dsp_lockv();
    dsp_lock_watch::locked = true;
}

void __wrap__Z10dsp_unlockv()
{
    dsp_lock_watch::locked = false;
    __real__Z10dsp_unlockv();
}
}  // extern "C"
