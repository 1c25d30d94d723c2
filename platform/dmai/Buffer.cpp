/*
 * Creates and frees media buffers and reads and sets their fields. dmai_buffer_create does the
 * work for both lone buffers and table members, recording the owning table and id. A buffer that
 * owns its memory gets it from Memory_alloc with its stored memory parameters, and
 * dmai_buffer_free hands it back with the same size and parameters. Reference buffers take their
 * pointer and size later through the setters.
 */
#include "platform/dmai/Buffer.h"

#include <cassert>
#include <new>

#include "platform/dmai/buffer_object.h"
#include "platform/dmai/dmai_trace.h"

const Buffer_Attrs Buffer_Attrs_DEFAULT = {
    {Memory_CONTIGPOOL, Memory_CACHED, Memory_DEFAULTALIGNMENT, 0},
    Buffer_Type_BASIC,
    false,
};

Buffer_Handle dmai_buffer_create(int32_t size, const Buffer_Attrs *attrs, BufTab_Handle owner, int id)
{
    assert(attrs != nullptr);
    if (attrs->type != Buffer_Type_BASIC && attrs->type != Buffer_Type_GRAPHICS) {
        trace_print(&dmai_trace_mask, TRACE_ERROR, "[Buffer] Unknown buffer type %d\n", attrs->type);
        return nullptr;
    }
    // Size 0 passes only for reference buffers, whose size is set later; a negative size always
    // fails.
    if (size < 0 || (size == 0 && !attrs->reference)) {
        trace_print(&dmai_trace_mask, TRACE_ERROR, "[Buffer] Invalid buffer size %d\n", size);
        return nullptr;
    }
    Buffer_Object *b = new (std::nothrow) Buffer_Object;
    if (b == nullptr) {
        trace_print(&dmai_trace_mask, TRACE_ERROR, "[Buffer] Failed to allocate space for Buffer Object\n");
        return nullptr;
    }
    b->type = attrs->type;
    b->size = size;
    b->numBytesUsed = size;
    b->memParams = attrs->memParams;
    b->reference = attrs->reference;
    b->id = id;
    b->bufTab = owner;
    // createdDim keeps the starting window so BufferGfx_resetDimensions can return to it after
    // BufferGfx_setDimensions has moved dim.
    if (attrs->type == Buffer_Type_GRAPHICS) {
        // A graphics Buffer_Attrs is the first member of its BufferGfx_Attrs.
        const auto *gfx = reinterpret_cast<const BufferGfx_Attrs *>(attrs);
        b->colorSpace = gfx->colorSpace;
        b->dim = gfx->dim;
        b->createdDim = gfx->dim;
    }
    if (!b->reference) {
        b->userPtr = static_cast<int8_t *>(Memory_alloc(static_cast<unsigned>(size), &b->memParams));
        if (b->userPtr == nullptr) {
            trace_print(&dmai_trace_mask, TRACE_ERROR,
                        "[Buffer] Failed to allocate memory of %d bytes for the buffer\n", size);
            // Frees the object alone, as no memory was obtained for it.
            delete b;
            return nullptr;
        }
    }
    return b;
}

void dmai_buffer_free(Buffer_Handle hBuf)
{
    // Reference memory belongs to someone else, so it is never handed to Memory_free; the size
    // passed is the allocation size, which Buffer_setSize cannot change for a buffer that owns its
    // memory.
    if (!hBuf->reference && hBuf->userPtr != nullptr)
        Memory_free(hBuf->userPtr, static_cast<unsigned>(hBuf->size), &hBuf->memParams);
    delete hBuf;
}

Buffer_Handle Buffer_create(int32_t size, const Buffer_Attrs *attrs)
{
    return dmai_buffer_create(size, attrs, nullptr, 0);
}

int Buffer_delete(Buffer_Handle hBuf)
{
    if (hBuf == nullptr)
        return Dmai_EOK;
    // The table keeps this handle and would free it a second time in BufTab_delete.
    if (hBuf->bufTab != nullptr) {
        trace_print(&dmai_trace_mask, TRACE_ERROR,
                    "[Buffer] Buffer %d belongs to a buffer table; delete the table\n", hBuf->id);
        return Dmai_EINVAL;
    }
    dmai_buffer_free(hBuf);
    return Dmai_EOK;
}

int8_t *Buffer_getUserPtr(Buffer_Handle hBuf)
{
    assert(hBuf != nullptr);
    return hBuf->userPtr;
}

int32_t Buffer_getSize(Buffer_Handle hBuf)
{
    assert(hBuf != nullptr);
    return hBuf->size;
}

Buffer_Type Buffer_getType(Buffer_Handle hBuf)
{
    assert(hBuf != nullptr);
    return hBuf->type;
}

int32_t Buffer_getNumBytesUsed(Buffer_Handle hBuf)
{
    assert(hBuf != nullptr);
    return hBuf->numBytesUsed;
}

int Buffer_setNumBytesUsed(Buffer_Handle hBuf, int32_t numBytes)
{
    assert(hBuf != nullptr);
    // Only the upper bound is asserted; negative counts are accepted.
    assert(numBytes <= hBuf->size);
    hBuf->numBytesUsed = numBytes;
    return Dmai_EOK;
}

int Buffer_setUserPtr(Buffer_Handle hBuf, int8_t *ptr)
{
    assert(hBuf != nullptr);
    if (!hBuf->reference)
        return Dmai_EINVAL;
    hBuf->userPtr = ptr;
    return Dmai_EOK;
}

int Buffer_setSize(Buffer_Handle hBuf, int32_t size)
{
    assert(hBuf != nullptr);
    if (!hBuf->reference || size < 0)
        return Dmai_EINVAL;
    hBuf->size = size;
    // Keeps numBytesUsed at most size: with size 100 and 80 bytes in use, a new size of 50 leaves
    // 50 in use.
    if (hBuf->numBytesUsed > size)
        hBuf->numBytesUsed = size;
    return Dmai_EOK;
}

int Buffer_getId(Buffer_Handle hBuf)
{
    assert(hBuf != nullptr);
    return hBuf->id;
}

BufTab_Handle Buffer_getBufTab(Buffer_Handle hBuf)
{
    assert(hBuf != nullptr);
    return hBuf->bufTab;
}
