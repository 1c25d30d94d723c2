// Extended creation record of the DSP Layer II encoder "mp12_enc".
#pragma once

#include "platform/ce/audenc1.h"

// Create parameters, 64 bytes: the audio encoder class's 13 words and three of
// the encoder's own.
struct mp12_enc_params {
    AUDENC1_Params audencParams;  // size 64
    XDAS_Int32 psyModel;          // psychoacoustic model 0-4 (-1: the encoder's default)
    XDAS_Int32 reserved[2];       // 0
};
static_assert(sizeof(mp12_enc_params) == 64);
