/*
 * Wraps one video encoder instance of the codec framework behind a handle. Venc1_create creates
 * the instance, applies the dynamic parameters and records the buffer counts and minimum sizes the
 * encoder reports; the getters and the process calls read them later. Both process calls run one
 * shared encode routine. It derives the plane addresses from the graphics buffer's visible window
 * and colour space, calls the encoder under the DSP lock, and stores the reconstruction descriptor
 * and output byte count only on success. Every call but Venc1_delete asserts a non-null handle, so
 * it needs one from a successful Venc1_create.
 */
#include "video/Venc1.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <new>

#include "core/shared_state.h"
#include "platform/dmai/BufferGfx.h"
#include "platform/dmai/ColorSpace.h"
#include "platform/dmai/dmai_trace.h"

// The object behind a Venc1_Handle: the encoder instance, the reconstruction descriptor of the
// last successful encode, and what XDM_GETBUFINFO reported at creation.
struct Venc1_Object {
    VIDENC1_Handle hEncode;
    IVIDEO1_BufDesc reconBufs;
    int32_t minNumInBufs;
    // Entries 0 and 1 become the plane sizes of a semi-planar encode; Venc1_getInBufSize sums the
    // first minNumInBufs of them.
    int32_t minInBufSize[XDM_MAX_IO_BUFFERS];
    int32_t minNumOutBufs;
    int32_t minOutBufSize[XDM_MAX_IO_BUFFERS];
};

