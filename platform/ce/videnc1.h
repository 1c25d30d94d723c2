// XDM video encoder class (ti.sdo.ce.video1.IVIDENC1).
#pragma once

#include "platform/ce/engine.h"
#include "platform/ce/xdm.h"

// Creation parameters; an algorithm may extend the record (its size member
// then gives the extended size).
struct VIDENC1_Params {
    XDAS_Int32 size;
    XDAS_Int32 encodingPreset;
    XDAS_Int32 rateControlPreset;
    XDAS_Int32 maxHeight;
    XDAS_Int32 maxWidth;
    XDAS_Int32 maxFrameRate;   // frames per 1000 s
    XDAS_Int32 maxBitRate;     // bit/s
    XDAS_Int32 dataEndianness;
    XDAS_Int32 maxInterFrameInterval;
    XDAS_Int32 inputChromaFormat;
    XDAS_Int32 inputContentType;
    XDAS_Int32 reconChromaFormat;
};
static_assert(sizeof(VIDENC1_Params) == 48);

// Rate-control presets.
enum : XDAS_Int32 {
    IVIDEO_LOW_DELAY = 1,
    IVIDEO_STORAGE = 2,
    IVIDEO_NONE = 4,   // constant quantiser
};

struct VIDENC1_DynamicParams {
    XDAS_Int32 size;
    XDAS_Int32 inputHeight;
    XDAS_Int32 inputWidth;
    XDAS_Int32 refFrameRate;     // frames per 1000 s
    XDAS_Int32 targetFrameRate;  // frames per 1000 s
    XDAS_Int32 targetBitRate;    // bit/s
    XDAS_Int32 intraFrameInterval;
    XDAS_Int32 generateHeader;
    XDAS_Int32 captureWidth;
    XDAS_Int32 forceFrame;
    XDAS_Int32 interFrameInterval;
    XDAS_Int32 mbDataFlag;
};
static_assert(sizeof(VIDENC1_DynamicParams) == 48);

struct VIDENC1_InArgs {
    XDAS_Int32 size;
    XDAS_Int32 inputID;
    XDAS_Int32 topFieldFirstFlag;
};
static_assert(sizeof(VIDENC1_InArgs) == 12);

struct VIDENC1_OutArgs {
    XDAS_Int32 size;
    XDAS_Int32 extendedError;
    XDAS_Int32 bytesGenerated;
    XDAS_Int32 encodedFrameType;
    XDAS_Int32 inputFrameSkip;
    XDAS_Int32 outputID;
    XDM1_SingleBufDesc encodedBuf;
    IVIDEO1_BufDesc reconBufs;
};
static_assert(sizeof(VIDENC1_OutArgs) == 120);

struct VIDENC1_Status {
    XDAS_Int32 size;
    XDAS_Int32 extendedError;
    XDM1_SingleBufDesc data;
    XDM_AlgBufInfo bufInfo;
};
static_assert(sizeof(VIDENC1_Status) == 156);

enum : XDAS_Int32 {
    VIDENC1_EOK = XDM_EOK,
    VIDENC1_EFAIL = XDM_EFAIL,
    VIDENC1_ERUNTIME = XDM_ERUNTIME,
};

struct VIDENC1_Obj;
using VIDENC1_Handle = VIDENC1_Obj *;

// Creates the algorithm `name` of the engine with `params` (size member 48 or
// the algorithm's extended size). Null on failure; Engine_getLastError tells
// why (Engine_ENOTFOUND, Engine_ECODECCREATE, Engine_ENOSERVER, ...).
VIDENC1_Handle VIDENC1_create(Engine_Handle engine, const char *name, const VIDENC1_Params *params);

// XDM_SETPARAMS or XDM_GETBUFINFO; VIDENC1_EOK or VIDENC1_EFAIL with
// status->extendedError set. The status record's size member must be 156.
XDAS_Int32 VIDENC1_control(VIDENC1_Handle handle, XDAS_Int32 id, const VIDENC1_DynamicParams *dynParams,
                           VIDENC1_Status *status);

// Encodes one picture into outBufs; outArgs->bytesGenerated is the access
// unit's size. VIDENC1_EOK, or VIDENC1_EFAIL with outArgs->extendedError.
XDAS_Int32 VIDENC1_process(VIDENC1_Handle handle, const IVIDEO1_BufDescIn *inBufs, XDM_BufDesc *outBufs,
                           const VIDENC1_InArgs *inArgs, VIDENC1_OutArgs *outArgs);

void VIDENC1_delete(VIDENC1_Handle handle);
