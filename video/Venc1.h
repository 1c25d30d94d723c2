// H.264 encoder module: one instance of the codec framework's video encoder
// class on the DSP ("h264enc_1080p" for the video thread), configured once at
// creation, encoding one picture (or one deinterlaced field) per call into one
// output buffer under the DSP lock.
//
// Built in the media-interface library's style: an object behind a handle,
// assertions on handle arguments, 0 or a negative code from the process
// calls, and "[Venc1] " trace lines through dmai_trace_mask (debug lines with
// bit 2 of its flag byte, error lines with bit 7).
#pragma once

#include <cstdint>

#include "platform/ce/engine.h"
#include "platform/ce/videnc1.h"
#include "platform/dmai/Buffer.h"

typedef struct Venc1_Object *Venc1_Handle;

// Results of the process calls.
enum {
    Venc1_EOK = 0,
    Venc1_EFAIL = -1,         // the encoder failed
    Venc1_EUNSUPPORTED = -5,  // the input buffer's colour space is not 0, 1 or 2
};

// Creates the encoder `codecName` of the engine with `params` (the caller's
// extended create record, its size member set to the whole record) and applies
// `dynParams` (likewise). The object, or null after a message when an argument
// is null, the instance cannot be created or refuses its dynamic parameters.
Venc1_Handle Venc1_create(Engine_Handle hEngine, const char *codecName, const VIDENC1_Params *params,
                          const VIDENC1_DynamicParams *dynParams);

// Encodes the picture in the visible window of the graphics buffer hInBuf into
// hOutBuf and sets hOutBuf's bytes in use to the access unit's size (0 when the
// encoder produced none). 0; -1 when the encoder fails (hOutBuf's count
// untouched); -5 for an unsupported colour space (the DSP is not called).
int Venc1_process(Venc1_Handle hVe, Buffer_Handle hInBuf, Buffer_Handle hOutBuf);

// As Venc1_process, but the pixels come from `field` (a field buffer of the
// deinterlacer with hInBuf's layout and size); hInBuf gives only the geometry.
int Venc1_process_bob(Venc1_Handle hVe, Buffer_Handle hInBuf, Buffer_Handle hOutBuf, int8_t *field);

// Deletes the instance and the object; null is accepted. Always 0.
int Venc1_delete(Venc1_Handle hVe);

// Bytes the encoder needs: all its input buffers together, and its first
// output buffer.
int32_t Venc1_getInBufSize(Venc1_Handle hVe);
int32_t Venc1_getOutBufSize(Venc1_Handle hVe);

// The instance of the codec framework, and the reconstruction-buffer
// descriptor of the last successful encode.
VIDENC1_Handle Venc1_getVisaHandle(Venc1_Handle hVe);
IVIDEO1_BufDesc *Venc1_getReconBufs(Venc1_Handle hVe);