namespace {

// Calls of Venc1_process_bob that passed the offset check; thins out a
// debug print. Touched by the video thread only.
uint32_t bobCallCount = 0;

// extendedError as the "%#lx" of the failure lines shows it: its 32 bits.
unsigned long ext_error(const VIDENC1_OutArgs &outArgs)
{
    return static_cast<uint32_t>(outArgs.extendedError);
}

// Which process call is running: they differ only in where the pixels come
// from and in their messages.
enum class Source { picture, field };

// In field mode hInBuf supplies only colour space, geometry and size; the pixels are read from
// field at the same offset.
int encode(Venc1_Handle hVe, Buffer_Handle hInBuf, Buffer_Handle hOutBuf, Source source, int8_t *field)
{
    assert(hVe);
    assert(hInBuf);
    assert(hOutBuf);
    assert(Buffer_getUserPtr(hInBuf));
    assert(Buffer_getUserPtr(hOutBuf));
    assert(Buffer_getSize(hInBuf));
    assert(Buffer_getSize(hOutBuf));
    assert(Buffer_getType(hInBuf) == Buffer_Type_GRAPHICS);

    const ColorSpace_Type colorSpace = BufferGfx_getColorSpace(hInBuf);
    const int bpp = ColorSpace_getBpp(colorSpace);
    BufferGfx_Dimensions dim;
    BufferGfx_getDimensions(hInBuf, &dim);

    // Byte offset of the window's top-left pixel. Example: x=16, y=8, lineLength=1920, bpp=8 gives
    // 8*1920 + 16*1 = 15376; with UYVY's 16 bpp the x part doubles to 32.
    const uint32_t offset = static_cast<uint32_t>(dim.y * dim.lineLength + dim.x * (bpp / 8));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    // In field mode the bound is still hInBuf's size, so the field buffer is taken to share it.
    assert(offset < Buffer_getSize(hInBuf));
#pragma GCC diagnostic pop

    int8_t *base = Buffer_getUserPtr(hInBuf);
    if (source == Source::field) {
        base = field;
        ++bobCallCount;
        // The geometry is printed on every 100th field call (the 100th, 200th and so on), only
        // when global_debug is 3002.
        if (global_debug == 3002 && bobCallCount % 100 == 0) {
            printf("offset = %d, dim.y = %d, dim.x= %d, lineLength=%d, bpp= %d\n", static_cast<int>(offset), dim.y,
                   dim.x, dim.lineLength, bpp);
            printf("dim.width = %d, dim.height= %d\n", dim.width, dim.height);
        }
    }

    int8_t *luma = base + offset;
    IVIDEO1_BufDescIn inBufDesc{};
    inBufDesc.frameWidth = dim.width;
    inBufDesc.frameHeight = dim.height;
    inBufDesc.framePitch = dim.lineLength;

    const int32_t size = Buffer_getSize(hInBuf);
    switch (colorSpace) {
    case ColorSpace_YUV420PSEMI:
    case ColorSpace_YUV422PSEMI: {
        // Both planes carry the same window offset: the chroma plane starts
        // at a fixed fraction of the buffer.
        const int32_t chromaOffset = colorSpace == ColorSpace_YUV420PSEMI ? (2 * size) / 3 : size / 2;
        inBufDesc.numBufs = 2;
        inBufDesc.bufDesc[0].buf = luma;
        // Plane sizes come from the encoder's reported minimums, not from the buffer.
        inBufDesc.bufDesc[0].bufSize = hVe->minInBufSize[0];
        // Example: a 1920x1088 4:2:0 buffer of 3133440 bytes puts chroma 2088960 bytes after luma,
        // which is 1920*1088; a 4:2:2 buffer of 4177920 bytes gives the same offset by halving.
        inBufDesc.bufDesc[1].buf = luma + chromaOffset;
        inBufDesc.bufDesc[1].bufSize = hVe->minInBufSize[1];
        break;
    }
    case ColorSpace_UYVY:
        inBufDesc.numBufs = 1;
        inBufDesc.bufDesc[0].buf = luma;
        // The interleaved format has a single plane, given the whole buffer's size.
        inBufDesc.bufDesc[0].bufSize = size;
        break;
    default:
        if (source == Source::field)
            puts("Venc1_process_bob(): Unsupported color format of input buffer");
        else
            trace_print(&dmai_trace_mask, TRACE_ERROR, "[Venc1] Unsupported color format of input buffer\n");
        // Returned before the DSP lock is taken, so the encoder is not called and hOutBuf keeps
        // its byte count.
        return Venc1_EUNSUPPORTED;
    }

    XDAS_Int8 *outBuf = Buffer_getUserPtr(hOutBuf);
    XDAS_Int32 outBufSize = Buffer_getSize(hOutBuf);
    // The descriptor points at the two locals, which outlive the synchronous process call below.
    XDM_BufDesc outBufDesc = {&outBuf, 1, &outBufSize};

    VIDENC1_InArgs inArgs{};
    // Only the base argument records are sent, so the size members name the base types.
    inArgs.size = sizeof(VIDENC1_InArgs);
    VIDENC1_OutArgs outArgs{};
    outArgs.size = sizeof(VIDENC1_OutArgs);

    // The same lock surrounds the deinterlacer call in bobCE_Process.
    dsp_lock();
    const XDAS_Int32 ret = VIDENC1_process(hVe->hEncode, &inBufDesc, &outBufDesc, &inArgs, &outArgs);
    dsp_unlock();

    trace_print(&dmai_trace_mask, TRACE_DEBUG, "[Venc1] VIDENC1_process() ret %d generated %d bytes\n", ret,
                outArgs.bytesGenerated);

    if (ret != VIDENC1_EOK) {
        // Once a stop is under way (a quit, or a failure another thread has
        // reported), a failed call is its consequence: nothing to report.
        const bool report = !gbl_get_quit();
        if (report && source == Source::field)
            printf("Venc1_process_bob(): VIDENC1_process() failed with a fatal error %d (%#lx)\n", ret,
                   ext_error(outArgs));
        else if (report)
            printf("VIDENC1_process() failed with a fatal error %d (%#lx)\n", ret, ext_error(outArgs));
        // The trace line is written whether or not a stop is under way.
        trace_print(&dmai_trace_mask, TRACE_ERROR, "[Venc1] VIDENC1_process() failed with a fatal error %d (%#lx)\n",
                    ret, ext_error(outArgs));
        return Venc1_EFAIL;
    }

    // Replaced only on success, so Venc1_getReconBufs shows the last successful encode.
    hVe->reconBufs = outArgs.reconBufs;
    // Zero when the encoder produced no access unit.
    Buffer_setNumBytesUsed(hOutBuf, outArgs.bytesGenerated);
    return Venc1_EOK;
}

}  // namespace

