/*
 * Maps each of the four standard codes to its picture size through one switch, and writes the
 * outputs only after a code matched.
 */
#include "platform/dmai/VideoStd.h"

#include <cassert>

int VideoStd_getResolution(VideoStd_Type videoStd, int32_t *width, int32_t *height)
{
    assert(width != nullptr && height != nullptr);
    int32_t w = 0;
    int32_t h = 0;
    switch (videoStd) {
    case VideoStd_D1_NTSC: w = 720; h = 480; break;
    case VideoStd_D1_PAL: w = 720; h = 576; break;
    case VideoStd_720P_60: w = 1280; h = 720; break;
    case VideoStd_1080P_30: w = 1920; h = 1080; break;
    // Any other code, such as 0, returns at once and leaves width and height untouched.
    default: return Dmai_EINVAL;
    }
    *width = w;
    *height = h;
    return Dmai_EOK;
}
