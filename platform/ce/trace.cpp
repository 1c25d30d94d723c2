// Trace lines of the framework and of the libraries that use its printer.
#include "platform/ce/trace.h"

#include <cstdarg>
#include <cstdio>

namespace {

thread_local int muteDepth = 0;

}  // namespace

void trace_print(const trace_mask *mask, unsigned cls, const char *format, ...)
{
    if (mask == nullptr || (mask->flags & cls) == 0 || muteDepth > 0)
        return;
    va_list args;
    va_start(args, format);
    vfprintf(stdout, format, args);
    va_end(args);
}

void trace_mute_thread()
{
    ++muteDepth;
}

void trace_unmute_thread()
{
    if (muteDepth > 0)
        --muteDepth;
}