// Each failure path releases what it obtained: the object, and once VIDENC1_create has succeeded,
// the instance too.
Venc1_Handle Venc1_create(Engine_Handle hEngine, const char *codecName, const VIDENC1_Params *params,
                          const VIDENC1_DynamicParams *dynParams)
{
    if (hEngine == nullptr || codecName == nullptr || params == nullptr || dynParams == nullptr) {
        puts("Cannot pass null for engine, codec name, params or dynamic params");
        trace_print(&dmai_trace_mask, TRACE_ERROR,
                    "[Venc1] Cannot pass null for engine, codec name, params or dynamic params\n");
        return nullptr;
    }

    // Zero-initialised, so reconBufs stays empty until the first successful encode.
    Venc1_Handle hVe = new (std::nothrow) Venc1_Object{};
    if (hVe == nullptr) {
        trace_print(&dmai_trace_mask, TRACE_ERROR, "[Venc1] Failed to allocate space for Venc1 Object\n");
        return nullptr;
    }

    trace_print(&dmai_trace_mask, TRACE_DEBUG, "[Venc1] Creating encoder %s for max %dx%d bitrate %d ratectrl %d\n",
                codecName, params->maxWidth, params->maxHeight, params->maxBitRate, params->rateControlPreset);
    if (global_debug == 2)
        puts("qelDbg: VIDENC1_create.......");

    VIDENC1_Handle hEncode = VIDENC1_create(hEngine, codecName, params);
    if (hEncode == nullptr) {
        const unsigned lastError = static_cast<unsigned>(Engine_getLastError(hEngine));
        printf("qelDbg: Failed to open video encode algorithm: %s (%#x)\n", codecName, lastError);
        trace_print(&dmai_trace_mask, TRACE_ERROR, "[Venc1] Failed to open video encode algorithm: %s (%#x)\n",
                    codecName, lastError);
        delete hVe;
        return nullptr;
    }
    if (global_debug == 2)
        printf("qelDbg: Successfully called VIDENC1_create: hEncode = %x\n",
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(hEncode)));

    trace_print(&dmai_trace_mask, TRACE_DEBUG, "[Venc1] Setting dynParams size %dx%d bitrate %d\n",
                dynParams->inputWidth, dynParams->inputHeight, dynParams->targetBitRate);

    // One status record serves both control calls, not cleared in between.
    VIDENC1_Status encStatus{};
    encStatus.size = sizeof(VIDENC1_Status);
    // No extended status buffer is requested from either control call.
    encStatus.data.buf = nullptr;
    if (global_debug == 2)
        puts("VIDENC1_control(hEncode, XDM_SETPARAMS....");

    XDAS_Int32 status = VIDENC1_control(hEncode, XDM_SETPARAMS, dynParams, &encStatus);
    if (status != VIDENC1_EOK) {
        printf("XDM_SETPARAMS failed status = 0x%x | 0x%x\n", static_cast<unsigned>(status),
               static_cast<unsigned>(encStatus.extendedError));
        trace_print(&dmai_trace_mask, TRACE_ERROR, "[Venc1] XDM_SETPARAMS failed, status=%d\n", status);
        VIDENC1_delete(hEncode);
        delete hVe;
        return nullptr;
    }
    if (global_debug == 2) {
        printf("Successfully called VIDENC1_control XDM_SETPARAMS: status = %d\n", status);
        puts("VIDENC1_control(hEncode, XDM_GETBUFINFO, dynParams, &encStatus)...");
    }
    trace_print(&dmai_trace_mask, TRACE_DEBUG, "[Venc1] Made XDM_SETPARAMS control call\n");

    // Asked after XDM_SETPARAMS, so the sizes are reported by the instance already configured with
    // dynParams.
    status = VIDENC1_control(hEncode, XDM_GETBUFINFO, dynParams, &encStatus);
    if (status != VIDENC1_EOK) {
        trace_print(&dmai_trace_mask, TRACE_ERROR, "[Venc1] XDM_GETBUFINFO control failed\n");
        VIDENC1_delete(hEncode);
        delete hVe;
        return nullptr;
    }
    if (global_debug == 2)
        printf("Successfully called VIDENC1_control XDM_GETBUFINFO: status = %d\n", status);

    // All XDM_MAX_IO_BUFFERS entries are copied; the counts stored beside them decide how many are
    // used.
    std::copy_n(encStatus.bufInfo.minInBufSize, XDM_MAX_IO_BUFFERS, hVe->minInBufSize);
    hVe->minNumInBufs = encStatus.bufInfo.minNumInBufs;
    if (global_debug == 2) {
        printf("encStatus.bufInfo.minInBufSize= %d\n", encStatus.bufInfo.minInBufSize[0]);
        printf("hVe->minNumInBufs = %d\n", hVe->minNumInBufs);
    }
    std::copy_n(encStatus.bufInfo.minOutBufSize, XDM_MAX_IO_BUFFERS, hVe->minOutBufSize);
    hVe->minNumOutBufs = encStatus.bufInfo.minNumOutBufs;
    if (global_debug == 2) {
        printf("encStatus.bufInfo.minOutBufSize= %d\n", encStatus.bufInfo.minOutBufSize[0]);
        printf("hVe->minNumOutBufs = %d\n", hVe->minNumOutBufs);
    }

    // Stored last, so only a fully configured object is returned.
    hVe->hEncode = hEncode;
    return hVe;
}

