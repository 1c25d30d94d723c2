// Client of the field-splitting deinterlacer "bob" on the DSP: one instance
// per process with its own engine handle on "encode1080p", the algorithm
// instance and three contiguous buffers of its own.
//
// The video thread initialises it at its start (whether or not deinterlacing
// is on), splits each captured picture into its two fields with
// bobCE_Process when deinterlacing is on, and deletes it on its way out.
#pragma once

#include <cstdint>

#include "platform/ce/engine.h"

// Bytes of each of the client's buffers, and the sizes every split request names.
inline constexpr int32_t BOBCE_BUF_SIZE = 524880;

// Allocates the three buffers, opens the engine and creates "bob". 0; -1 when
// a buffer allocation fails; -2 when the engine does not open; -3 when the
// algorithm is not created. Whatever was obtained stays recorded for bobCE_Delete.
int32_t bobCE_Initialize(void);

// Splits the interlaced 4:2:2 semi-planar picture in inBuf into its first field
// (outBuf1) and its second field (outBuf2), each line-doubled to the full
// picture height, under the DSP lock. The buffers must be physically
// contiguous over BOBCE_BUF_SIZE bytes. 0, or the call's non-zero status
// (negative: failed on this side; positive: the DSP side's own).
int32_t bobCE_Process(int8_t *inBuf, int8_t *outBuf1, int8_t *outBuf2);

// Releases everything bobCE_Initialize obtained; 0.
int32_t bobCE_Delete(void);

// Copies the DSP server's trace of the engine to standard output, each line
// prefixed "[DSP] ", with the calling thread's own trace lines muted meanwhile.
void bobCE_TraceToStdout(Engine_Handle engine);

// The client's own buffers (null before initialisation).
int8_t *bobCE_GetInBuf(void);
int8_t *bobCE_GetOutBuf1(void);
int8_t *bobCE_GetOutBuf2(void);
