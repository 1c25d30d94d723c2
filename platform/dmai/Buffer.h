// Media buffers of the media-interface library.
//
// A buffer is a block of memory with a size, a count of the bytes in use and a
// type: basic, or graphics (a picture with a colour space and a visible window,
// BufferGfx.h). By default the memory is physically contiguous, taken from the
// codec framework's contiguous memory, so that the DSP can reach it; a
// reference buffer has no memory of its own and points at memory that someone
// else owns (driver buffers mapped by the capture object).
#pragma once

#include <cstdint>

#include "platform/ce/memory.h"
#include "platform/dmai/dmai_base.h"

typedef struct Buffer_Object *Buffer_Handle;
typedef struct BufTab_Object *BufTab_Handle;

typedef int32_t Buffer_Type;
enum {
    Buffer_Type_BASIC = 0,
    Buffer_Type_GRAPHICS = 1,
};

// Buffer attributes. A Buffer_Attrs whose type is Buffer_Type_GRAPHICS must be
// the bAttrs member of a BufferGfx_Attrs (see BufferGfx_getBufferAttrs).
struct Buffer_Attrs {
    Memory_AllocParams memParams;  // codec framework memory: Memory_CONTIGPOOL/CONTIGHEAP or Memory_MALLOC
    Buffer_Type type;
    bool reference;  // no memory: user pointer and size are set with Buffer_setUserPtr/Buffer_setSize
};

// Contiguous memory, default alignment, basic type, owning its memory.
extern const Buffer_Attrs Buffer_Attrs_DEFAULT;

// A buffer of size bytes (> 0; a reference buffer may start with size 0), or
// null when the size or the attributes are refused or memory is short. A new
// buffer's bytes-in-use count is its size.
Buffer_Handle Buffer_create(int32_t size, const Buffer_Attrs *attrs);

// Frees the buffer and the memory it owns. A buffer of a table belongs to the
// table and is freed only by BufTab_delete: deleting it alone is refused
// (Dmai_EINVAL). Null is accepted.
int Buffer_delete(Buffer_Handle hBuf);

int8_t *Buffer_getUserPtr(Buffer_Handle hBuf);
int32_t Buffer_getSize(Buffer_Handle hBuf);
Buffer_Type Buffer_getType(Buffer_Handle hBuf);

// Bytes in use (for example an encoder's output length), at most the size
// (asserted). A negative count marks the content as invalid; readers check it.
int32_t Buffer_getNumBytesUsed(Buffer_Handle hBuf);
int Buffer_setNumBytesUsed(Buffer_Handle hBuf, int32_t numBytes);

// Reference buffers only (Dmai_EINVAL for a buffer that owns its memory).
int Buffer_setUserPtr(Buffer_Handle hBuf, int8_t *ptr);
int Buffer_setSize(Buffer_Handle hBuf, int32_t size);

// The buffer's index in its table (0 for a buffer of its own), and its table or null.
int Buffer_getId(Buffer_Handle hBuf);
BufTab_Handle Buffer_getBufTab(Buffer_Handle hBuf);
