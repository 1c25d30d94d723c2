/*
 * Creates, runs and deletes one MPEG-1 Layer II encoder instance, and publishes it through a
 * one-entry operations table that the audio thread indexes. Create picks a fixed parameter set
 * from the configured bit rate, opens an engine handle, creates the codec and then asks it for its
 * minimum buffer sizes. Every failure on that path goes through the clean-up, which releases only
 * the handles that were set. Process wraps the caller's buffers in single-entry descriptors, turns
 * the input byte count into samples per channel and calls the codec under the DSP lock.
 */
#include "audio/ia_mp12_enc.h"

#include <cassert>
#include <cstdio>
#include <new>

#include "core/shared_state.h"
#include "core/system_cfg.h"
#include "platform/dmai/dmai_trace.h"

namespace {

constexpr const char *kEngineName = "encode1080p";
constexpr const char *kCodecName = "mp12_enc";
constexpr uint32_t kHighRateAbove = 1000000;  // configured rates above this get 192 kbit/s

// The two parameter sets differ only in bitRate; maxBitRate stays at 192000 for either.
constexpr mp12_enc_params make_params(XDAS_Int32 bitRate)
{
    mp12_enc_params p{};
    p.audencParams.size = sizeof(mp12_enc_params);
    p.audencParams.sampleRate = 48000;
    p.audencParams.bitRate = bitRate;
    p.audencParams.channelMode = IAUDIO_2_0;
    p.audencParams.dataEndianness = XDM_LE_16;
    p.audencParams.encMode = IAUDIO_CBR;
    p.audencParams.inputFormat = IAUDIO_INTERLEAVED;
    p.audencParams.inputBitsPerSample = 16;
    p.audencParams.maxBitRate = 192000;
    p.audencParams.dualMonoMode = 0;
    p.audencParams.crcFlag = 1;
    p.audencParams.ancFlag = 0;
    p.audencParams.lfeFlag = 0;
    p.extension[0] = 2;
    p.extension[1] = 0;
    p.extension[2] = 0;
    return p;
}

constexpr mp12_enc_params kParams192 = make_params(192000);
constexpr mp12_enc_params kParams64 = make_params(64000);

}  // namespace

const audio_enc_Fxns audioEncFxns[] = {
    {ia_mp12_enc_create, ia_mp12_enc_process, ia_mp12_enc_delete},
};

const mp12_enc_params &ia_mp12_enc_params(int32_t configuredBitRate)
{
    // Example: 1500000 selects kParams192 and 500000 selects kParams64; a negative setting such as
    // -1 becomes 4294967295 after the cast and so also selects kParams192.
    return uint32_t(configuredBitRate) > kHighRateAbove ? kParams192 : kParams64;
}

int ia_mp12_enc_cleanup(audio_enc_Handle hAe)
{
    if (hAe->hEncode != nullptr)
        AUDENC1_delete(hAe->hEncode);
    if (hAe->hEngine != nullptr)
        Engine_close(hAe->hEngine);
    delete hAe;
    return 0;
}

