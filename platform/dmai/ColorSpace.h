// Colour spaces (pixel layouts) of the media-interface library's graphics buffers.
#pragma once

#include <cstdint>

#include "platform/dmai/dmai_base.h"

typedef int32_t ColorSpace_Type;

enum {
    ColorSpace_YUV420PSEMI = 0,  // 4:2:0 semi-planar: luma plane, then interleaved Cb/Cr at half height
    ColorSpace_YUV422PSEMI = 1,  // 4:2:2 semi-planar: luma plane, then interleaved Cb/Cr at full height
    ColorSpace_UYVY = 2,         // 4:2:2 interleaved U Y V Y
};

// Bits per pixel of the first (luma or only) plane: 8 for the semi-planar
// layouts, 16 for UYVY; Dmai_EINVAL for an unknown colour space.
int ColorSpace_getBpp(ColorSpace_Type colorSpace);
