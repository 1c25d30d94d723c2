// The encoder's start-up, threads and shutdown.
//
// main reads the command line, opens the FPGA device, brings up the codec
// framework and the media-interface library, loads the configuration, derives
// the video settings, creates the rendezvous points and the picture queues,
// starts the threads in their fixed order and priorities, waits until the
// video thread has created its encoder, and then runs the stream set-up and
// the liveness watchdog itself. When the watchdog loop ends it runs the final
// sequence and ends the process. Threads are never joined.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "audio/audio.h"
#include "core/cmdline.h"
#include "core/console.h"
#include "core/hal.h"
#include "core/launch.h"
#include "core/pthread_lock.h"
#include "core/shared_state.h"
#include "core/startup.h"
#include "core/system_cfg.h"
#include "output/streamer.h"
#include "platform/ce/engine.h"
#include "platform/ce/trace.h"
#include "platform/dmai/dmai.h"
#include "video/captions.h"
#include "video/capture.h"
#include "video/video.h"
#include "video/video_env.h"

namespace {

// The exit status: 0, or 1 after a start-up failure or a failed stream set-up
// (the final sequence also ends with 1 when a worker thread gave up).
int status = 0;
launch_objects objs;

[[noreturn]] void finish()
{
    launch_finish(objs, status);
}

// A start-up failure: the message on standard error, status 1, the quit flag
// set for every thread, then the final sequence.
[[noreturn]] void fail(const char *message)
{
    fputs(message, stderr);
    status = 1;
    gbl_set_quit();
    finish();
}

void check(const char *failure)
{
    if (failure != nullptr)
        fail(failure);
}

}  // namespace

int main(int argc, char **argv)
{
    // Each line leaves as it is printed, whatever standard output is connected
    // to: on a pipe or a file a full buffer would hold the log back until the
    // exit, out of order with standard error, and lose it in a crash.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // A platform's refusal of priority inheritance met by the locks of static
    // constructors is told now that the stream is set up.
    pi_mutex_output_ready();

    // main never returns, so these records live as long as the process.
    CaptureEnv captureThreadEnv{};
    VideoEnv videoEnv{};
    audioThreadEnv audioEnv{};
    StreamerEnv streamerEnv{};

    gbl_mutex_init();  // before anything can take it, and before any thread

    Args args;
    parse_command_line(argc, argv, &args);

    if (hal_init() != 0)
        fail("Error: hal_init() failed .exit.\n");

    printf("qelDbg: Encoder started.\n");

    setpriority(PRIO_PROCESS, 0, -20);  // best effort: the result is ignored

    CERuntime_init();
    Dmai_init();
    if (dsp_lock_init() != 0)
        fail("Error: dsp_lock_init() failed .exit.\n");
    system_cfg_init();

    TraceUtil_start("encode1080p");  // the DSP server loads here; the result is ignored
    objs.trace_started = true;

    Rendezvous_Attrs rzvAttrs = Rendezvous_Attrs_DEFAULT;
    int parties = args.audioFile != nullptr ? LAUNCH_PARTIES_AUDIO : LAUNCH_PARTIES;
    objs.startRendezvous = Rendezvous_create(parties, &rzvAttrs);
    objs.stopRendezvous = Rendezvous_create(parties, &rzvAttrs);
    objs.encoderReadyRendezvous = Rendezvous_create(2, &rzvAttrs);
    if (objs.startRendezvous == nullptr || objs.stopRendezvous == nullptr || objs.encoderReadyRendezvous == nullptr)
        fail("Error: Failed to create Rendezvous objects\n");

    pthread_attr_t attr;
    check(launch_thread_attrs(&attr));

    startup_video_settings video = derive_video_settings();

    init_video_env(&videoEnv);

    check(launch_thread(&attr, launch_priority_caption(), ccThrFxn, nullptr,
                        "Error: Failed to create consoleThread\n"));
    sleep(1);
    check(launch_thread(&attr, launch_priority_caption(), consoleThrFxn, nullptr,
                        "Error: Failed to create consoleThread\n"));

    if (args.videoFile == nullptr)
        finish();  // status 0; the quit flag is clear until the final sequence

    Fifo_Attrs fifoAttrs = Fifo_Attrs_DEFAULT;
    objs.videoToCaptureFifo = Fifo_create(&fifoAttrs);
    objs.captureToVideoFifo = Fifo_create(&fifoAttrs);
    if (objs.videoToCaptureFifo == nullptr || objs.captureToVideoFifo == nullptr)
        fail("Error: Failed to open display fifos\n");

    captureThreadEnv.startRendezvous = objs.startRendezvous;
    captureThreadEnv.stopRendezvous = objs.stopRendezvous;
    captureThreadEnv.captureToVideoFifo = objs.captureToVideoFifo;
    captureThreadEnv.videoToCaptureFifo = objs.videoToCaptureFifo;
    captureThreadEnv.videoStd = video_std;
    // From here on a start-up failure leaves the queues and points to the
    // process exit: the capture thread may be waiting on them.
    objs.workers_may_wait = true;
    check(launch_thread(&attr, launch_priority_capture(), videoCaptureThrFxn, &captureThreadEnv,
                        "Error: Failed to create capture thread\n"));

    videoEnv.startRendezvous = objs.startRendezvous;
    videoEnv.stopRendezvous = objs.stopRendezvous;
    videoEnv.encoderReadyRendezvous = objs.encoderReadyRendezvous;
    videoEnv.videoToCaptureFifo = objs.videoToCaptureFifo;
    videoEnv.captureToVideoFifo = objs.captureToVideoFifo;
    videoEnv.videoBitRate = args.videoBitRate > 0 ? args.videoBitRate : video.video_bit_rate;
    videoEnv.imageWidth = video.width;
    videoEnv.imageHeight = video.height;
    videoEnv.videoStd = video_std;
    videoEnv.Interlaced = args.Interlaced;
    videoEnv.PicAFF = 1;
    check(launch_thread(&attr, launch_priority_video(), videoEncodeThrFxn, &videoEnv,
                        "Error: Failed to create video thread\n"));

    if (args.audioFile != nullptr) {
        audioEnv.startRendezvous = objs.startRendezvous;
        audioEnv.stopRendezvous = objs.stopRendezvous;
        check(launch_thread(&attr, launch_priority_audio(), audioThrFxn, &audioEnv,
                            "Error: Failed to create audio thread\n"));
    }

    Rendezvous_meet(objs.encoderReadyRendezvous);

    streamerEnv.startRendezvous = objs.startRendezvous;
    streamerEnv.stopRendezvous = objs.stopRendezvous;
    if (streamer_main(&streamerEnv) == -1)
        status = 1;
    // Every party has met the stop point: the queues and points are free to go.
    objs.workers_may_wait = false;
    finish();
}
