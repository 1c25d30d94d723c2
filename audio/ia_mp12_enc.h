// MPEG-1 Layer II encoder module: one instance of the DSP encoder "mp12_enc"
// on its own handle of the engine "encode1080p", 48 kHz stereo 16-bit PCM in,
// one frame with CRC out per call. The bit rate is 192000 bit/s when the
// configured i4_bit_rate (as an unsigned number) is above 1000000, else 64000.
//
// Bracketed trace lines ("[ia_mp12_enc] ") are error-class lines of the
// media-interface library's trace mask.
#pragma once

#include "audio/audio_enc_interface.h"
#include "platform/ce/mp12enc.h"

// The operations of the audio encoders, by index; index 0 is this module.
extern const audio_enc_Fxns audioEncFxns[];

// The create parameters for a configured bit rate.
const mp12_enc_params &ia_mp12_enc_params(int32_t configuredBitRate);

// The encoder object, or null (everything obtained is released).
audio_enc_Handle ia_mp12_enc_create(void);

// Encodes the PCM in hInBuf (its bytes in use) into hOutBuf under the DSP
// lock and sets hOutBuf's bytes in use to the encoded length (0 is possible).
// 0, or -1 when the encoder fails (hOutBuf's count is then left alone).
int ia_mp12_enc_process(audio_enc_Handle hAe, Buffer_Handle hInBuf, Buffer_Handle hOutBuf);

// Null gives 0 at once; otherwise the clean-up's result.
int ia_mp12_enc_delete(audio_enc_Handle hAe);

// Deletes the codec instance when set, closes the engine when set, frees the
// object; 0.
int ia_mp12_enc_cleanup(audio_enc_Handle hAe);
