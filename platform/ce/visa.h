// Generic remote-call layer (VISA) for algorithms that bring their own stubs.
//
// A remote algorithm of the engine's algorithm table names its interface and
// its stub function table (for "bob": "ti.sdo.extensions.bob.IBOB" and
// `BOB_STUBS`, which the bob extension defines in the global namespace with
// external linkage, not const, in the same source file as BOB_create so that
// a static link keeps it; its first member is an IALG_Fxns. The engine table
// refers to it weakly: a program without it gets a null VISA_getAlgFxns).
// A stub packs one call
// into a message of the size fixed at creation, sends it with VISA_call and
// reads the reply. Message layout: bytes 0-39 are the framework's header
// (written and read by the framework only), word 10 (bytes 40-43) the command,
// word 11 the status that the DSP side writes, the rest the algorithm's own;
// all words little-endian.
#pragma once

#include "platform/ce/engine.h"
#include "platform/ce/xdm.h"

struct VISA_Obj;
using VISA_Handle = VISA_Obj *;

// A message: its bytes, as many as the instance's message size.
using VISA_Msg = XDAS_UInt8 *;

inline constexpr int VISA_MSGHEADERSIZE = 40;
inline constexpr int VISA_MSGCMDOFFSET = 40;
inline constexpr int VISA_MSGSTATUSOFFSET = 44;

// Messages each instance can have out at once.
inline constexpr int VISA_MSGPOOLSIZE = 4;

// Creates the remote algorithm `name` of the engine: `params` begins with its
// 32-bit size member; `msgSize` is the message size that the algorithm's
// DSP side expects; `iface` must be the interface name of the algorithm table.
// Null on failure (Engine_getLastError tells why).
VISA_Handle VISA_create(Engine_Handle engine, const char *name, const void *params, int msgSize,
                        const char *iface);
void VISA_delete(VISA_Handle visa);

// The algorithm's stub table and the handle to pass to its entries (for a
// remote algorithm, the VISA handle itself); null when unknown.
IALG_Fxns *VISA_getAlgFxns(VISA_Handle visa);
IALG_Handle VISA_getAlgHandle(VISA_Handle visa);

// Bracket each call through the stub table.
void VISA_enter(VISA_Handle visa);
void VISA_exit(VISA_Handle visa);

// A zeroed message of the instance's size from its pool, or null when all are out.
VISA_Msg VISA_allocMsg(VISA_Handle visa);

// Sends *msg to the DSP side and waits for the reply. The reply may come back
// in another message of the pool: *msg is updated, and the message sent is
// returned to the pool. Result: the reply's status word, or -1 when the
// exchange failed (no server, a message not of this instance).
XDAS_Int32 VISA_call(VISA_Handle visa, VISA_Msg *msg);

// Returns a message to the pool (null is ignored).
void VISA_freeMsg(VISA_Handle visa, VISA_Msg msg);
