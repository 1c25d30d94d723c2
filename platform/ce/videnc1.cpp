// The video encoder class: checks the records and the buffers, maps the
// buffers the way the DSP sees them and calls the server's algorithm.
#include "platform/ce/videnc1.h"

#include <memory>
#include <new>

#include "platform/board/dsp_fault.h"
#include "platform/ce/internal.h"
#include "platform/dsp/server.h"

// Holds the engine the instance was created on and owns the server's encoder instance, which
// VIDENC1_delete destroys along with the handle.
struct VIDENC1_Obj {
    Engine_Handle engine;
    std::unique_ptr<simdsp::VideoEncoder> alg;
};

using namespace ce;

// Checks run in order: engine, parameter record, algorithm table entry, server, then the server's
// creation. A null engine returns null without recording an error, because there is no engine to
// record it on.
VIDENC1_Handle VIDENC1_create(Engine_Handle engine, const char *name, const VIDENC1_Params *params)
{
    if (engine == nullptr)
        return nullptr;
    // A null record gives Engine_EINVAL. A size below the 48-byte base gives Engine_ECODECCREATE.
    // A larger size, such as a 64-byte extended record, is let through.
    if (params == nullptr || params->size < static_cast<XDAS_Int32>(sizeof(VIDENC1_Params))) {
        trace_print(&ce_trace_mask, TRACE_ERROR, "VIDENC1_create> %s: parameter record refused\n", name ? name : "");
        set_error(engine, params == nullptr ? Engine_EINVAL : Engine_ECODECCREATE);
        return nullptr;
    }
    const AlgEntry *entry = find_alg(name);
    if (entry == nullptr || entry->cls != AlgClass::video1) {
        trace_print(&ce_trace_mask, TRACE_ERROR, "VIDENC1_create> no video encoder '%s'\n", name ? name : "(null)");
        set_error(engine, Engine_ENOTFOUND);
        return nullptr;
    }
    if (!server_attached()) {
        set_error(engine, Engine_ENOSERVER);
        return nullptr;
    }
    std::unique_ptr<simdsp::VideoEncoder> alg;
    // When the board reports the call as failing, only a server trace line is written and `alg`
    // stays empty, so the next check reports Engine_ECODECCREATE.
    if (board::dsp_call_fails("VIDENC1_create"))
        simdsp::server_trace("%s: creation failed", name);
    else
        alg = simdsp::create_video_encoder(name, params);
    if (!alg) {
        set_error(engine, Engine_ECODECCREATE);
        return nullptr;
    }
    // If the nothrow allocation returns null, the object is not constructed, so `alg` still owns
    // the encoder and destroys it when the function returns.
    auto *h = new (std::nothrow) VIDENC1_Obj{engine, std::move(alg)};
    set_error(engine, h ? Engine_EOK : Engine_ENOMEM);
    return h;
}

XDAS_Int32 VIDENC1_control(VIDENC1_Handle handle, XDAS_Int32 id, const VIDENC1_DynamicParams *dynParams,
                           VIDENC1_Status *status)
{
    // A status record under 8 bytes has no room for extendedError, so this check fails the call
    // without writing into it.
    if (handle == nullptr || status == nullptr || status->size < 8)
        return VIDENC1_EFAIL;
    // The status record must be exactly 156 bytes. Dynamic parameters may be extended (48 bytes or
    // more), but XDM_SETPARAMS needs them to be present.
    if (status->size != static_cast<XDAS_Int32>(sizeof(VIDENC1_Status)) ||
        (dynParams != nullptr && dynParams->size < static_cast<XDAS_Int32>(sizeof(VIDENC1_DynamicParams))) ||
        (id == XDM_SETPARAMS && dynParams == nullptr)) {
        trace_print(&ce_trace_mask, TRACE_ERROR, "VIDENC1_control> record size refused\n");
        status->extendedError = static_cast<XDAS_Int32>(XDM_UNSUPPORTEDPARAM);
        return VIDENC1_EFAIL;
    }
    // VIDENC1_ERUNTIME leaves status->extendedError untouched.
    if (!server_attached())
        return VIDENC1_ERUNTIME;
    if (board::dsp_call_fails("VIDENC1_control")) {
        status->extendedError = static_cast<XDAS_Int32>(XDM_FATALERROR);
        return VIDENC1_EFAIL;
    }
    return handle->alg->control(id, dynParams, status);
}

