#include "video/bobCE.h"

#include <cstdio>

#include "core/shared_state.h"
#include "core/startup.h"
#include "platform/ce/memory.h"
#include "platform/ce/trace.h"
#include "video/bob.h"

namespace {

constexpr const char *kEngineName = "encode1080p";
constexpr const char *kAlgName = "bob";
constexpr int kStdD1Pal = 6;

// The one client of the process (only the video thread uses it).
struct Client {
    Engine_Handle engine = nullptr;
    BOB_Handle bob = nullptr;
    int8_t *inBuf = nullptr;
    int8_t *outBuf1 = nullptr;
    int8_t *outBuf2 = nullptr;
    uint32_t processCount = 0;  // thins out the debug line of bobCE_Process
};

Client client;

BOB_InArgs bobInArgs;
BOB_OutArgs bobOutArgs;

int8_t *alloc_buf()
{
    return static_cast<int8_t *>(Memory_contigAlloc(BOBCE_BUF_SIZE, Memory_DEFAULTALIGNMENT));
}

void free_buf(int8_t *&buf)
{
    if (buf != nullptr)
        Memory_contigFree(buf, BOBCE_BUF_SIZE);
    buf = nullptr;
}

}  // namespace

int32_t bobCE_Initialize(void)
{
    client.inBuf = alloc_buf();
    client.outBuf1 = alloc_buf();
    client.outBuf2 = alloc_buf();
    if (client.inBuf == nullptr || client.outBuf1 == nullptr || client.outBuf2 == nullptr) {
        puts("App-> ERROR: Allocate memory failed!");
        return -1;
    }

    client.engine = Engine_open(kEngineName, nullptr, nullptr);
    if (client.engine == nullptr) {
        fprintf(stderr, "ERROR: can't open engine %s\n", kEngineName);
        return -2;
    }
    bobCE_TraceToStdout(client.engine);

    const BOB_Params params = {sizeof(BOB_Params), 1};
    client.bob = BOB_create(client.engine, kAlgName, &params);
    if (client.bob == nullptr) {
        printf("App-> ERROR: can't open bobHandle %s\n", kAlgName);
        return -3;
    }
    bobCE_TraceToStdout(client.engine);
    printf("\n\nApp-> (%s) Algorithm is opened !\n", kAlgName);
    return 0;
}

int32_t bobCE_Process(int8_t *inBuf, int8_t *outBuf1, int8_t *outBuf2)
{
    bobInArgs.inBufSize = BOBCE_BUF_SIZE;
    bobInArgs.outBufSize = BOBCE_BUF_SIZE;
    bobInArgs.reserved = 0;
    bobInArgs.hSize = 720;
    bobInArgs.vSize = video_std == kStdD1Pal ? 576 : 480;
    bobInArgs.topFldFirst = 1;

    if (global_debug == 1 && client.processCount % 60 == 0)
        printf("bobCE_Process! bobInArgs.inBufSize=%d, outBufSize=%d, hSize=%ud vSize=%d, topFldFirst=%d\n",
               bobInArgs.inBufSize, bobInArgs.outBufSize, static_cast<unsigned>(bobInArgs.hSize), bobInArgs.vSize,
               bobInArgs.topFldFirst);

    // A call that gets no reply reports 0 valid bytes, not the previous call's.
    bobOutArgs.outBufValidBytes = 0;
    dsp_lock();
    const int32_t status = BOB_process(client.bob, inBuf, outBuf1, outBuf2, &bobInArgs, &bobOutArgs);
    dsp_unlock();
    ++client.processCount;

    if (status == 0)
        return 0;
    // Once a stop is under way (a quit, or a failure another thread has
    // reported), a failed call is its consequence: nothing to report.
    if (!gbl_get_quit())
        printf("bobCE_Process status=%d, bobOutArgs.outBufValidBytes=%d\n", status, bobOutArgs.outBufValidBytes);
    return status;
}

int32_t bobCE_Delete(void)
{
    // Each handle is cleared once released, so that nothing is released twice.
    if (client.bob != nullptr)
        BOB_delete(client.bob);
    client.bob = nullptr;
    if (client.engine != nullptr)
        Engine_close(client.engine);
    client.engine = nullptr;
    free_buf(client.inBuf);
    free_buf(client.outBuf1);
    free_buf(client.outBuf2);
    return 0;
}

void bobCE_TraceToStdout(Engine_Handle engine)
{
    trace_mute_thread();
    Engine_fwriteTrace(engine, "[DSP] ", stdout);
    trace_unmute_thread();
}

int8_t *bobCE_GetInBuf(void)
{
    return client.inBuf;
}

int8_t *bobCE_GetOutBuf1(void)
{
    return client.outBuf1;
}

int8_t *bobCE_GetOutBuf2(void)
{
    return client.outBuf2;
}
