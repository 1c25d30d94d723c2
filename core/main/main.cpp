// The encoder's start-up: command line, FPGA device, shared services,
// configuration, and the settings derived from them.
//
// The codec framework and media-interface initialisations, the trace
// facility, the rendezvous points, the threads and the final sequence join
// this spine at the places marked below.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "core/cmdline.h"
#include "core/hal.h"
#include "core/shared_state.h"
#include "core/startup.h"
#include "core/system_cfg.h"

namespace {

// The exit status: 0, or 1 after a start-up failure.
int status = 0;

// Ends the process with the status. The final sequence (forcing encoder-ready
// and the start point, the one-second pause, "quit debug 4", deleting the
// queues and points, stopping the trace facility) joins here with them.
[[noreturn]] void finish()
{
    exit(status);
}

// A start-up failure: the message on standard error, status 1, the quit flag
// set for every thread, then the end of the process.
[[noreturn]] void fail(const char *message)
{
    fputs(message, stderr);
    status = 1;
    gbl_set_quit();
    finish();
}

}  // namespace

int main(int argc, char **argv)
{
    Args args;
    parse_command_line(argc, argv, &args);

    if (hal_init() != 0)
        fail("Error: hal_init() failed .exit.\n");

    printf("qelDbg: Encoder started.\n");

    setpriority(PRIO_PROCESS, 0, -20);  // best effort: the result is ignored

    // Codec framework run time, then the media-interface library: here.
    dsp_lock_init();
    system_cfg_init();

    // DSP trace facility, rendezvous points and thread attributes: here.

    startup_video_settings video = derive_video_settings();

    // The video thread's encoder defaults, the threads, encoder-ready and the
    // stream set-up follow here; the video thread's bit rate is the "-b" value
    // when it is above 0, else the configured one.
    (void)video;
    (void)args;

    finish();
}
