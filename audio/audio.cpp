#include "audio/audio.h"

#include <pthread.h>
#include <sched.h>
#include <sys/time.h>

#include <cassert>
#include <cstdio>
#include <cstring>

#include "audio/audio_enc_interface.h"
#include "audio/audio_frm_hdr.h"
#include "audio/ia_mp12_enc.h"
#include "audio/spi_audio.h"
#include "core/shared_state.h"
#include "output/mux_locks.h"
#include "output/video_writer.h"

frm_buf audio_out_frm_buf;

namespace {

constexpr const char *kMpaDumpPath = "/tmp/cap_audio.mpa";
constexpr int kMpaDumpCap = 4194304;
constexpr int kEncoderIndex = 0;  // the Layer II encoder of audioEncFxns

// Staging areas and counters: the audio thread's alone.
uint8_t record_area[AUDIO_FRM_HDR_SIZE + SPI_FRM_SLOT_SIZE];
uint8_t out_area[AUDIO_OUT_SLOT_SIZE];
audio_release_state g_release;
uint32_t total_encoded = 0;
uint32_t frames_seen_at_level_1 = 0;

// The module's microsecond wall clock.
int64_t video_profile_time()
{
    struct timeval tv = {0, 0};
    if (gettimeofday(&tv, nullptr) == -1)
        printf("ERROR: ARM PROFILE: gettimeofday() has returned -1. \n");
    return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// What the thread obtained at its start, released on its way out.
struct AudioResources {
    audio_enc_Handle hAe = nullptr;
    Buffer_Handle hOutBuf = nullptr;
    Buffer_Handle hInBuf = nullptr;
    bool ringCreated = false;
    bool readerStarted = false;
};

// Starts the reader thread at the FIFO policy's maximum priority; null on
// success, else the message.
const char *start_reader(spiThreadEnv *spiEnv)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return "Error: Failed to initialize thread attrs\n";
    const char *failure = nullptr;
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    pthread_t thread;
    if (pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED) != 0)
        failure = "Error: Failed to set schedule inheritance attribute\n";
    else if (pthread_attr_setschedpolicy(&attr, SCHED_FIFO) != 0)
        failure = "Error: Failed to set FIFO scheduling policy\n";
    else if (pthread_attr_setschedparam(&attr, &param) != 0)
        failure = "Error: Failed to set scheduler parameters\n";
    else if (pthread_create(&thread, &attr, spiThrFxn, spiEnv) != 0)
        failure = "Error: Failed to create spiThrFxn\n";
    else
        pthread_detach(thread);  // never joined
    pthread_attr_destroy(&attr);
    return failure;
}

void *meet_stop(void *stop)
{
    Rendezvous_meet(static_cast<Rendezvous_Handle>(stop));
    return nullptr;
}

// The reader never started, so its party of the stop point would never
// arrive: a small thread meets the point in its place. Only if even that
// thread cannot be made is the point forced.
void stand_in_for_reader(Rendezvous_Handle stop)
{
    pthread_t thread;
    if (pthread_create(&thread, nullptr, meet_stop, stop) == 0)
        pthread_detach(thread);
    else
        Rendezvous_force(stop);
}

// Steps up to the reader's start; false after a failure (message printed).
bool start_audio(AudioResources &res, spiThreadEnv &spiEnv)
{
    std::memset(out_area, 0, sizeof out_area);
    std::memset(g_release.held, 0, sizeof g_release.held);
    if (frm_buf_init(&audio_out_frm_buf, AUDIO_OUT_SLOT_SIZE, AUDIO_OUT_SLOT_CNT, 0) != 0) {
        fprintf(stderr, "Error: frm_buf_init() failed .exit.\n");
        return false;
    }
    res.ringCreated = true;

    if (global_debug == 2) {
        puts("hal_init() successful.");
        puts("audioThrFxn................");
    }

    // The encoder module reports its own failures.
    res.hAe = audioEncFxns[kEncoderIndex].create();
    if (res.hAe == nullptr)
        return false;

    Buffer_Attrs bAttrs = Buffer_Attrs_DEFAULT;
    res.hOutBuf = Buffer_create(audio_enc_getOutBufSize(res.hAe), &bAttrs);
    res.hInBuf = Buffer_create(audio_enc_getInBufSize(res.hAe), &bAttrs);
    if (res.hOutBuf == nullptr || res.hInBuf == nullptr) {
        fprintf(stderr, "Error: Failed to allocate audio buffers\n");
        return false;
    }

    spiEnv.rawFrmSize = Buffer_getSize(res.hInBuf);
    if (const char *failure = start_reader(&spiEnv)) {
        fputs(failure, stderr);
        return false;
    }
    res.readerStarted = true;
    return true;
}

