// XDM audio encoder class (ti.sdo.ce.audio1.IAUDENC1).
#pragma once

#include "platform/ce/engine.h"
#include "platform/ce/xdm.h"

// Creation parameters; an algorithm may extend the record.
struct AUDENC1_Params {
    XDAS_Int32 size;
    XDAS_Int32 sampleRate;          // Hz
    XDAS_Int32 bitRate;             // bit/s
    XDAS_Int32 channelMode;         // IAUDIO_1_0 mono, IAUDIO_2_0 stereo
    XDAS_Int32 dataEndianness;      // XDM_LE_16: 16-bit little-endian samples
    XDAS_Int32 encMode;             // IAUDIO_CBR
    XDAS_Int32 inputFormat;         // IAUDIO_INTERLEAVED
    XDAS_Int32 inputBitsPerSample;
    XDAS_Int32 maxBitRate;          // bit/s
    XDAS_Int32 dualMonoMode;
    XDAS_Int32 crcFlag;             // 1: frames carry a CRC
    XDAS_Int32 ancFlag;
    XDAS_Int32 lfeFlag;
};
static_assert(sizeof(AUDENC1_Params) == 52);

enum : XDAS_Int32 {
    IAUDIO_1_0 = 0,  // mono
    IAUDIO_2_0 = 1,  // stereo
};
enum : XDAS_Int32 {
    IAUDIO_CBR = 0,
    IAUDIO_VBR = 1,
};
enum : XDAS_Int32 {
    IAUDIO_BLOCK = 0,
    IAUDIO_INTERLEAVED = 1,
};

struct AUDENC1_DynamicParams {
    XDAS_Int32 size;
    XDAS_Int32 bitRate;
    XDAS_Int32 sampleRate;
    XDAS_Int32 channelMode;
    XDAS_Int32 lfeFlag;
    XDAS_Int32 dualMonoMode;
    XDAS_Int32 inputBitsPerSample;
};
static_assert(sizeof(AUDENC1_DynamicParams) == 28);

struct AUDENC1_InArgs {
    XDAS_Int32 size;
    XDAS_Int32 numInSamples;   // sample frames (one sample per channel each)
    XDM1_SingleBufDesc ancData;
};
static_assert(sizeof(AUDENC1_InArgs) == 20);

struct AUDENC1_OutArgs {
    XDAS_Int32 size;
    XDAS_Int32 extendedError;
    XDAS_Int32 bytesGenerated;
    XDAS_Int32 numZeroesPadded;  // sample frames of silence added to fill a frame
    XDAS_Int32 numInSamples;     // sample frames consumed
    XDAS_Int32 numOutFrames;     // encoded frames written
    XDAS_Int32 reserved;
};
static_assert(sizeof(AUDENC1_OutArgs) == 28);

struct AUDENC1_Status {
    XDAS_Int32 size;
    XDAS_Int32 extendedError;
    XDM1_SingleBufDesc data;
    XDAS_Int32 validFlag;
    XDAS_Int32 lfeFlag;
    XDAS_Int32 bitRate;
    XDAS_Int32 sampleRate;
    XDAS_Int32 channelMode;
    XDAS_Int32 encMode;
    XDM_AlgBufInfo bufInfo;
};
static_assert(sizeof(AUDENC1_Status) == 180);

enum : XDAS_Int32 {
    AUDENC1_EOK = XDM_EOK,
    AUDENC1_EFAIL = XDM_EFAIL,
    AUDENC1_ERUNTIME = XDM_ERUNTIME,
};

struct AUDENC1_Obj;
using AUDENC1_Handle = AUDENC1_Obj *;

// As the video encoder class (platform/ce/videnc1.h), with the audio records:
// create parameters 52 bytes or the algorithm's extended size, dynamic
// parameters 28, status 180, input arguments 20, output arguments 28.
AUDENC1_Handle AUDENC1_create(Engine_Handle engine, const char *name, const AUDENC1_Params *params);
XDAS_Int32 AUDENC1_control(AUDENC1_Handle handle, XDAS_Int32 id, const AUDENC1_DynamicParams *dynParams,
                           AUDENC1_Status *status);
XDAS_Int32 AUDENC1_process(AUDENC1_Handle handle, const XDM1_BufDesc *inBufs, XDM1_BufDesc *outBufs,
                           const AUDENC1_InArgs *inArgs, AUDENC1_OutArgs *outArgs);
void AUDENC1_delete(AUDENC1_Handle handle);