XDAS_Int32 VIDENC1_process(VIDENC1_Handle handle, const IVIDEO1_BufDescIn *inBufs, XDM_BufDesc *outBufs,
                           const VIDENC1_InArgs *inArgs, VIDENC1_OutArgs *outArgs)
{
    // The 8-byte minimum guarantees that outArgs->extendedError exists before any later failure
    // writes it.
    if (handle == nullptr || inBufs == nullptr || outBufs == nullptr || inArgs == nullptr || outArgs == nullptr ||
        outArgs->size < 8)
        return VIDENC1_EFAIL;
    // Both argument records must have exactly their base sizes, 12 and 120 bytes; extended
    // argument records are refused.
    if (inArgs->size != static_cast<XDAS_Int32>(sizeof(VIDENC1_InArgs)) ||
        outArgs->size != static_cast<XDAS_Int32>(sizeof(VIDENC1_OutArgs))) {
        trace_print(&ce_trace_mask, TRACE_ERROR, "VIDENC1_process> argument record size refused\n");
        outArgs->extendedError = static_cast<XDAS_Int32>(XDM_UNSUPPORTEDPARAM);
        return VIDENC1_EFAIL;
    }
    // The call is counted before the server check, so a call that ends in VIDENC1_ERUNTIME is
    // counted too.
    count_process_call();
    if (!server_attached())
        return VIDENC1_ERUNTIME;

    // The buffers as the DSP reaches them: each must be one contiguous block.
    IVIDEO1_BufDescIn in = *inBufs;
    // The translated output addresses go into local arrays, so the caller's outBufs arrays are
    // never modified.
    XDAS_Int8 *outAddrs[XDM_MAX_IO_BUFFERS];
    XDAS_Int32 outSizes[XDM_MAX_IO_BUFFERS];
    XDM_BufDesc out = {outAddrs, outBufs->numBufs, outSizes};
    // Up to 3 input buffers (the size of bufDesc) and up to 16 output buffers are allowed.
    // Negative counts and null arrays are refused.
    bool reachable = in.numBufs >= 0 && in.numBufs <= 3 && outBufs->numBufs >= 0 &&
                     outBufs->numBufs <= XDM_MAX_IO_BUFFERS && outBufs->bufs != nullptr && outBufs->bufSizes != nullptr;
    // Each input buffer in the copy `in` is replaced by its DSP view. A null view ends the loop
    // with `reachable` false.
    for (int i = 0; reachable && i < in.numBufs; ++i) {
        void *view = dsp_view(static_cast<XDAS_Int8 *>(in.bufDesc[i].buf), in.bufDesc[i].bufSize);
        reachable = view != nullptr;
        in.bufDesc[i].buf = view;
    }
    for (int i = 0; reachable && i < out.numBufs; ++i) {
        // Output sizes are copied unchanged; only the addresses are translated.
        outAddrs[i] = static_cast<XDAS_Int8 *>(dsp_view(outBufs->bufs[i], outBufs->bufSizes[i]));
        outSizes[i] = outBufs->bufSizes[i];
        reachable = outAddrs[i] != nullptr;
    }
    if (!reachable) {
        trace_print(&ce_trace_mask, TRACE_ERROR, "VIDENC1_process> a buffer is not contiguous memory\n");
        outArgs->extendedError = static_cast<XDAS_Int32>(XDM_UNSUPPORTEDINPUT);
        return VIDENC1_EFAIL;
    }
    if (board::dsp_call_fails("VIDENC1_process")) {
        outArgs->extendedError = static_cast<XDAS_Int32>(XDM_FATALERROR);
        return VIDENC1_EFAIL;
    }
    // The busy timer covers only the algorithm's process call, not the checks above.
    BusyTimer busy;
    return handle->alg->process(&in, &out, inArgs, outArgs);
}

void VIDENC1_delete(VIDENC1_Handle handle)
{
    // Deleting a null handle does nothing.
    delete handle;
}
