// Speech encoder module of the media-interface library: one instance of a
// speech encoder (interface "ti.sdo.ce.speech1.ISPHENC1") on the DSP, reached
// through the codec framework's remote-call layer, encoding 16-bit linear PCM
// frames into an output buffer.
//
// The engine "encode1080p" holds no speech encoder, so on this board
// Senc1_create fails (after an error trace line); only the unstarted speech
// thread would use the module.
#pragma once

#include "platform/ce/engine.h"
#include "platform/dmai/Buffer.h"

typedef struct Senc1_Object *Senc1_Handle;

// Companding laws of the G.711-type encoders.
enum {
    Senc1_COMPAND_ALAW = 1,
    Senc1_COMPAND_ULAW = 2,
};

// Create parameters: the record goes to the DSP as it is, size member first.
struct Senc1_Params {
    int32_t size;           // sizeof(Senc1_Params)
    int32_t frameSize;      // samples per frame, > 0
    int32_t compandingLaw;  // Senc1_COMPAND_*
};

// Run-time parameters.
struct Senc1_DynParams {
    int32_t size;       // sizeof(Senc1_DynParams)
    int32_t frameSize;  // samples per frame; equal to the create parameters'
};

// 20 ms frames at 8000 Hz (160 samples), mu-law.
extern const Senc1_Params Senc1_Params_DEFAULT;
extern const Senc1_DynParams Senc1_DynParams_DEFAULT;

// Creates the encoder `codecName` of the engine: the object, or null when an
// argument is null or refused, or the engine has no such speech encoder.
Senc1_Handle Senc1_create(Engine_Handle hEngine, const char *codecName, const Senc1_Params *params,
                          const Senc1_DynParams *dynParams);

// Encodes the PCM in hInBuf (its bytes in use) into hOutBuf and sets hOutBuf's
// bytes in use to the encoded length. Dmai_EOK; Dmai_EINVAL for buffers the DSP
// cannot reach (not contiguous); Dmai_EFAIL when the encoder fails.
int Senc1_process(Senc1_Handle hSe, Buffer_Handle hInBuf, Buffer_Handle hOutBuf);

// Deletes the instance and the object; null is accepted. Dmai_EOK.
int Senc1_delete(Senc1_Handle hSe);

// Bytes of one input frame (16-bit samples) and of one encoded frame (one byte
// per sample).
int32_t Senc1_getInBufSize(Senc1_Handle hSe);
int32_t Senc1_getOutBufSize(Senc1_Handle hSe);