int Venc1_process(Venc1_Handle hVe, Buffer_Handle hInBuf, Buffer_Handle hOutBuf)
{
    return encode(hVe, hInBuf, hOutBuf, Source::picture, nullptr);
}

int Venc1_process_bob(Venc1_Handle hVe, Buffer_Handle hInBuf, Buffer_Handle hOutBuf, int8_t *field)
{
    return encode(hVe, hInBuf, hOutBuf, Source::field, field);
}

int Venc1_delete(Venc1_Handle hVe)
{
    if (hVe == nullptr)
        return 0;
    if (hVe->hEncode != nullptr)
        VIDENC1_delete(hVe->hEncode);
    delete hVe;
    return 0;
}

int32_t Venc1_getInBufSize(Venc1_Handle hVe)
{
    assert(hVe);
    // The count comes from the DSP; never read past the size table.
    const int32_t count = std::clamp(hVe->minNumInBufs, 0, XDM_MAX_IO_BUFFERS);
    int32_t total = 0;
    // Example: minNumInBufs 2 with sizes 2088960 and 1044480 gives 3133440.
    for (int32_t i = 0; i < count; ++i)
        total += hVe->minInBufSize[i];
    return total;
}

int32_t Venc1_getOutBufSize(Venc1_Handle hVe)
{
    assert(hVe);
    // Only the first output buffer's size; minNumOutBufs is not consulted.
    return hVe->minOutBufSize[0];
}

VIDENC1_Handle Venc1_getVisaHandle(Venc1_Handle hVe)
{
    assert(hVe);
    return hVe->hEncode;
}

IVIDEO1_BufDesc *Venc1_getReconBufs(Venc1_Handle hVe)
{
    assert(hVe);
    // Points into the object: valid until Venc1_delete, and overwritten by each successful encode.
    return &hVe->reconBufs;
}
