/*
 * Sets, checks and prints the H.264 settings of the VideoEnv record. init_video_env writes fixed
 * defaults, check_video_env replaces each setting outside its allowed values, and print_video_env
 * lists the main ones. The check's replacements differ from init's defaults in places:
 * intraFrameInterval falls back to 60 instead of gbl_gop_size, Intra8x8EnableFlag to 1 instead of
 * 3, and ScalingMatType to 0 instead of 2.
 */
#include "video/video_env.h"

#include <cassert>
#include <cstdio>

#include "core/startup.h"

void init_video_env(VideoEnv *envp)
{
    assert(envp != nullptr);
    envp->profileIdc = 100;
    envp->levelIdc = 40;
    envp->ScalingMatType = 2;
    envp->EntropyCodingMode = 1;
    envp->refFrameRate = 30000;
    envp->intraFrameInterval = gbl_gop_size;
    envp->Intra8x8EnableFlag = 3;
    envp->Transform8x8DisableFlag = 0;
    envp->QPFixed = 28;
    envp->videoBitRate = 0;
    envp->Interlaced = 0;
    envp->BFramesCount = 0;
    envp->yuv_planar = 0;
    envp->PicAFF = 0;
}

namespace {

// Brings v into lo..hi; prints the message with the old value when it was outside.
void clamp_setting(int32_t &v, int32_t lo, int32_t hi, const char *message)
{
    // Example: BFramesCount 5 prints "… : 5" and becomes 2, −1 becomes 0, and values in range pass
    // silently.
    if (v >= lo && v <= hi)
        return;
    printf(message, v);
    v = v < lo ? lo : hi;
}

}  // namespace

void check_video_env(VideoEnv *envp)
{
    assert(envp != nullptr);
    VideoEnv &e = *envp;
    // Only profiles 66, 77 and 100 are kept. Any other value becomes 100.
    if (e.profileIdc != 66 && e.profileIdc != 77 && e.profileIdc != 100) {
        printf("Error in profileIdc:%d\n", e.profileIdc);
        e.profileIdc = 100;
    }
    if (e.levelIdc != 30 && e.levelIdc != 31 && e.levelIdc != 32 && e.levelIdc != 40) {
        printf("Error in videoEnv->levelIdc : %d\n", e.levelIdc);
        e.levelIdc = 40;
    }
    if (!((e.ScalingMatType >= 0 && e.ScalingMatType <= 6) || e.ScalingMatType == 50 ||
          e.ScalingMatType == 100)) {
        printf("Error in videoEnv->ScalingMatType\t: %d\n", e.ScalingMatType);
        e.ScalingMatType = 0;
    }
    if (e.EntropyCodingMode != 0 && e.EntropyCodingMode != 1) {
        printf("Error in videoEnv->EntropyCodingMode\t: %d\n", e.EntropyCodingMode);
        e.EntropyCodingMode = 1;
    }
    // The allowed range is 30000 to 90000 inclusive, in frames per 1000 s, that is 30 to 90 frames
    // per second.
    if (e.refFrameRate < 30000 || e.refFrameRate > 90000) {
        printf("Error in videoEnv->refFrameRate\t\t: %d\n", e.refFrameRate);
        e.refFrameRate = 30000;
    }
    // Only negative values are replaced. Zero and any positive length pass.
    if (e.intraFrameInterval < 0) {
        printf("Error in videoEnv->intraFrameInterval\t\t: %d\n", e.intraFrameInterval);
        e.intraFrameInterval = 60;
    }
    if (e.Intra8x8EnableFlag < 0 || e.Intra8x8EnableFlag > 3) {
        printf("Error in videoEnv->Intra8x8EnableFlag\t\t: %d\n", e.Intra8x8EnableFlag);
        e.Intra8x8EnableFlag = 1;
    }
    if (e.Transform8x8DisableFlag != 0 && e.Transform8x8DisableFlag != 1) {
        printf("Error in videoEnv->Transform8x8DisableFlag\t: %d\n", e.Transform8x8DisableFlag);
        e.Transform8x8DisableFlag = 0;
    }
    // QPFixed and videoBitRate are not checked.
    clamp_setting(e.Interlaced, 0, 1, "Error in videoEnv->Interlaced : %d\n");
    clamp_setting(e.yuv_planar, 0, 1, "Error in videoEnv->yuv_planar: %d\n");
    clamp_setting(e.PicAFF, 0, 1, "Error in videoEnv->PicAFF: %d\n");
    clamp_setting(e.BFramesCount, 0, 2, "Error in videoEnv->BFramesCount : %d\n");
}

void print_video_env(const VideoEnv *envp)
{
    assert(envp != nullptr);
    // Eleven settings are listed. BFramesCount, yuv_planar and PicAFF are not printed.
    const struct {
        const char *name;
        int32_t value;
    } lines[] = {
        {"profileIdc", envp->profileIdc},
        {"levelIdc", envp->levelIdc},
        {"ScalingMatType", envp->ScalingMatType},
        {"EntropyCodingMode", envp->EntropyCodingMode},
        {"refFrameRate", envp->refFrameRate},
        {"intraFrameInterval", envp->intraFrameInterval},
        {"Intra8x8EnableFlag", envp->Intra8x8EnableFlag},
        {"Transform8x8DisableFlag", envp->Transform8x8DisableFlag},
        {"QPFixed", envp->QPFixed},
        {"videoBitRate", envp->videoBitRate},
        {"Interlaced", envp->Interlaced},
    };
    for (const auto &l : lines)
        printf("videoEnv->%s\t\t\t= %d\n", l.name, l.value);
}
