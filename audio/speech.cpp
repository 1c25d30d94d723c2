/*
 * Runs a speech-encoding thread. Set-up opens the output file, the engine, the encoder, two
 * buffers and the sound device in that order; the loop then reads, encodes and appends to the file
 * until the quit flag or a failure. Each resource is stored in one struct as soon as it exists, so
 * the teardown in the entry releases exactly what set-up obtained, whichever step failed. The
 * thread meets the start point only after a full set-up, and it always meets the stop point before
 * it releases anything.
 */
#include "audio/speech.h"

#include <cstdint>
#include <cstdio>

#include "core/shared_state.h"
#include "platform/board/dev.h"
#include "platform/ce/engine.h"
#include "platform/dmai/Buffer.h"

namespace {

constexpr int32_t kSpeechSampleRate = 8000;

struct SpeechResources {
    FILE *outFile = nullptr;
    Engine_Handle hEngine = nullptr;
    Senc1_Handle hSe = nullptr;
    Buffer_Handle hOutBuf = nullptr;
    Buffer_Handle hInBuf = nullptr;
    Sound_Handle hSound = nullptr;
};

// Set-up up to the start point; false after a failure (message printed).
bool start_speech(const speechThreadEnv *env, SpeechResources &res)
{
    res.outFile = dev::fopen(env->speechFile, "w");
    if (res.outFile == nullptr) {
        fprintf(stderr, "Error: Failed to open %s for writing\n", env->speechFile);
        return false;
    }

    puts("speechThrFxn................");
    res.hEngine = Engine_open(env->engineName, nullptr, nullptr);
    if (res.hEngine == nullptr) {
        puts("speechThrFxn Failed...........................");
        fprintf(stderr, "Error: Failed to open codec engine %s\n", env->engineName);
        return false;
    }

    const Senc1_Params *params = env->params != nullptr ? env->params : &Senc1_Params_DEFAULT;
    const Senc1_DynParams *dynParams = env->dynParams != nullptr ? env->dynParams : &Senc1_DynParams_DEFAULT;
    res.hSe = Senc1_create(res.hEngine, env->speechEncoder, params, dynParams);
    if (res.hSe == nullptr) {
        fprintf(stderr, "Error: Failed to create speech decoder: %s\n", env->speechEncoder);
        return false;
    }

    res.hOutBuf = Buffer_create(Senc1_getOutBufSize(res.hSe), &Buffer_Attrs_DEFAULT);
    if (res.hOutBuf == nullptr) {
        fprintf(stderr, "Error: Failed to allocate output buffer\n");
        return false;
    }
    res.hInBuf = Buffer_create(2 * Senc1_getInBufSize(res.hSe), &Buffer_Attrs_DEFAULT);
    if (res.hInBuf == nullptr) {
        fprintf(stderr, "Error: Failed to allocate input buffer\n");
        return false;
    }

    Sound_Attrs sAttrs = Sound_Attrs_DEFAULT;
    sAttrs.sampleRate = kSpeechSampleRate;
    sAttrs.soundInput = env->soundInput;
    res.hSound = Sound_create(&sAttrs);
    if (res.hSound == nullptr) {
        fprintf(stderr, "Error: Failed to create speech device\n");
        return false;
    }
    return true;
}

// The loop; 0 after the quit flag, -1 after a failure (message printed).
int speech_loop(const speechThreadEnv *env, SpeechResources &res)
{
    // The quit flag is checked once per pass, so a stop takes effect only after the current read,
    // encode and write have finished.
    while (!gbl_get_quit()) {
        // Waits here while the pause object is on, before the next read.
        Pause_test(env->hPause);
        if (Sound_read(res.hSound, res.hInBuf) < 0) {
            fprintf(stderr, "Error: Failed to read speech buffer\n");
            return -1;
        }
        if (Senc1_process(res.hSe, res.hInBuf, res.hOutBuf) < 0) {
            fprintf(stderr, "Error: Failed to encode speech buffer\n");
            return -1;
        }
        const int32_t used = Buffer_getNumBytesUsed(res.hOutBuf);
        if (used > 0) {
            if (fwrite(Buffer_getUserPtr(res.hOutBuf), 1, size_t(used), res.outFile) != size_t(used)) {
                fprintf(stderr, "Error: Error writing the encoded data to speech file.\n");
                return -1;
            }
        } else {
            // An empty encoder output only draws a warning; the loop goes on with the next read.
            puts("Warning, zero bytes speech encoded");
        }
    }
    return 0;
}

}  // namespace

void *speechThrFxn(void *arg)
{
    const speechThreadEnv *env = static_cast<const speechThreadEnv *>(arg);
    SpeechResources res;
    intptr_t status = 0;

    if (!start_speech(env, res)) {
        status = -1;
    } else {
        Rendezvous_meet(env->startRendezvous);
        status = speech_loop(env, res);
    }
    // A failure sets the quit flag here, while a normal stop arrives with the flag already set,
    // since that is what ended the loop.
    if (status != 0)
        gbl_set_quit();

    // Forcing the start point releases the parties still waiting there when this thread failed
    // before meeting it.
    Rendezvous_force(env->startRendezvous);
    // Turning the pause off lets any thread blocked in Pause_test go on, so it can reach the stop
    // point.
    Pause_off(env->hPause);
    Rendezvous_meet(env->stopRendezvous);

    // The encoder is deleted before the engine it was created on is closed.
    if (res.hSe != nullptr)
        Senc1_delete(res.hSe);
    if (res.hSound != nullptr)
        Sound_delete(res.hSound);
    if (res.hInBuf != nullptr)
        Buffer_delete(res.hInBuf);
    if (res.hOutBuf != nullptr)
        Buffer_delete(res.hOutBuf);
    if (res.hEngine != nullptr)
        Engine_close(res.hEngine);
    if (res.outFile != nullptr)
        fclose(res.outFile);
    return reinterpret_cast<void *>(status);
}
