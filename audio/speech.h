// Speech thread: encodes speech from the sound input with a speech encoder on
// the DSP into a file. The running system never starts it (the "-s" option
// only records a file name); on this board the engine holds no speech encoder
// and there is no sound device, so the thread ends at its set-up.
#pragma once

#include "platform/dmai/Pause.h"
#include "platform/dmai/Rendezvous.h"
#include "platform/dmai/Senc1.h"
#include "platform/dmai/Sound.h"

struct speechThreadEnv {
    Rendezvous_Handle startRendezvous;
    Rendezvous_Handle stopRendezvous;
    Pause_Handle hPause;
    Sound_Input soundInput;
    const char *speechFile;     // output file
    const char *engineName;
    const char *speechEncoder;  // codec name
    const Senc1_Params *params;        // null: the library's defaults
    const Senc1_DynParams *dynParams;  // null: the library's defaults
};

// Thread entry; env points to a speechThreadEnv. Returns (void *)0 after a normal
// stop, (void *)-1 after a failure (the quit flag is then set).
void *speechThrFxn(void *env);
