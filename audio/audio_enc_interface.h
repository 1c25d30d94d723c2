// The audio encoder object of the audio thread and its getters.
//
// The object holds one engine handle and one codec instance of the DSP audio
// encoder with the buffer sizes that the instance asked for. An encoder module
// (ia_mp12_enc.h) creates, uses and deletes it through a table of three
// operations; the audio thread sizes its media buffers with the getters.
#pragma once

#include <cstdint>

#include "platform/ce/audenc1.h"
#include "platform/ce/engine.h"
#include "platform/dmai/Buffer.h"

struct audio_enc_Object {
    Engine_Handle hEngine;   // engine "encode1080p", set as soon as it is open
    AUDENC1_Handle hEncode;  // the codec instance, set as soon as it exists
    int32_t minInBufSize;    // bytes, reported by the encoder
    int32_t minOutBufSize;   // bytes, reported by the encoder
    int32_t bytesPerSample;  // of one channel: 2
    int32_t numChannels;     // 1 for mono, else 2
};
typedef audio_enc_Object *audio_enc_Handle;

// Operations of one audio encoder: create (null on failure), process (0, or
// negative; sets the output buffer's bytes in use to the encoded length) and
// delete (0).
struct audio_enc_Fxns {
    audio_enc_Handle (*create)(void);
    int (*process)(audio_enc_Handle hAe, Buffer_Handle hInBuf, Buffer_Handle hOutBuf);
    int (*del)(audio_enc_Handle hAe);
};

// Each asserts hAe.
AUDENC1_Handle audio_enc_getVisaHandle(audio_enc_Handle hAe);
int32_t audio_enc_getInBufSize(audio_enc_Handle hAe);
int32_t audio_enc_getOutBufSize(audio_enc_Handle hAe);
