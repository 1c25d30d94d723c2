/*
 * Returns fields that ia_mp12_enc_create fills in once the codec exists, so they are valid only on
 * a handle it returned.
 */
#include "audio/audio_enc_interface.h"

#include <cassert>

AUDENC1_Handle audio_enc_getVisaHandle(audio_enc_Handle hAe)
{
    assert(hAe);
    return hAe->hEncode;
}

int32_t audio_enc_getInBufSize(audio_enc_Handle hAe)
{
    assert(hAe);
    return hAe->minInBufSize;
}

int32_t audio_enc_getOutBufSize(audio_enc_Handle hAe)
{
    assert(hAe);
    return hAe->minOutBufSize;
}
