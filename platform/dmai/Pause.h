// Pause object of the media-interface library: one thread switches the pause
// on and off, worker threads call Pause_test once per pass and wait there while
// the pause is on.
#pragma once

#include "platform/dmai/dmai_base.h"

typedef struct Pause_Object *Pause_Handle;

struct Pause_Attrs {
    int32_t reserved;  // no settings yet; copy Pause_Attrs_DEFAULT
};

extern const Pause_Attrs Pause_Attrs_DEFAULT;

// A pause object, switched off; null when memory is short.
Pause_Handle Pause_create(const Pause_Attrs *attrs);
// Frees it (null accepted). Nobody may be waiting in Pause_test.
int Pause_delete(Pause_Handle hPause);

// Returns at once while the pause is off; waits while it is on.
void Pause_test(Pause_Handle hPause);
void Pause_on(Pause_Handle hPause);
// Switches the pause off and releases every waiting Pause_test.
void Pause_off(Pause_Handle hPause);
