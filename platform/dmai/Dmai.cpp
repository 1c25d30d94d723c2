/*
 * Holds the library's trace mask, which starts with no trace class enabled, and turns the
 * DMAI_DEBUG environment value into its flag byte once, at Dmai_init.
 */
#include <cstdlib>
#include <cstring>

#include "platform/dmai/dmai_base.h"
#include "platform/dmai/dmai_trace.h"

trace_mask dmai_trace_mask = {"ti.sdo.dmai", 0};

uint8_t dmai_trace_flags_for(const char *dmaiDebug, uint8_t current)
{
    if (dmaiDebug == nullptr)
        return current;
    // Only exact strings match, so "01" or "1 " leave the current flags as they are.
    if (std::strcmp(dmaiDebug, "0") == 0)
        return 0;
    if (std::strcmp(dmaiDebug, "1") == 0)
        return TRACE_WARNING | TRACE_ERROR;
    if (std::strcmp(dmaiDebug, "2") == 0)
        return 0xFF;
    return current;
}

void Dmai_init()
{
    dmai_trace_mask.flags = dmai_trace_flags_for(std::getenv("DMAI_DEBUG"), dmai_trace_mask.flags);
}