audio_enc_Handle ia_mp12_enc_create(void)
{
    mp12_enc_params params = ia_mp12_enc_params(i4_bit_rate);

    // Value-initialising sets both handles to null, which lets the clean-up tell which of them
    // were obtained when create fails part-way.
    audio_enc_Handle hAe = new (std::nothrow) audio_enc_Object{};
    if (hAe == nullptr) {
        trace_print(&dmai_trace_mask, TRACE_ERROR, "[ia_mp12_enc] Failed to allocate space for ia_mp12_enc Object\n");
        return nullptr;
    }

    hAe->hEngine = Engine_open(kEngineName, nullptr, nullptr);
    if (hAe->hEngine == nullptr) {
        trace_print(&dmai_trace_mask, TRACE_ERROR, "[ia_mp12_enc] Failed to open audio encode algorithm: %s\n",
                    kEngineName);
        ia_mp12_enc_cleanup(hAe);
        return nullptr;
    }

    hAe->hEncode = AUDENC1_create(hAe->hEngine, kCodecName, &params.audencParams);
    if (hAe->hEncode == nullptr) {
        fprintf(stderr, "Error: Failed to open audio encode algorithm: %s\n", kCodecName);
        ia_mp12_enc_cleanup(hAe);
        return nullptr;
    }

    AUDENC1_DynamicParams dynParams{};
    dynParams.size = sizeof(AUDENC1_DynamicParams);
    AUDENC1_Status encStatus{};
    encStatus.size = sizeof(AUDENC1_Status);
    encStatus.data.buf = nullptr;
    // Only the first entry of each size array is read, which matches the single input buffer and
    // single output buffer that process passes.
    const XDAS_Int32 status = AUDENC1_control(hAe->hEncode, XDM_GETBUFINFO, &dynParams, &encStatus);
    if (status != AUDENC1_EOK) {
        trace_print(&dmai_trace_mask, TRACE_ERROR, "[ia_mp12_enc] XDM_GETBUFINFO failed, status=%d\n", status);
        ia_mp12_enc_cleanup(hAe);
        return nullptr;
    }

    // The count comes from the chosen parameters, so with IAUDIO_2_0 it is 2.
    hAe->numChannels = params.audencParams.channelMode == IAUDIO_1_0 ? 1 : 2;
    hAe->minInBufSize = encStatus.bufInfo.minInBufSize[0];
    hAe->minOutBufSize = encStatus.bufInfo.minOutBufSize[0];
    hAe->bytesPerSample = 2;
    return hAe;
}

int ia_mp12_enc_process(audio_enc_Handle hAe, Buffer_Handle hInBuf, Buffer_Handle hOutBuf)
{
    assert(hAe);
    assert(hInBuf);
    assert(hOutBuf);
    assert(Buffer_getUserPtr(hInBuf));
    assert(Buffer_getUserPtr(hOutBuf));
    assert(Buffer_getNumBytesUsed(hInBuf));
    assert(Buffer_getSize(hOutBuf));
    assert(hAe->bytesPerSample);
    assert(hAe->numChannels);

    XDM1_BufDesc inBufDesc{};
    inBufDesc.numBufs = 1;
    inBufDesc.descs[0].buf = Buffer_getUserPtr(hInBuf);
    // The whole buffer size is passed; how much of it holds PCM is given by numInSamples instead.
    inBufDesc.descs[0].bufSize = Buffer_getSize(hInBuf);

    XDM1_BufDesc outBufDesc{};
    outBufDesc.numBufs = 1;
    outBufDesc.descs[0].buf = Buffer_getUserPtr(hOutBuf);
    outBufDesc.descs[0].bufSize = Buffer_getSize(hOutBuf);

    AUDENC1_InArgs inArgs{};
    inArgs.size = sizeof(AUDENC1_InArgs);
    // Example: 4608 bytes in use, with 2 bytes per sample and 2 channels, gives 1152 samples per
    // channel.
    inArgs.numInSamples = Buffer_getNumBytesUsed(hInBuf) / hAe->bytesPerSample / hAe->numChannels;
    inArgs.ancData.buf = nullptr;
    inArgs.ancData.bufSize = 0;
    inArgs.ancData.accessMask = 0;

    AUDENC1_OutArgs outArgs{};
    outArgs.size = sizeof(AUDENC1_OutArgs);

    // The lock covers only the codec call and is released before the result is checked, so the
    // error return never leaves it held.
    dsp_lock();
    const XDAS_Int32 ret = AUDENC1_process(hAe->hEncode, &inBufDesc, &outBufDesc, &inArgs, &outArgs);
    dsp_unlock();

    if (ret != AUDENC1_EOK) {
        trace_print(&dmai_trace_mask, TRACE_ERROR, "[ia_mp12_enc] AUDENC1_process() failed with error (%d ext: 0x%x)\n",
                    ret, unsigned(outArgs.extendedError));
        return -1;
    }
    Buffer_setNumBytesUsed(hOutBuf, outArgs.bytesGenerated);
    return 0;
}

int ia_mp12_enc_delete(audio_enc_Handle hAe)
{
    if (hAe == nullptr)
        return 0;
    return ia_mp12_enc_cleanup(hAe);
}
