// The media-interface library's trace mask (module "ti.sdo.dmai").
//
// The library and the modules built in its style (the encoder modules) print
// their bracketed trace lines through the codec framework's trace_print with
// this mask:
//     trace_print(&dmai_trace_mask, TRACE_ERROR, "[Venc1] ...\n", ...);
// trace_print prints a line only when its class bit is set in the mask's flag
// byte: TRACE_DEBUG (bit 2) for debug lines, TRACE_ERROR (bit 7) for errors.
//
// Dmai_init() sets the flag byte from the environment variable DMAI_DEBUG:
//     "0"  nothing                     (0x00)
//     "1"  warnings and errors         (classes 6 and 7: 0xC0)
//     "2"  every class                 (0xFF)
// Without DMAI_DEBUG, or with any other value, the flag byte stays 0.
#pragma once

#include "platform/ce/trace.h"

extern trace_mask dmai_trace_mask;

// The flag byte for a DMAI_DEBUG value (null: not set); `current` when the
// value is not one of "0", "1", "2".
uint8_t dmai_trace_flags_for(const char *dmaiDebug, uint8_t current);
