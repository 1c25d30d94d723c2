/*
 * Counts calls of the one call the settings name in dsp_fail and tells whether each falls in the
 * failing window; the count lives under fault_lock, and reset_dsp_fault sets it back to zero.
 */
#include "platform/board/dsp_fault.h"

#include <cstring>
#include <mutex>

#include "platform/board/power.h"
#include "platform/board/settings.h"

namespace board {
namespace {

std::mutex fault_lock;
uint64_t calls_seen = 0;  // calls of the named call since power-up

}  // namespace

bool dsp_call_known(const std::string &name)
{
    for (const char *c : dsp_calls)
        if (name == c)
            return true;
    return false;
}

bool dsp_call_fails(const char *call)
{
    const Settings &s = settings();
    if (s.dsp_fail.empty() || call == nullptr || s.dsp_fail != call)
        return false;
    std::lock_guard<std::mutex> g(fault_lock);
    uint64_t n = calls_seen++;
    // With dsp_fail_from 3 and dsp_fail_count 2, calls 3 and 4 fail and call 5 passes, since 5 - 3
    // is not below 2. Calls of other names return earlier and are never counted.
    return n >= s.dsp_fail_from && (s.dsp_fail_count == never || n - s.dsp_fail_from < s.dsp_fail_count);
}

void reset_dsp_fault()
{
    std::lock_guard<std::mutex> g(fault_lock);
    calls_seen = 0;
}

}  // namespace board
