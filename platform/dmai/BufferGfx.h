// Graphics buffers: media buffers holding a picture in one colour space, with
// a visible window (dimensions) that callers may move.
//
// Sizes for a video standard: a picture of width x height has lines of
// BufferGfx_calcLineLength(width) bytes; the 4:2:2 semi-planar layout keeps
// the luma plane at offset 0 and the chroma plane (interleaved Cb/Cr, as many
// lines as the luma plane) right behind it, so a D1 PAL picture takes
// 720 x 576 x 2 = 829440 bytes.
#pragma once

#include <cstdint>

#include "platform/dmai/Buffer.h"
#include "platform/dmai/ColorSpace.h"
#include "platform/dmai/VideoStd.h"

// The visible window: origin in pixels and lines, size, and the line length
// (pitch) of the first plane in bytes.
struct BufferGfx_Dimensions {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
    int32_t lineLength;
};

struct BufferGfx_Attrs {
    Buffer_Attrs bAttrs;  // first member: BufferGfx_getBufferAttrs hands it to Buffer_create/BufTab_create
    ColorSpace_Type colorSpace;
    BufferGfx_Dimensions dim;  // the window at creation, and what BufferGfx_resetDimensions returns to
};

// Contiguous graphics buffer, colour space UYVY, all dimensions 0 (callers set
// colour space and dimensions before creating).
extern const BufferGfx_Attrs BufferGfx_Attrs_DEFAULT;

// The attributes as Buffer_Attrs, or null unless their type is graphics.
Buffer_Attrs *BufferGfx_getBufferAttrs(BufferGfx_Attrs *gfxAttrs);

// Bytes of one picture of the standard in the colour space; negative
// (Dmai_EINVAL) for an unknown standard or colour space.
int32_t BufferGfx_calcSize(VideoStd_Type videoStd, ColorSpace_Type colorSpace);

// The full picture of the standard: x 0, y 0, its width and height, the line
// length for the colour space. Dmai_EOK, or Dmai_EINVAL (dim untouched).
int BufferGfx_calcDimensions(VideoStd_Type videoStd, ColorSpace_Type colorSpace,
                             BufferGfx_Dimensions *dim);

// Bytes of one line of the first plane: width x bits per pixel / 8; negative
// (Dmai_EINVAL) for a negative width or an unknown colour space.
int32_t BufferGfx_calcLineLength(int32_t width, ColorSpace_Type colorSpace);

// Operations on a graphics buffer (asserted: a non-graphics buffer is a caller's error).
ColorSpace_Type BufferGfx_getColorSpace(Buffer_Handle hBuf);
int BufferGfx_getDimensions(Buffer_Handle hBuf, BufferGfx_Dimensions *dim);
// Dmai_EINVAL, dimensions unchanged, for a window that does not lie inside the
// buffer (negative origin, width or height not above 0, a line longer than the
// line length, or the last line beyond the buffer's size).
int BufferGfx_setDimensions(Buffer_Handle hBuf, const BufferGfx_Dimensions *dim);
// Back to the dimensions the buffer was created with.
int BufferGfx_resetDimensions(Buffer_Handle hBuf);
