// The buffer object shared by the buffer, graphics-buffer and table modules.
// Not for the system's code.
#pragma once

#include "platform/dmai/BufferGfx.h"

struct Buffer_Object {
    Buffer_Type type = Buffer_Type_BASIC;
    int32_t size = 0;
    int32_t numBytesUsed = 0;
    int8_t *userPtr = nullptr;
    Memory_AllocParams memParams{};
    bool reference = false;       // userPtr is not ours to free
    int id = 0;                   // index in bufTab
    BufTab_Handle bufTab = nullptr;
    // Graphics buffers only.
    ColorSpace_Type colorSpace = ColorSpace_UYVY;
    BufferGfx_Dimensions dim{};
    BufferGfx_Dimensions createdDim{};
};

// Buffer_create for a member of a table (id, owner), used by BufTab_create.
Buffer_Handle dmai_buffer_create(int32_t size, const Buffer_Attrs *attrs, BufTab_Handle owner, int id);
// Frees a buffer whatever its owner (BufTab_delete).
void dmai_buffer_free(Buffer_Handle hBuf);
