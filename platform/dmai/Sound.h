// Sound capture of the media-interface library: PCM input from the board's
// OSS sound device "/dev/dsp" (16-bit little-endian samples, interleaved
// channels), with the recording source chosen on "/dev/mixer".
//
// The encoder board has no sound device of its own (its audio comes from the
// FPGA), so on it Sound_create fails; the speech thread that would use it is
// never started.
#pragma once

#include "platform/dmai/Buffer.h"

typedef struct Sound_Object *Sound_Handle;

typedef int32_t Sound_Input;
enum {
    Sound_Input_MIC = 0,
    Sound_Input_LINE = 1,
};

struct Sound_Attrs {
    int32_t channels;    // 1 or 2
    int32_t sampleRate;  // Hz
    Sound_Input soundInput;
};

// Stereo, 44100 Hz, line input.
extern const Sound_Attrs Sound_Attrs_DEFAULT;

// Opens and configures the device; null (after an error trace line) when the
// device cannot be opened or refuses the format, channel count, rate or input.
Sound_Handle Sound_create(const Sound_Attrs *attrs);

// Closes the device; null is accepted.
int Sound_delete(Sound_Handle hSound);

// Fills hBuf (its whole size) with captured PCM, waiting for the device, and
// sets its bytes-in-use count. Dmai_EOK, or Dmai_EIO when the device fails or
// ends.
int Sound_read(Sound_Handle hSound, Buffer_Handle hBuf);
