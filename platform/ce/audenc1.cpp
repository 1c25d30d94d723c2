// The audio encoder class: as the video one, with the audio records.
#include "platform/ce/audenc1.h"

#include <memory>
#include <new>

#include "platform/board/dsp_fault.h"
#include "platform/ce/internal.h"
#include "platform/dsp/server.h"

// Checks each record's size, the algorithm table and the DSP server's state, then hands the work
// to the simulated DSP algorithm that the handle owns. AUDENC1_create takes only audio1 entries of
// the table, asks the server for the algorithm and keeps it with the engine in a heap object;
// control and process check their records, then forward to that algorithm. process first maps both
// buffer lists to the DSP's view of contiguous memory and times the call for the engine's load
// figures. A failure injected by the board turns a step into an error return. Deleting the object
// destroys the algorithm with it.
struct AUDENC1_Obj {
    Engine_Handle engine;
    std::unique_ptr<simdsp::AudioEncoder> alg;
};

using namespace ce;

namespace {

// The DSP's view of a buffer list; false when a buffer is not contiguous memory.
bool map_buffers(const XDM1_BufDesc &from, XDM1_BufDesc *to)
{
    // A count outside 0..XDM_MAX_IO_BUFFERS is refused before the loop, so descs is never indexed
    // past its end; a count of 0 maps to an empty list and succeeds.
    if (from.numBufs < 0 || from.numBufs > XDM_MAX_IO_BUFFERS)
        return false;
    *to = from;
    for (int i = 0; i < from.numBufs; ++i) {
        void *view = dsp_view(static_cast<XDAS_Int8 *>(from.descs[i].buf), from.descs[i].bufSize);
        if (view == nullptr)
            return false;
        to->descs[i].buf = view;
    }
    return true;
}

}  // namespace

AUDENC1_Handle AUDENC1_create(Engine_Handle engine, const char *name, const AUDENC1_Params *params)
{
    if (engine == nullptr)
        return nullptr;
    // The size must cover the whole 52-byte record; a larger size, from an algorithm's extended
    // record, passes. Null gives EINVAL, a short record gives ECODECCREATE.
    if (params == nullptr || params->size < static_cast<XDAS_Int32>(sizeof(AUDENC1_Params))) {
        trace_print(&ce_trace_mask, TRACE_ERROR, "AUDENC1_create> %s: parameter record refused\n", name ? name : "");
        set_error(engine, params == nullptr ? Engine_EINVAL : Engine_ECODECCREATE);
        return nullptr;
    }
    const AlgEntry *entry = find_alg(name);
    // "h264enc_1080p" exists but is a video1 entry, so it is refused here with ENOTFOUND.
    if (entry == nullptr || entry->cls != AlgClass::audio1) {
        trace_print(&ce_trace_mask, TRACE_ERROR, "AUDENC1_create> no audio encoder '%s'\n", name ? name : "(null)");
        set_error(engine, Engine_ENOTFOUND);
        return nullptr;
    }
    if (!server_attached()) {
        set_error(engine, Engine_ENOSERVER);
        return nullptr;
    }
    std::unique_ptr<simdsp::AudioEncoder> alg;
    // An injected failure leaves alg empty, which the check below reports as ECODECCREATE.
    if (board::dsp_call_fails("AUDENC1_create"))
        simdsp::server_trace("%s: creation failed", name);
    else
        alg = simdsp::create_audio_encoder(name, params);
    if (!alg) {
        set_error(engine, Engine_ECODECCREATE);
        return nullptr;
    }
    auto *h = new (std::nothrow) AUDENC1_Obj{engine, std::move(alg)};
    // EOK is written on success too, so an earlier failure does not stay as the last error.
    set_error(engine, h ? Engine_EOK : Engine_ENOMEM);
    return h;
}

XDAS_Int32 AUDENC1_control(AUDENC1_Handle handle, XDAS_Int32 id, const AUDENC1_DynamicParams *dynParams,
                           AUDENC1_Status *status)
{
    // extendedError lies at bytes 4-7, so at least 8 bytes are needed before the error paths below
    // may write it.
    if (handle == nullptr || status == nullptr || status->size < 8)
        return AUDENC1_EFAIL;
    if (status->size != static_cast<XDAS_Int32>(sizeof(AUDENC1_Status)) ||
        (dynParams != nullptr && dynParams->size < static_cast<XDAS_Int32>(sizeof(AUDENC1_DynamicParams))) ||
        (id == XDM_SETPARAMS && dynParams == nullptr)) {
        trace_print(&ce_trace_mask, TRACE_ERROR, "AUDENC1_control> record size refused\n");
        status->extendedError = static_cast<XDAS_Int32>(XDM_UNSUPPORTEDPARAM);
        return AUDENC1_EFAIL;
    }
    // Returns without setting extendedError.
    if (!server_attached())
        return AUDENC1_ERUNTIME;
    if (board::dsp_call_fails("AUDENC1_control")) {
        status->extendedError = static_cast<XDAS_Int32>(XDM_FATALERROR);
        return AUDENC1_EFAIL;
    }
    return handle->alg->control(id, dynParams, status);
}

XDAS_Int32 AUDENC1_process(AUDENC1_Handle handle, const XDM1_BufDesc *inBufs, XDM1_BufDesc *outBufs,
                           const AUDENC1_InArgs *inArgs, AUDENC1_OutArgs *outArgs)
{
    if (handle == nullptr || inBufs == nullptr || outBufs == nullptr || inArgs == nullptr || outArgs == nullptr ||
        outArgs->size < 8)
        return AUDENC1_EFAIL;
    if (inArgs->size != static_cast<XDAS_Int32>(sizeof(AUDENC1_InArgs)) ||
        outArgs->size != static_cast<XDAS_Int32>(sizeof(AUDENC1_OutArgs))) {
        trace_print(&ce_trace_mask, TRACE_ERROR, "AUDENC1_process> argument record size refused\n");
        outArgs->extendedError = static_cast<XDAS_Int32>(XDM_UNSUPPORTEDPARAM);
        return AUDENC1_EFAIL;
    }
    // Must come before server_attached, so that a server taken down here fails this same call with
    // ERUNTIME.
    count_process_call();
    if (!server_attached())
        return AUDENC1_ERUNTIME;
    XDM1_BufDesc in, out;
    if (!map_buffers(*inBufs, &in) || !map_buffers(*outBufs, &out)) {
        trace_print(&ce_trace_mask, TRACE_ERROR, "AUDENC1_process> a buffer is not contiguous memory\n");
        outArgs->extendedError = static_cast<XDAS_Int32>(XDM_UNSUPPORTEDINPUT);
        return AUDENC1_EFAIL;
    }
    if (board::dsp_call_fails("AUDENC1_process")) {
        outArgs->extendedError = static_cast<XDAS_Int32>(XDM_FATALERROR);
        return AUDENC1_EFAIL;
    }
    // Destroyed after process returns, so the call's wall and CPU time are both charged.
    BusyTimer busy;
    return handle->alg->process(&in, &out, inArgs, outArgs);
}

void AUDENC1_delete(AUDENC1_Handle handle)
{
    // Deleting null does nothing; the engine handle is not closed.
    delete handle;
}
