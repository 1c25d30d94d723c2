/*
 * Runs the video thread. VideoThread::start opens the codec engine, creates the H.264 encoder and
 * the deinterlacer, publishes the output buffer size and gives the capture thread one input
 * buffer. run then loops: it takes each captured picture from captureToVideoFifo, stamps and
 * encodes it in encode, and puts it back on videoToCaptureFifo. cleanup follows whatever start or
 * run returned. picture_cnt and timing are file-level and carried across every picture, while
 * frameCnt belongs to the thread object.
 */
#include "video/video.h"

#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/shared_state.h"
#include "core/startup.h"
#include "output/status_xml.h"
#include "output/video_writer.h"
#include "platform/ce/engine.h"
#include "platform/dmai/BufTab.h"
#include "platform/dmai/BufferGfx.h"
#include "platform/dmai/Fifo.h"
#include "platform/dmai/Rendezvous.h"
#include "video/Venc1.h"
#include "video/bobCE.h"
#include "video/captions.h"
#include "video/capture.h"
#include "video/h264_settings.h"
#include "video/video_env.h"
#include "video/video_pcr.h"

uint64_t video_pts(uint64_t clock, int videoStd, video_access_unit au)
{
    bool pal = videoStd == VideoStd_D1_PAL;
    // clock / 300 turns the 27 MHz picture clock into 90 kHz PTS units. For example, an NTSC clock
    // of 2700000 gives base 9000 and a frame PTS of 9000 + 3003 = 12003. Field 1 takes the frame
    // offset.
    uint64_t base = clock / 300;
    if (au == VIDEO_AU_FIELD0)
        return base + (pal ? VIDEO_PTS_FIELD0_PAL : VIDEO_PTS_FIELD0_NTSC);
    return base + (pal ? VIDEO_PTS_FRAME_PAL : VIDEO_PTS_FRAME_NTSC);
}

int32_t video_align_width(int32_t width)
{
    // Adding 32 and masking lands on the next multiple only because the low bits are non-zero.
    // Example: 720 & 31 = 16, so (720 + 32) & ~31 = 736, while 704 stays 704.
    return (width & 31) ? ((width + 32) & ~31) : width;
}

int32_t video_align_height(int32_t height)
{
    // Example: 1080 & 15 = 8, so (1080 + 16) & ~15 = 1088. Heights 480 and 576 are multiples of 16
    // and pass unchanged.
    return (height & 15) ? ((height + 16) & ~15) : height;
}

namespace {
constexpr int64_t kPrintPeriod = 100;  // pictures between the timing and DSP-load prints
}  // namespace

void video_count_frame(int64_t &frameCnt)
{
    frameCnt++;
    if (global_debug == 1) {
        // Frames 10, 20, … 290 print through the first test. Frame 300 and then 360, 420, … print
        // through the second, and frame 310 prints nothing.
        if ((frameCnt <= 299 && frameCnt % 10 == 0) || frameCnt % 60 == 0)
            printf("frameCnt=%lld\n", (long long)frameCnt);
        if (frameCnt == 60)
            printf("Following frameCnt message will be printed every 60 frames\n");
    }
}

void video_timing_add(video_timing &tm, const video_picture_times &pt, int64_t t1, int64_t picture_cnt)
{
    auto add = [](uint64_t t, uint64_t &sum, uint64_t &max) {
        sum += t;
        if (t > max)
            max = t;
    };
    if (pt.noted) {
        // Each difference is cut to its low 32 bits before it is summed, so one interval adds at
        // most 2^32 − 1 microseconds.
        add(uint32_t(t1 - pt.t0), tm.enc_sum, tm.enc_max);
        add(uint32_t(pt.tb1 - pt.tb0), tm.bob_sum, tm.bob_max);
        tm.pictures++;
    }
    // picture_cnt counts every picture, timed or not, so the print falls on its multiples of 100.
    // The averages, though, divide only by the pictures counted since the last print.
    if (picture_cnt % kPrintPeriod == 0 && tm.pictures > 0) {
        uint64_t n = uint64_t(tm.pictures);
        printf("AVG_ENC_TIME: %lld(us), AVG_BOB_TIME:%lld(us), MAX_ENC_TIME:%lld , MAX_BOB_TIM:%lld\n",
               (long long)(tm.enc_sum / n), (long long)(tm.bob_sum / n), (long long)tm.enc_max,
               (long long)tm.bob_max);
        // Resetting the whole record clears sums, maxima and count together, so each print covers
        // only the pictures since the previous one.
        tm = video_timing{};
    }
}