// The loop, one PCM record per pass; 0 after a quit, -1 after a failure.
int encode_loop(AudioResources &res)
{
    uint64_t records = 0;
    while (!gbl_get_quit()) {
        const int len = frm_buf_read_data(&spi_frm_buf, record_area, sizeof record_area, 1);
        // An entry of 20 bytes or less carries no PCM: encoding it would hand
        // the encoder an empty buffer, so it is a failed read like -1.
        if (len <= AUDIO_FRM_HDR_SIZE) {
            // The reader ends its ring on its way out, after the quit flag.
            if (len == -1 && gbl_get_quit())
                return 0;
            fprintf(stderr, "Error: Failed to read audio data\n");
            gbl_set_quit();
            return -1;
        }

        const uint64_t pts = audio_frm_hdr_get(record_area).pts;
        const int pcmLen = len - AUDIO_FRM_HDR_SIZE;
        assert(pcmLen <= Buffer_getSize(res.hInBuf));
        std::memcpy(Buffer_getUserPtr(res.hInBuf), record_area + AUDIO_FRM_HDR_SIZE, size_t(pcmLen));
        Buffer_setNumBytesUsed(res.hInBuf, pcmLen);

        ++records;
        int64_t before = 0;
        if (global_debug == 1005)
            before = video_profile_time();
        if (audioEncFxns[kEncoderIndex].process(res.hAe, res.hInBuf, res.hOutBuf) < 0) {
            // Said unless a stop was already under way (a quit, or a failure
            // another thread has reported).
            if (gbl_set_quit_first())
                fprintf(stderr, "Error: Failed to encode audio buffer\n");
            return -1;
        }
        if (global_debug == 1005) {
            const int64_t after = video_profile_time();
            if (records % 100 == 0)
                printf("AUD ERR: LHOSTIME:%lld, CURHOSTTIME:%lld, ENCTIMEDIFF:%lld\n", (long long)before,
                       (long long)after, (long long)(after - before));
        }

        const long in_consumed = Buffer_getNumBytesUsed(res.hInBuf);
        if (in_consumed == 0) {
            puts("Warning, zero bytes input audio consumed");
            continue;
        }
        const long out_generateed = Buffer_getNumBytesUsed(res.hOutBuf);
        if (out_generateed <= 0) {
            puts("Warning, zero bytes output audio data generated");
            continue;
        }
        const uint8_t *frame = reinterpret_cast<const uint8_t *>(Buffer_getUserPtr(res.hOutBuf));

        total_encoded += uint32_t(out_generateed);
        if (global_debug == 1 && frames_seen_at_level_1++ % 50 == 0)
            printf("total_encoded audio data=%u,in_consumed=%ld,out_generateed=%ld\n", total_encoded, in_consumed,
                   out_generateed);
        if (global_debug == 1002)
            dump_debug_data(kMpaDumpPath, frame, int(out_generateed), kMpaDumpCap);

        assert((out_generateed + (20)) <= (0x1000));
        audio_frm_hdr_put(out_area, audio_frm_hdr{pts});
        std::memcpy(out_area + AUDIO_FRM_HDR_SIZE, frame, size_t(out_generateed));
        frm_buf_write(&audio_out_frm_buf, out_area, int(out_generateed) + AUDIO_FRM_HDR_SIZE);

        audio_release(&audio_out_frm_buf, g_release, get_video_pcr, mux_write_audio);
    }
    return 0;
}

}  // namespace

void audio_release(frm_buf *ring, audio_release_state &st, uint64_t (*video_clock)(),
                   void (*write)(uint8_t index, const uint8_t *data, int len, uint64_t pts))
{
    for (;;) {
        if (st.held_frm_len == -1)
            st.held_frm_len = frm_buf_read_data(ring, st.held, sizeof st.held, 0);
        if (st.held_frm_len <= AUDIO_FRM_HDR_SIZE) {
            st.held_frm_len = -1;  // the ring was empty, or the entry held no frame
            return;
        }
        const uint64_t pts = audio_frm_hdr_get(st.held).pts;
        const uint64_t video_pts = video_clock() / 300;
        if (global_debug == 1003)
            printf("video_pts = %llu, audio_pts = %llu(+%llu)\n", (unsigned long long)video_pts,
                   (unsigned long long)pts, (unsigned long long)AUDIO_RELEASE_DELAY);
        if (audio_frame_due(video_pts, pts)) {
            write(0, st.held + AUDIO_FRM_HDR_SIZE, st.held_frm_len - AUDIO_FRM_HDR_SIZE, pts);
            st.held_frm_len = -1;
            st.held_wait_cnt = 0;
            continue;  // the next oldest may be due as well
        }
        if (++st.held_wait_cnt > AUDIO_HELD_WAIT_MAX) {
            st.held_frm_len = -1;  // waited too long: lost
            st.held_wait_cnt = 0;
        }
        return;
    }
}

void *audioThrFxn(void *arg)
{
    audioThreadEnv *env = static_cast<audioThreadEnv *>(arg);
    AudioResources res;
    // Lives until after the stop point, which the reader meets before it ends.
    spiThreadEnv spiEnv{env->startRendezvous, env->stopRendezvous, 0};
    intptr_t status = 0;

    if (!start_audio(res, spiEnv)) {
        status = -1;
        gbl_set_quit();
    } else {
        Rendezvous_meet(env->startRendezvous);
        status = encode_loop(res);
    }

    Rendezvous_force(env->startRendezvous);
    if (!res.readerStarted)
        stand_in_for_reader(env->stopRendezvous);
    Rendezvous_meet(env->stopRendezvous);

    if (res.hAe != nullptr)
        audioEncFxns[kEncoderIndex].del(res.hAe);
    Buffer_delete(res.hInBuf);
    Buffer_delete(res.hOutBuf);
    if (res.ringCreated)
        frm_buf_free(&audio_out_frm_buf);
    return reinterpret_cast<void *>(status);
}
