#include "core/launch.h"

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/shared_state.h"
#include "platform/ce/trace.h"

const char *launch_thread_attrs(pthread_attr_t *attr)
{
    if (pthread_attr_init(attr) != 0)
        return "Error: Failed to initialize thread attrs\n";
    if (pthread_attr_setinheritsched(attr, PTHREAD_EXPLICIT_SCHED) != 0)
        return "Error: Failed to set schedule inheritance attribute\n";
    if (pthread_attr_setschedpolicy(attr, SCHED_FIFO) != 0)
        return "Error: Failed to set FIFO scheduling policy\n";
    return nullptr;
}

int launch_priority_caption(void)
{
    return sched_get_priority_min(SCHED_RR);
}

int launch_priority_capture(void)
{
    return sched_get_priority_max(SCHED_FIFO);
}

int launch_priority_video(void)
{
    return sched_get_priority_max(SCHED_FIFO) - 1;
}

int launch_priority_audio(void)
{
    return sched_get_priority_max(SCHED_FIFO) - 2;
}

const char *launch_thread(pthread_attr_t *attr, int priority, void *(*fxn)(void *), void *arg,
                          const char *create_failure)
{
    sched_param param{};
    param.sched_priority = priority;
    if (pthread_attr_setschedparam(attr, &param) != 0)
        return "Error: Failed to set scheduler parameters\n";
    pthread_t thread;
    if (pthread_create(&thread, attr, fxn, arg) != 0)
        return create_failure;
    // Nobody joins the system's threads: a detached thread's resources go
    // when it ends.
    pthread_detach(thread);
    return nullptr;
}

void launch_final_release(launch_objects &objs, unsigned pause_us)
{
    if (objs.encoderReadyRendezvous != nullptr)
        Rendezvous_force(objs.encoderReadyRendezvous);
    if (objs.startRendezvous != nullptr)
        Rendezvous_force(objs.startRendezvous);

    usleep(pause_us);

    printf("quit debug 4\n");
    fflush(stdout);

    if (!objs.workers_may_wait) {
        if (objs.captureToVideoFifo != nullptr)
            Fifo_delete(objs.captureToVideoFifo);
        if (objs.videoToCaptureFifo != nullptr)
            Fifo_delete(objs.videoToCaptureFifo);
        if (objs.stopRendezvous != nullptr)
            Rendezvous_delete(objs.stopRendezvous);
        if (objs.startRendezvous != nullptr)
            Rendezvous_delete(objs.startRendezvous);
        objs.captureToVideoFifo = nullptr;
        objs.videoToCaptureFifo = nullptr;
        objs.stopRendezvous = nullptr;
        objs.startRendezvous = nullptr;
    }
    // encoderReadyRendezvous is not deleted: a video thread that failed may
    // still force it on its way out.

    if (objs.trace_started) {
        TraceUtil_stop();
        objs.trace_started = false;
    }
}

int launch_exit_status(int status)
{
    if (status == 0 && gbl_get_quit_cause() == GBL_QUIT_FAILURE)
        return 1;
    return status;
}

void launch_finish(launch_objects &objs, int status)
{
    // The cause is settled by the first setter of the quit flag, so it is
    // read once, before the pause in which the other threads wind down.
    status = launch_exit_status(status);
    launch_final_release(objs, 1000000);
    // Mostly the flag is set by now; where it is not (a run without video),
    // the end is an orderly one unless the status says otherwise.
    dsp_lock_for_exit(status == 0 ? GBL_QUIT_REQUEST : GBL_QUIT_FAILURE);
    exit(status);
}
