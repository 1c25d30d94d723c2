// Video standards of the media-interface library and their picture sizes.
#pragma once

#include <cstdint>

#include "platform/dmai/dmai_base.h"

typedef int32_t VideoStd_Type;

enum {
    VideoStd_D1_NTSC = 5,   // 720 x 480
    VideoStd_D1_PAL = 6,    // 720 x 576
    VideoStd_720P_60 = 9,   // 1280 x 720
    VideoStd_1080P_30 = 13  // 1920 x 1080
};

// Width and height of a standard's picture in pixels. Returns Dmai_EOK, or
// Dmai_EINVAL for a code that names no standard (width and height untouched).
int VideoStd_getResolution(VideoStd_Type videoStd, int32_t *width, int32_t *height);