namespace {

const char *const kEngineName = "encode1080p";
const char *const kCodecName = "h264enc_1080p";
constexpr int kCaptionTriples = 20;

// The module's microsecond wall clock.
int64_t video_profile_time()
{
    struct timeval tv = {0, 0};
    // When gettimeofday fails, tv stays zeroed and the function returns 0.
    if (gettimeofday(&tv, nullptr) == -1)
        printf("ERROR: ARM PROFILE: gettimeofday() has returned -1. \n");
    return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Pictures taken from the capture queue, for the life of the process.
int64_t picture_cnt = 0;
// Debug level 3004: the times of the pictures timed since the last print.
video_timing timing;

// Everything the video thread owns, released on its way out.
struct VideoThread {
    VideoEnv *env;
    Engine_Handle hEngine = nullptr;
    Venc1_Handle hVe = nullptr;
    BufTab_Handle hBufTabIn = nullptr;
    BufTab_Handle hBufTabOut = nullptr;
    Buffer_Handle hOutBuf = nullptr;
    h264_ext_params params{};
    h264_ext_dyn_params dynParams{};
    int64_t frameCnt = 0;

    // Used for setup and queue errors: it always prints, always sets quit, and returns −1 as the
    // thread status.
    intptr_t fail(const char *message)
    {
        fputs(message, stderr);
        gbl_set_quit();
        return -1;
    }

    // A DSP call failed: the thread gives up, and says so unless a stop was
    // already under way (a quit, or a failure another thread has reported).
    intptr_t dsp_call_failed(const char *message)
    {
        if (gbl_set_quit_first())
            fputs(message, stderr);
        return -1;
    }

    intptr_t start();
    intptr_t run();
    intptr_t encode(Buffer_Handle hPic, video_picture_times &times);
    void stamp_failed [[noreturn]] (int ret);
    void cleanup();
};

intptr_t VideoThread::start()
{
    // The records must be filled before Venc1_create, which reads them.
    fill_h264_params(env, gbl_bob_enable, &params, &dynParams);
    life_cnt_init();
    status_set_root_name("KorvelQXM");
    cc_sei_init(kCaptionTriples);

    if (bobCE_Initialize() != 0)
        return fail("Error: bobCE_Initialize() wrong, exit! \n");
    if (global_debug == 2)
        printf("bobCE_Initialize() OK! \n");

    hEngine = Engine_open(kEngineName, nullptr, nullptr);
    if (hEngine == nullptr) {
        fprintf(stderr, "Error: Engine_open failed: %s\n", kEngineName);
        gbl_set_quit();
        return -1;
    }

    hVe = Venc1_create(hEngine, kCodecName, &params.videncParams, &dynParams.videncDynamicParams);
    if (hVe == nullptr)
        return fail("Error: Failed to create h264 video encoder\n");
    if (global_debug == 2)
        printf("Venc1_create succeeded for codec %s\n", kCodecName);

    // outputBufSize is written before the encoderReadyRendezvous meeting, so a thread released
    // from that meeting finds it set.
    env->outputBufSize = Venc1_getOutBufSize(hVe);
    Rendezvous_meet(env->encoderReadyRendezvous);

    BufferGfx_Attrs gfxAttrs = BufferGfx_Attrs_DEFAULT;
    gfxAttrs.colorSpace = ColorSpace_YUV422PSEMI;
    gfxAttrs.dim.x = 0;
    gfxAttrs.dim.y = 0;
    // The input buffer is laid out for the aligned size (for example 736 x 480 for a 720 x 480
    // picture), while its byte size comes from the encoder.
    gfxAttrs.dim.width = video_align_width(env->imageWidth);
    gfxAttrs.dim.height = video_align_height(env->imageHeight);
    gfxAttrs.dim.lineLength = BufferGfx_calcLineLength(gfxAttrs.dim.width, ColorSpace_YUV422PSEMI);
    hBufTabIn = BufTab_create(1, Venc1_getInBufSize(hVe), BufferGfx_getBufferAttrs(&gfxAttrs));
    if (hBufTabIn == nullptr)
        return fail("Error: Failed to allocate contiguous buffers\n");

    // This single input buffer goes to the capture thread here. It comes back filled through
    // captureToVideoFifo, and run returns it after each picture.
    if (Fifo_put(env->videoToCaptureFifo, BufTab_getBuf(hBufTabIn, 0)) < 0)
        return fail("Error: Failed to send buffer to display thread\n");

    Buffer_Attrs bAttrs = Buffer_Attrs_DEFAULT;
    hBufTabOut = BufTab_create(1, env->outputBufSize, &bAttrs);
    if (hBufTabOut == nullptr)
        return fail("Error: Failed to allocate contiguous buffers\n");
    // One output buffer receives every encoded access unit in turn.
    hOutBuf = BufTab_getBuf(hBufTabOut, 0);

    // startRendezvous is met only after every setup step succeeded. On an earlier return, cleanup
    // forces it instead.
    Rendezvous_meet(env->startRendezvous);
    return 0;
}

void VideoThread::stamp_failed(int ret)
{
    fprintf(stderr, "Error: Failed to call calc_video_pcr(),ret = %i, i=%i\n", ret, 0);
    // This ends the whole process, not just the thread. It is reached only when calc_video_pcr
    // returns VIDEO_PCR_GIVE_UP, its only nonzero result.
    dsp_lock_for_exit(GBL_QUIT_FAILURE);
    exit(-1);
}

// One captured picture: its stamp, then one access unit (frame mode) or two
// (field split), each handed to the video writer.
intptr_t VideoThread::encode(Buffer_Handle hPic, video_picture_times &times)
{
    uint64_t clock = 0;
    int ret;
    // Frame mode: one stamp read, one encode and one access unit with the frame PTS.
    if (!gbl_bob_enable) {
        BufferGfx_resetDimensions(hPic);
        ret = calc_video_pcr(hPic, env->videoStd, &clock);
        if (ret != 0)
            stamp_failed(ret);
        if (Venc1_process(hVe, hPic, hOutBuf) < 0)
            return dsp_call_failed("Error: Failed to encode video buffer\n");
        video_write(hOutBuf, video_pts(clock, env->videoStd, VIDEO_AU_FRAME));
        return 0;
    }

    // bobCE_Process fills both global field buffers from hPic at i == 0. Each iteration then
    // encodes one field, using the stamp read at i == 0.
    Buffer_Handle fields[2] = {gbl_field_buf0, gbl_field_buf1};
    char message[80];
    for (int i = 0; i < 2; i++) {
        if (i == 0) {
            BufferGfx_resetDimensions(hPic);
            ret = calc_video_pcr(hPic, env->videoStd, &clock);
            if (ret != 0)
                stamp_failed(ret);
            // The deinterlace time is measured only for a timed picture. In frame mode tb0 and tb1
            // stay 0.
            if (times.noted)
                times.tb0 = video_profile_time();
            ret = bobCE_Process(Buffer_getUserPtr(hPic), Buffer_getUserPtr(fields[0]), Buffer_getUserPtr(fields[1]));
            if (ret < 0) {
                snprintf(message, sizeof message, "Error: Failed to call bobCE_Process(),ret = %i, i=%i\n", ret, 0);
                return dsp_call_failed(message);
            }
            if (times.noted)
                times.tb1 = video_profile_time();
        }
        // Field 1 reuses hOutBuf, so field 0's access unit is handed to video_write before the
        // second encode overwrites it.
        ret = Venc1_process_bob(hVe, hPic, hOutBuf, Buffer_getUserPtr(fields[i]));
        if (ret < 0) {
            snprintf(message, sizeof message, "Error: Failed to call Venc1_process_bob(),ret = %i, i=%i\n", ret, i);
            return dsp_call_failed(message);
        }
        video_write(hOutBuf, video_pts(clock, env->videoStd, i == 0 ? VIDEO_AU_FIELD0 : VIDEO_AU_FIELD1));
    }
    return 0;
}

intptr_t VideoThread::run()
{
    // Quit is checked once per picture, so a quit set elsewhere takes effect after the current
    // picture.
    while (!gbl_get_quit()) {
        // Whether this picture is timed is settled here, once: a level switched
        // on later finds no start time to measure from.
        video_picture_times times;
        times.noted = global_debug == 3004;
        if (times.noted)
            times.t0 = video_profile_time();

        void *pic = nullptr;
        int r = Fifo_get(env->captureToVideoFifo, &pic);
        // The liveness counter moves on every return from the wait, including errors and a flush,
        // before the result is examined.
        life_cnt_inc();
        if (r < 0)
            return fail("Error: Failed to get buffer from video thread\n");
        // A flushed queue ends the thread with status 0 and sets quit.
        if (r == Dmai_EFLUSH) {
            gbl_set_quit();
            return 0;
        }
        picture_cnt++;

        Buffer_Handle hPic = static_cast<Buffer_Handle>(pic);
        // encode has already printed and set quit through dsp_call_failed, so the loop only
        // returns −1.
        if (encode(hPic, times) < 0)
            return -1;

        if (global_debug == 3004)
            video_timing_add(timing, times, video_profile_time(), picture_cnt);
        if (global_debug == 8001 && picture_cnt % kPrintPeriod == 0) {
            int load = Engine_getCpuLoad(hEngine);
            if (load >= 0)
                printf("DSP CPU Load is = %d%%\n", load);
            else
                printf("Failed to get DSP CPU load");
        }

        // Returning the buffer lets the capture thread fill it with the next picture.
        if (Fifo_put(env->videoToCaptureFifo, hPic) < 0)
            return fail("Error: Failed to send buffer to display thread\n");

        video_count_frame(frameCnt);
    }
    return 0;
}

void VideoThread::cleanup()
{
    // cleanup runs on every path, including a start that stopped part-way, so later handles may
    // still be null here.
    bobCE_Delete();
    // Forcing both meetings releases threads still waiting where start never arrived. Flushing
    // videoToCaptureFifo ends a wait on that queue.
    Rendezvous_force(env->startRendezvous);
    Rendezvous_force(env->encoderReadyRendezvous);
    Fifo_flush(env->videoToCaptureFifo);
    Rendezvous_meet(env->stopRendezvous);
    // The buffers, encoder and engine are released only after the stop meeting.
    BufTab_delete(hBufTabIn);
    BufTab_delete(hBufTabOut);
    Venc1_delete(hVe);
    Engine_close(hEngine);
}

}  // namespace

void *videoEncodeThrFxn(void *arg)
{
    VideoThread t;
    t.env = static_cast<VideoEnv *>(arg);
    // run is entered only after a successful start. The status is returned as a pointer-sized
    // integer, 0 or −1.
    intptr_t status = t.start();
    if (status == 0)
        status = t.run();
    t.cleanup();
    return reinterpret_cast<void *>(status);
}
