/*
 * Bits per pixel of the first plane: 8 for the semi-planar luma plane, 16 for UYVY, Dmai_EINVAL
 * otherwise.
 */
#include "platform/dmai/ColorSpace.h"

int ColorSpace_getBpp(ColorSpace_Type colorSpace)
{
    switch (colorSpace) {
    case ColorSpace_YUV420PSEMI: return 8;
    case ColorSpace_YUV422PSEMI: return 8;
    case ColorSpace_UYVY: return 16;
    default: return Dmai_EINVAL;
    }
}
