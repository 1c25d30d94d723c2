// The field-splitting deinterlacer "bob" of engine "encode1080p", interface
// "ti.sdo.extensions.bob.IBOB": a remote algorithm of the DSP server reached
// through the codec framework's generic remote-call layer (VISA).
//
// BOB_create/BOB_delete/BOB_process/BOB_control are thin wrappers around VISA;
// the stubs of the table BOB_STUBS pack one call into an 88-byte message of
// 22 little-endian words and read the reply:
//
//   word   process call                     control call
//   0-9    framework header (framework only) framework header
//   10     command 0                        command 1
//   11     status (DSP side)                status (DSP side)
//   12     physical address of inBuf        command id
//   13     physical address of outBuf1      first word of the parameter record
//   14     physical address of outBuf2      -
//   15-20  the six BOB_InArgs words         -
//   21     reply: outBufValidBytes          -
//
// Picture data never travels in the message: the DSP reads and writes the
// buffers in place through their physical addresses.
#pragma once

#include <cstdint>

#include "platform/ce/engine.h"
#include "platform/ce/visa.h"
#include "platform/ce/xdm.h"

inline constexpr const char *BOB_INTERFACE = "ti.sdo.extensions.bob.IBOB";
inline constexpr int BOB_MSGSIZE = 88;

// Commands of word 10.
enum : uint32_t {
    BOB_CMD_PROCESS = 0,
    BOB_CMD_CONTROL = 1,
};

// Control command ids (word 12 of a control call).
enum : XDAS_Int32 {
    BOB_GETSTATUS = 0,  // asks whether the instance is alive; sets nothing
};

// Create parameters: the record's size in bytes (8) and the mode (1).
struct BOB_Params {
    XDAS_Int32 size;
    XDAS_Int32 mode;
};
static_assert(sizeof(BOB_Params) == 8);

// What BOB_create uses when given no parameters: {8, 1}.
extern const BOB_Params BOB_PARAMS;

// Parameter record of a control call; only its first word travels.
struct BOB_DynParams {
    XDAS_Int32 size;
};

// Process arguments, copied word by word into words 15-20.
struct BOB_InArgs {
    XDAS_Int32 inBufSize;    // bytes of the input picture
    XDAS_Int32 outBufSize;   // bytes of each of the two field buffers
    XDAS_Int32 reserved;
    XDAS_Int32 hSize;        // picture width (and line length) in bytes
    XDAS_Int32 vSize;        // picture height in lines
    XDAS_Int32 topFldFirst;  // 1: the top field is the first one
};
static_assert(sizeof(BOB_InArgs) == 24);

// Process results, from word 21 of the reply.
struct BOB_OutArgs {
    XDAS_Int32 outBufValidBytes;
};

using BOB_Handle = VISA_Handle;

// The extension's remote function table: the algorithm-instance interface
// (its own address as implementation id, eight null entries), then the two stubs.
struct IBOB_Fxns {
    IALG_Fxns ialg;
    XDAS_Int32 (*process)(IALG_Handle handle, XDAS_Int8 *inBuf, XDAS_Int8 *outBuf1, XDAS_Int8 *outBuf2,
                          const BOB_InArgs *inArgs, BOB_OutArgs *outArgs);
    XDAS_Int32 (*control)(IALG_Handle handle, XDAS_Int32 id, const BOB_DynParams *params);
};

// The table the engine's algorithm table names for "bob".
extern IBOB_Fxns BOB_STUBS;

// The instance of the algorithm `name` of the engine, with `params` (null:
// BOB_PARAMS) and 88-byte messages; null on failure.
BOB_Handle BOB_create(Engine_Handle engine, const char *name, const BOB_Params *params);
void BOB_delete(BOB_Handle handle);

// One call through the stub table between VISA_enter and VISA_exit: the
// stub's result, or -1 for a null handle or an instance without stubs.
XDAS_Int32 BOB_process(BOB_Handle handle, XDAS_Int8 *inBuf, XDAS_Int8 *outBuf1, XDAS_Int8 *outBuf2,
                       const BOB_InArgs *inArgs, BOB_OutArgs *outArgs);
XDAS_Int32 BOB_control(BOB_Handle handle, XDAS_Int32 id, const BOB_DynParams *params);

// The stubs (reached through BOB_STUBS; the handle is the VISA handle). The
// process stub: -2 when no message is free or a buffer is not physically
// contiguous over its size (then nothing is sent), else the reply's status
// (-1 when the exchange failed). The control stub: -2 without a message, else
// the status.
XDAS_Int32 BOB_processStub(IALG_Handle handle, XDAS_Int8 *inBuf, XDAS_Int8 *outBuf1, XDAS_Int8 *outBuf2,
                           const BOB_InArgs *inArgs, BOB_OutArgs *outArgs);
XDAS_Int32 BOB_controlStub(IALG_Handle handle, XDAS_Int32 id, const BOB_DynParams *params);

// The message fields of one call, each written in exactly one place: the
// process request (words 10, 12-20), the control request (words 10, 12, 13),
// and the reply's outBufValidBytes (word 21). Other bytes are left as they are.
void bob_put_process_msg(uint8_t *msg, uint32_t inPhys, uint32_t out1Phys, uint32_t out2Phys,
                         const BOB_InArgs &inArgs);
void bob_put_control_msg(uint8_t *msg, XDAS_Int32 id, XDAS_Int32 firstParamWord);
XDAS_Int32 bob_get_valid_bytes(const uint8_t *msg);
