// Extended records of the DSP H.264 encoder "h264enc_1080p".
//
// The encoder takes the video encoder class's records (platform/ce/videnc1.h)
// or these extended ones, which begin with them; the size member tells which.
#pragma once

#include <cstddef>

#include "platform/ce/videnc1.h"

// H.264 profiles and entropy coding modes of the extended create record.
enum : XDAS_Int32 {
    H264_PROFILE_BASELINE = 66,
    H264_PROFILE_MAIN = 77,
    H264_PROFILE_HIGH = 100,
};
enum : XDAS_Int32 {
    H264_ENTROPY_CAVLC = 0,
    H264_ENTROPY_CABAC = 1,
};

// Create parameters, 64 bytes.
struct h264_ext_params {
    VIDENC1_Params videncParams;  // size 64
    XDAS_Int32 profileIdc;        // 66, 77 or 100
    XDAS_Int32 levelIdc;          // level x 10 (30 = 3.0, 40 = 4.0)
    XDAS_Int32 EntropyCodingMode; // H264_ENTROPY_*; CAVLC is forced for baseline
    XDAS_Int32 ScalingMatType;    // accepted; the encoder uses flat scaling matrices
};
static_assert(sizeof(h264_ext_params) == 64);

// Dynamic parameters, 128 bytes. Bytes of a single value hold its low 8 bits.
struct h264_ext_dyn_params {
    VIDENC1_DynamicParams videncDynamicParams;  // size 128
    XDAS_Int32 reserved48[8];   // 48-79
    XDAS_Int32 reserved80;      // 80-83 (the system writes -1)
    XDAS_UInt8 initialQpI;      // 84: accepted; I pictures follow qpP by the encoder's own ratio
    XDAS_UInt8 initialQpP;      // 85: quantiser under constant-quantiser control (IVIDEO_NONE or no bit rate)
    XDAS_UInt8 initialQpB;      // 86: accepted; B pictures follow qpP by the encoder's own ratio
    XDAS_UInt8 maxQp;           // 87: highest quantiser (0: 51)
    XDAS_UInt8 reserved88[7];   // 88-94
    XDAS_UInt8 picAFF;          // 95: picture-adaptive frame/field coding of interlaced input
    XDAS_UInt8 reserved96[27];  // 96-122 (the system writes 1 at 101, 7 at 117, 1 at 119 and 122)
    XDAS_UInt8 intra8x8Enable;  // 123: 0 turns off 8x8 intra prediction and the 8x8 transform
    XDAS_UInt8 reserved124[4];  // 124-127
};
static_assert(sizeof(h264_ext_dyn_params) == 128);
static_assert(offsetof(h264_ext_dyn_params, reserved80) == 80);
static_assert(offsetof(h264_ext_dyn_params, initialQpI) == 84);
static_assert(offsetof(h264_ext_dyn_params, picAFF) == 95);
static_assert(offsetof(h264_ext_dyn_params, intra8x8Enable) == 123);
