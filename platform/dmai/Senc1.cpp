/*
 * Wraps one remote speech-encoder instance. Create checks the parameters, opens the instance
 * through VISA_create with a 17-word message, and records frame sizes in bytes. Process sends both
 * buffers by physical address in a freshly allocated message, makes the call, and reads the
 * encoded length back from that same message before freeing it. The buffer's byte count is set
 * only when the status and length are acceptable. Delete releases the instance, then the object.
 */
#include "platform/dmai/Senc1.h"

#include <cassert>
#include <new>

#include "base/bytes.h"
#include "platform/ce/memory.h"
#include "platform/ce/visa.h"
#include "platform/dmai/dmai_trace.h"

namespace {

// The interface name VISA_create is given alongside the codec name.
constexpr const char *kInterface = "ti.sdo.ce.speech1.ISPHENC1";

// The process message after the framework's header and the command/status words:
//   word 12 physical address of the input, word 13 input bytes,
//   word 14 physical address of the output, word 15 output buffer size,
//   word 16 (reply) bytes generated.
constexpr int kMsgSize = 17 * 4;
constexpr uint32_t kCmdProcess = 0;
// Byte offset of a message word: word(12) is 48 and word(16) is 64.
constexpr int word(int n) { return n * 4; }

}  // namespace

struct Senc1_Object {
    VISA_Handle hEncode = nullptr;
    int32_t inBufSize = 0;
    int32_t outBufSize = 0;
};

const Senc1_Params Senc1_Params_DEFAULT = {sizeof(Senc1_Params), 160, Senc1_COMPAND_ULAW};
const Senc1_DynParams Senc1_DynParams_DEFAULT = {sizeof(Senc1_DynParams), 160};

Senc1_Handle Senc1_create(Engine_Handle hEngine, const char *codecName, const Senc1_Params *params,
                          const Senc1_DynParams *dynParams)
{
    if (hEngine == nullptr || codecName == nullptr || params == nullptr || dynParams == nullptr) {
        trace_print(&dmai_trace_mask, TRACE_ERROR,
                    "[Senc1] Cannot pass null for engine, codec name, params or dynamic params\n");
        return nullptr;
    }
    // Both parameter records must agree; 160 and 160 pass, while 160 with a run-time 80 is refused
    // before anything is allocated.
    if (params->frameSize <= 0 || dynParams->frameSize != params->frameSize) {
        trace_print(&dmai_trace_mask, TRACE_ERROR, "[Senc1] Invalid frame size %d (run-time %d)\n",
                    params->frameSize, dynParams->frameSize);
        return nullptr;
    }
    Senc1_Object *se = new (std::nothrow) Senc1_Object;
    if (se == nullptr) {
        trace_print(&dmai_trace_mask, TRACE_ERROR, "[Senc1] Failed to allocate space for Senc1 Object\n");
        return nullptr;
    }
    // The create record goes to the engine unchanged, size member first.
    se->hEncode = VISA_create(hEngine, codecName, params, kMsgSize, kInterface);
    if (se->hEncode == nullptr) {
        trace_print(&dmai_trace_mask, TRACE_ERROR, "[Senc1] Failed to open speech encode algorithm: %s (%#x)\n",
                    codecName, static_cast<unsigned>(Engine_getLastError(hEngine)));
        delete se;
        return nullptr;
    }
    // One 16-bit sample in and one byte out: 160 samples give 320 input bytes and 160 output
    // bytes.
    se->inBufSize = params->frameSize * 2;
    se->outBufSize = params->frameSize;
    return se;
}

int Senc1_process(Senc1_Handle hSe, Buffer_Handle hInBuf, Buffer_Handle hOutBuf)
{
    assert(hSe != nullptr && hInBuf != nullptr && hOutBuf != nullptr);
    assert(Buffer_getUserPtr(hInBuf) != nullptr && Buffer_getUserPtr(hOutBuf) != nullptr);
    const int32_t inBytes = Buffer_getNumBytesUsed(hInBuf);
    const int32_t outSize = Buffer_getSize(hOutBuf);
    // The message carries physical addresses only; a lookup that yields 0 makes the call fail with
    // Dmai_EINVAL before any message is allocated.
    uint32_t inPhys = Memory_getBufferPhysicalAddress(Buffer_getUserPtr(hInBuf), inBytes, nullptr);
    uint32_t outPhys = Memory_getBufferPhysicalAddress(Buffer_getUserPtr(hOutBuf), outSize, nullptr);
    if (inBytes <= 0 || inPhys == 0 || outPhys == 0) {
        trace_print(&dmai_trace_mask, TRACE_ERROR, "[Senc1] Buffers must be contiguous and hold data\n");
        return Dmai_EINVAL;
    }
    VISA_Msg msg = VISA_allocMsg(hSe->hEncode);
    if (msg == nullptr) {
        trace_print(&dmai_trace_mask, TRACE_ERROR, "[Senc1] No message for the speech encoder\n");
        return Dmai_EFAIL;
    }
    bytes::put32le(msg + VISA_MSGCMDOFFSET, kCmdProcess);
    bytes::put32le(msg + word(12), inPhys);
    bytes::put32le(msg + word(13), static_cast<uint32_t>(inBytes));
    bytes::put32le(msg + word(14), outPhys);
    bytes::put32le(msg + word(15), static_cast<uint32_t>(outSize));
    VISA_enter(hSe->hEncode);
    XDAS_Int32 status = VISA_call(hSe->hEncode, &msg);
    VISA_exit(hSe->hEncode);
    // Read before VISA_freeMsg, since the reply lives in the message buffer.
    int32_t generated = static_cast<int32_t>(bytes::get32le(msg + word(16)));
    VISA_freeMsg(hSe->hEncode, msg);
    // The reported length must fit the output buffer: with outSize 160, a reply of 200 or -1
    // fails, and the output byte count is left as it was.
    if (status != 0 || generated < 0 || generated > outSize) {
        trace_print(&dmai_trace_mask, TRACE_ERROR, "[Senc1] SPHENC1_process() failed with error (%d), %d bytes\n",
                    status, generated);
        return Dmai_EFAIL;
    }
    Buffer_setNumBytesUsed(hOutBuf, generated);
    return Dmai_EOK;
}

int Senc1_delete(Senc1_Handle hSe)
{
    if (hSe == nullptr)
        return Dmai_EOK;
    if (hSe->hEncode != nullptr)
        VISA_delete(hSe->hEncode);
    delete hSe;
    return Dmai_EOK;
}

int32_t Senc1_getInBufSize(Senc1_Handle hSe)
{
    assert(hSe != nullptr);
    return hSe->inBufSize;
}

int32_t Senc1_getOutBufSize(Senc1_Handle hSe)
{
    assert(hSe != nullptr);
    return hSe->outBufSize;
}
