// Trace printing of the codec framework and the DSP trace utility.
#pragma once

#include <cstdint>

// A module's trace mask: its name and one flag byte. A line of class C (a bit
// value, below) is printed only when that bit is set in `flags`.
struct trace_mask {
    const char *module;
    uint8_t flags;
};

// Trace classes: the bit of the mask's flag byte that enables them.
enum : unsigned {
    TRACE_ENTER = 0x01,
    TRACE_INFO = 0x02,
    TRACE_DEBUG = 0x04,    // debug lines
    TRACE_WARNING = 0x40,
    TRACE_ERROR = 0x80,    // error lines
};

// Prints one formatted trace line on standard output when `cls` is enabled in
// `mask` and the calling thread's trace is not muted.
void trace_print(const trace_mask *mask, unsigned cls, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Silence and restore the calling thread's own trace lines (nesting counts).
void trace_mute_thread();
void trace_unmute_thread();

// DSP trace utility of an engine: a thread that opens the engine (so that the
// DSP server loads at once) and serves the command pipe "/tmp/cecmdpipe".
// Nothing is started when CE_DEBUG is set. TraceUtil_start returns when the
// thread has opened the engine: 0, or -1 when the engine did not open or the
// utility is already running.
int TraceUtil_start(const char *engineName);

// Stops the thread, closes its engine handle and removes the pipe; 0, or -1
// when the utility was not running.
int TraceUtil_stop();
