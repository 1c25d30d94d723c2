// Extended creation record of the DSP Layer II encoder "mp12_enc".
#pragma once

#include "platform/ce/audenc1.h"

// Create parameters, 64 bytes: the audio encoder class's 13 words and three
// extension words, which this encoder accepts with any value and does not use
// (the system passes 2, 0, 0).
struct mp12_enc_params {
    AUDENC1_Params audencParams;  // size 64
    XDAS_Int32 extension[3];
};
static_assert(sizeof(mp12_enc_params) == 64);
