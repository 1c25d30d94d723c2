/*
 * Wraps codec-engine calls with progress messages. A caller opens the engine and the codec,
 * allocates contiguous buffers for each descriptor entry, and later frees those buffers and closes
 * the codec before the engine. Each helper prints its own outcome, so callers only check the
 * return value.
 */
#include "audio/ceapp.h"

#include <cstdio>
#include <initializer_list>

#include "platform/ce/memory.h"
#include "platform/ce/trace.h"

namespace {

constexpr const char *kEngineName = "mp12_enc_engine";
constexpr const char *kCodecName = "mp12_enc";

}  // namespace

void ceapp_trace_to_stdout(Engine_Handle hEngine)
{
    // Muting around the copy keeps this thread's own trace lines from mixing with the DSP lines
    // written to stdout.
    trace_mute_thread();
    Engine_fwriteTrace(hEngine, "[DSP] ", stdout);
    trace_unmute_thread();
}

int ceapp_open_codec(const AUDENC1_Params *params, Engine_Handle *hEngineOut, AUDENC1_Handle *hCodecOut)
{
    Engine_Handle hEngine = Engine_open(kEngineName, nullptr, nullptr);
    if (hEngine == nullptr) {
        printf("CEapp-> ERROR: can't open engine %s\n", kEngineName);
        return -1;
    }
    *hEngineOut = hEngine;
    printf("CEapp-> Engine Opened: %s\n", kEngineName);
    ceapp_trace_to_stdout(hEngine);

    AUDENC1_Handle hCodec = AUDENC1_create(hEngine, kCodecName, params);
    if (hCodec == nullptr) {
        printf("CEapp-> ERROR: can't open codec %s\n", kCodecName);
        return -1;
    }
    printf("CEapp-> Codec opened %s\n", kCodecName);
    ceapp_trace_to_stdout(hEngine);
    *hCodecOut = hCodec;
    return 0;
}

void *ceapp_alloc_contig(int size, const char *name)
{
    printf("CEapp-> Allocating contiguous buffer for '%s' of size %d...\n", name, size);
    void *addr = Memory_contigAlloc(unsigned(size), -1);
    if (addr == nullptr)
        puts("CEapp-> ERROR: Failed to allocate contiguous memory block.");
    else
        printf("CEapp-> Contiguous buffer allocated OK (phys. addr=0x%x)\n",
               unsigned(Memory_getBufferPhysicalAddress(addr, size, nullptr)));
    return addr;
}

void ceapp_free_contig(void *addr, int size)
{
    Memory_contigFree(addr, unsigned(size));
}

void ceapp_close_codec(Engine_Handle hEngine, AUDENC1_Handle hCodec)
{
    // The codec is deleted before the engine it was created on is closed, and its trace is copied
    // while the engine is still open.
    if (hCodec != nullptr) {
        AUDENC1_delete(hCodec);
        ceapp_trace_to_stdout(hEngine);
    }
    if (hEngine != nullptr)
        Engine_close(hEngine);
}

int ceapp_alloc_buf_desc(XDM1_BufDesc *desc)
{
    for (int i = 0; i < desc->numBufs; ++i) {
        void *buf = ceapp_alloc_contig(desc->descs[i].bufSize, "io_data");
        // The pointer is stored even when null, so the failed entry is marked and the entries
        // after it keep whatever they held.
        desc->descs[i].buf = buf;
        if (buf == nullptr)
            return -1;
    }
    return 0;
}

int ceapp_alloc_io_bufs(XDM1_BufDesc *inBufs, XDM1_BufDesc *outBufs)
{
    if (ceapp_alloc_buf_desc(inBufs) != 0) {
        puts("App-> Error allocating input buffer!");
        return -1;
    }
    if (ceapp_alloc_buf_desc(outBufs) != 0) {
        puts("App-> Error allocating output buffer!");
        return -1;
    }
    return 0;
}

int ceapp_free_io_bufs(XDM1_BufDesc *inBufs, XDM1_BufDesc *outBufs)
{
    // Each buffer is freed by its entry's recorded bufSize, which has to match the size given at
    // allocation.
    for (XDM1_BufDesc *desc : {inBufs, outBufs})
        for (int i = 0; i < desc->numBufs; ++i)
            ceapp_free_contig(desc->descs[i].buf, desc->descs[i].bufSize);
    return 0;
}
