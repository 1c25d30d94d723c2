// The video thread's environment as the main thread hands it over, for the
// tests of the encoder settings.
#pragma once

#include <cstring>

#include "core/startup.h"
#include "video/video_env.h"

namespace video_test {

// Defaults with a GOP of 30, the configured bit rate, the picture size and
// standard, progressive input, PicAFF 1.
inline VideoEnv main_env(int videoStd, int width, int height)
{
    VideoEnv env;
    memset(&env, 0, sizeof env);
    gbl_gop_size = 30;
    init_video_env(&env);
    env.videoBitRate = 3651254;
    env.imageWidth = width;
    env.imageHeight = height;
    env.videoStd = videoStd;
    env.Interlaced = 0;
    env.PicAFF = 1;
    return env;
}

}  // namespace video_test
