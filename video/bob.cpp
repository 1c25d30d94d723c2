/*
 * Routes calls to the remote deinterlacer and builds and reads its 88-byte messages. BOB_process
 * and BOB_control find the instance's stub table and wrap the call in VISA_enter and VISA_exit.
 * The stubs, reached through BOB_STUBS, each allocate a message, fill it with a bob_put_* writer,
 * exchange it with VISA_call and free it. The process stub first translates the three buffer
 * addresses to physical ones and sends nothing when any translation fails. Each word is written
 * little-endian at a fixed byte offset, checked at compile time against the framework's command
 * offset and the message size.
 */
#include "video/bob.h"

#include <cassert>
#include <cstdio>

#include "base/bytes.h"
#include "platform/ce/memory.h"

namespace {

// Byte offsets of the message words after the framework's header.
constexpr int word(int n) { return 4 * n; }
// Byte 40; word 11, the DSP's status, is never written here.
constexpr int kCommand = word(10);
constexpr int kInBuf = word(12);
constexpr int kOutBuf1 = word(13);
constexpr int kOutBuf2 = word(14);
constexpr int kInArgs = word(15);
// Bytes 84 to 87, the last word of the 88-byte message.
constexpr int kValidBytes = word(21);
// A message carries one kind of call, so the control id reuses the process call's word 12.
constexpr int kControlId = word(12);
constexpr int kControlParam = word(13);

// A change of the framework's command offset or of the message size then fails the build instead
// of writing off the layout.
static_assert(kCommand == VISA_MSGCMDOFFSET);
static_assert(kValidBytes + 4 == BOB_MSGSIZE);

constexpr XDAS_Int32 kNoMessage = -2;   // no message free, or a buffer the DSP cannot reach
constexpr XDAS_Int32 kNoCall = -1;      // null handle or no stubs

}  // namespace

// {8, 1}: the record's size and mode 1.
const BOB_Params BOB_PARAMS = {sizeof(BOB_Params), 1};

// The implementation id is the table's own address; the remaining algorithm entries are
// value-initialised to null.
IBOB_Fxns BOB_STUBS = {
    {&BOB_STUBS, {}},
    BOB_processStub,
    BOB_controlStub,
};

void bob_put_process_msg(uint8_t *msg, uint32_t inPhys, uint32_t out1Phys, uint32_t out2Phys,
                         const BOB_InArgs &inArgs)
{
    bytes::put32le(msg + kCommand, BOB_CMD_PROCESS);
    bytes::put32le(msg + kInBuf, inPhys);
    bytes::put32le(msg + kOutBuf1, out1Phys);
    bytes::put32le(msg + kOutBuf2, out2Phys);
    // Struct order is word order: inBufSize at byte 60 (word 15), hSize at byte 72 (word 18),
    // topFldFirst at byte 80 (word 20).
    const XDAS_Int32 args[] = {inArgs.inBufSize, inArgs.outBufSize, inArgs.reserved,
                               inArgs.hSize,     inArgs.vSize,      inArgs.topFldFirst};
    for (int i = 0; i < 6; ++i)
        bytes::put32le(msg + kInArgs + word(i), static_cast<uint32_t>(args[i]));
}

void bob_put_control_msg(uint8_t *msg, XDAS_Int32 id, XDAS_Int32 firstParamWord)
{
    bytes::put32le(msg + kControlId, static_cast<uint32_t>(id));
    bytes::put32le(msg + kControlParam, static_cast<uint32_t>(firstParamWord));
    bytes::put32le(msg + kCommand, BOB_CMD_CONTROL);
}

XDAS_Int32 bob_get_valid_bytes(const uint8_t *msg)
{
    // Read whatever status the exchange returned.
    return static_cast<XDAS_Int32>(bytes::get32le(msg + kValidBytes));
}

BOB_Handle BOB_create(Engine_Handle engine, const char *name, const BOB_Params *params)
{
    // A null params selects BOB_PARAMS.
    if (params == nullptr)
        params = &BOB_PARAMS;
    // BOB_MSGSIZE makes each message 88 bytes, the size the offsets above are checked against.
    return VISA_create(engine, name, params, BOB_MSGSIZE, BOB_INTERFACE);
}

void BOB_delete(BOB_Handle handle)
{
    VISA_delete(handle);
}

