/*
 * Computes picture sizes for a video standard and colour space, and manages a graphics buffer's
 * visible window. The sizes build on each other: line length from width and bits per pixel,
 * dimensions from the standard's resolution, and total bytes from line length, height and the
 * colour space's plane layout. The window setter checks against the buffer's own colour space and
 * size. The buffer's starting window is kept so that reset can restore it.
 */
#include "platform/dmai/BufferGfx.h"

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "platform/dmai/buffer_object.h"
#include "platform/dmai/dmai_trace.h"

// Buffer_create reads a graphics Buffer_Attrs as the start of its BufferGfx_Attrs.
static_assert(std::is_standard_layout_v<BufferGfx_Attrs> && offsetof(BufferGfx_Attrs, bAttrs) == 0);

const BufferGfx_Attrs BufferGfx_Attrs_DEFAULT = {
    {{Memory_CONTIGPOOL, Memory_CACHED, Memory_DEFAULTALIGNMENT, 0}, Buffer_Type_GRAPHICS, false},
    ColorSpace_UYVY,
    {0, 0, 0, 0, 0},
};

Buffer_Attrs *BufferGfx_getBufferAttrs(BufferGfx_Attrs *gfxAttrs)
{
    // Returns null for a non-graphics type, since dmai_buffer_create reads the colour space and
    // window only from graphics-typed attributes.
    if (gfxAttrs == nullptr || gfxAttrs->bAttrs.type != Buffer_Type_GRAPHICS)
        return nullptr;
    return &gfxAttrs->bAttrs;
}

int32_t BufferGfx_calcLineLength(int32_t width, ColorSpace_Type colorSpace)
{
    int bpp = ColorSpace_getBpp(colorSpace);
    if (bpp < 0 || width < 0)
        return Dmai_EINVAL;
    // Widened to 64 bits before multiplying; for width 720, UYVY (16 bpp) gives 1440 bytes and
    // YUV422PSEMI (8 bpp) gives 720.
    return static_cast<int32_t>(int64_t{width} * bpp / 8);
}

int BufferGfx_calcDimensions(VideoStd_Type videoStd, ColorSpace_Type colorSpace,
                             BufferGfx_Dimensions *dim)
{
    assert(dim != nullptr);
    int32_t width = 0;
    int32_t height = 0;
    if (VideoStd_getResolution(videoStd, &width, &height) < 0)
        return Dmai_EINVAL;
    int32_t lineLength = BufferGfx_calcLineLength(width, colorSpace);
    if (lineLength < 0)
        return Dmai_EINVAL;
    *dim = BufferGfx_Dimensions{0, 0, width, height, lineLength};
    return Dmai_EOK;
}

int32_t BufferGfx_calcSize(VideoStd_Type videoStd, ColorSpace_Type colorSpace)
{
    BufferGfx_Dimensions dim{};
    if (BufferGfx_calcDimensions(videoStd, colorSpace, &dim) < 0)
        return Dmai_EINVAL;
    // For 720 x 576 in YUV420PSEMI the line is 720 bytes, the plane 414720 bytes and the total
    // 622080 with the half-size chroma plane; UYVY is one plane of 1440-byte lines.
    int64_t plane = int64_t{dim.lineLength} * dim.height;
    switch (colorSpace) {
    case ColorSpace_YUV420PSEMI: return static_cast<int32_t>(plane * 3 / 2);
    case ColorSpace_YUV422PSEMI: return static_cast<int32_t>(plane * 2);
    case ColorSpace_UYVY: return static_cast<int32_t>(plane);
    default: return Dmai_EINVAL;
    }
}

ColorSpace_Type BufferGfx_getColorSpace(Buffer_Handle hBuf)
{
    assert(hBuf != nullptr && hBuf->type == Buffer_Type_GRAPHICS);
    return hBuf->colorSpace;
}

int BufferGfx_getDimensions(Buffer_Handle hBuf, BufferGfx_Dimensions *dim)
{
    assert(hBuf != nullptr && hBuf->type == Buffer_Type_GRAPHICS);
    assert(dim != nullptr);
    *dim = hBuf->dim;
    return Dmai_EOK;
}

int BufferGfx_setDimensions(Buffer_Handle hBuf, const BufferGfx_Dimensions *dim)
{
    assert(hBuf != nullptr && hBuf->type == Buffer_Type_GRAPHICS);
    assert(dim != nullptr);
    int bpp = ColorSpace_getBpp(hBuf->colorSpace);
    if (bpp < 0)
        return Dmai_EINVAL;
    const BufferGfx_Dimensions &d = *dim;
    bool fits = d.x >= 0 && d.y >= 0 && d.width > 0 && d.height > 0 && d.lineLength > 0;
    if (fits) {
        // Right edge of the window within a line, and its last line within the buffer.
        int64_t lineEnd = (int64_t{d.x} + d.width) * bpp / 8;
        int64_t lastByte = (int64_t{d.y} + d.height - 1) * d.lineLength + lineEnd;
        // Example, 8 bpp and line length 720: x 8 with width 704 ends at byte 712; y 0 with height
        // 576 ends at 575 x 720 + 712 = 414712, which must not exceed the size.
        fits = lineEnd <= d.lineLength && lastByte <= hBuf->size;
    }
    if (!fits) {
        trace_print(&dmai_trace_mask, TRACE_ERROR,
                    "[BufferGfx] Window %dx%d at (%d,%d), line length %d, does not fit the buffer of %d bytes\n",
                    d.width, d.height, d.x, d.y, d.lineLength, hBuf->size);
        return Dmai_EINVAL;
    }
    hBuf->dim = d;
    return Dmai_EOK;
}

int BufferGfx_resetDimensions(Buffer_Handle hBuf)
{
    assert(hBuf != nullptr && hBuf->type == Buffer_Type_GRAPHICS);
    hBuf->dim = hBuf->createdDim;
    return Dmai_EOK;
}