namespace {

// The stub table and the algorithm handle of an instance, or null.
IBOB_Fxns *stubs_of(BOB_Handle handle, IALG_Handle *alg)
{
    if (handle == nullptr)
        return nullptr;
    IALG_Fxns *fxns = VISA_getAlgFxns(handle);
    *alg = VISA_getAlgHandle(handle);
    if (fxns == nullptr || *alg == nullptr)
        return nullptr;
    // A remote algorithm's table begins with the instance interface.
    return reinterpret_cast<IBOB_Fxns *>(fxns);
}

}  // namespace

XDAS_Int32 BOB_process(BOB_Handle handle, XDAS_Int8 *inBuf, XDAS_Int8 *outBuf1, XDAS_Int8 *outBuf2,
                       const BOB_InArgs *inArgs, BOB_OutArgs *outArgs)
{
    IALG_Handle alg = nullptr;
    IBOB_Fxns *fxns = stubs_of(handle, &alg);
    // -1 also when the table lacks a process stub.
    if (fxns == nullptr || fxns->process == nullptr)
        return kNoCall;
    VISA_enter(handle);
    XDAS_Int32 status = fxns->process(alg, inBuf, outBuf1, outBuf2, inArgs, outArgs);
    VISA_exit(handle);
    return status;
}

XDAS_Int32 BOB_control(BOB_Handle handle, XDAS_Int32 id, const BOB_DynParams *params)
{
    IALG_Handle alg = nullptr;
    IBOB_Fxns *fxns = stubs_of(handle, &alg);
    if (fxns == nullptr || fxns->control == nullptr)
        return kNoCall;
    VISA_enter(handle);
    XDAS_Int32 status = fxns->control(alg, id, params);
    VISA_exit(handle);
    return status;
}

XDAS_Int32 BOB_processStub(IALG_Handle handle, XDAS_Int8 *inBuf, XDAS_Int8 *outBuf1, XDAS_Int8 *outBuf2,
                           const BOB_InArgs *inArgs, BOB_OutArgs *outArgs)
{
    assert(inArgs != nullptr && outArgs != nullptr);
    auto visa = static_cast<VISA_Handle>(handle);
    VISA_Msg msg = VISA_allocMsg(visa);
    if (msg == nullptr)
        return kNoMessage;

    // Each buffer is checked over the size inArgs names; a zero result means no usable physical
    // address.
    const uint32_t inPhys = Memory_getBufferPhysicalAddress(inBuf, inArgs->inBufSize, nullptr);
    if (inPhys == 0) {
        printf("ERROR: Memory_getBufferPhysicalAddress inBufSize=%d\n", inArgs->inBufSize);
        // The message is freed on every early return, so a failed translation uses up no message.
        VISA_freeMsg(visa, msg);
        return kNoMessage;
    }
    const uint32_t out1Phys = Memory_getBufferPhysicalAddress(outBuf1, inArgs->outBufSize, nullptr);
    if (out1Phys == 0) {
        printf("ERROR: Memory_getBufferPhysicalAddress outBuf1Size=%d\n", inArgs->outBufSize);
        VISA_freeMsg(visa, msg);
        return kNoMessage;
    }
    const uint32_t out2Phys = Memory_getBufferPhysicalAddress(outBuf2, inArgs->outBufSize, nullptr);
    if (out2Phys == 0) {
        printf("ERROR: Memory_getBufferPhysicalAddress outBuf2Size=%d\n", inArgs->outBufSize);
        VISA_freeMsg(visa, msg);
        return kNoMessage;
    }
    bob_put_process_msg(msg, inPhys, out1Phys, out2Phys, *inArgs);

    // The reply may come back in another message: read it through msg.
    const XDAS_Int32 status = VISA_call(visa, &msg);
    // Read through msg after the call, since VISA_call may replace the message with the reply.
    outArgs->outBufValidBytes = bob_get_valid_bytes(msg);
    VISA_freeMsg(visa, msg);
    return status;
}

XDAS_Int32 BOB_controlStub(IALG_Handle handle, XDAS_Int32 id, const BOB_DynParams *params)
{
    assert(params != nullptr);
    auto visa = static_cast<VISA_Handle>(handle);
    VISA_Msg msg = VISA_allocMsg(visa);
    if (msg == nullptr)
        return kNoMessage;
    // Only the parameter record's first word travels.
    bob_put_control_msg(msg, id, params->size);
    const XDAS_Int32 status = VISA_call(visa, &msg);
    VISA_freeMsg(visa, msg);
    return status;
}
