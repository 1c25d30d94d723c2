/*
 * Fills the H.264 encoder's static and dynamic create records from the video environment.
 * fill_h264_params zeroes both records, writes the fixed values, copies the environment's
 * settings, and then lets the profile and the standard override some of them. h264_frame_rate
 * gives the rate, in thousandths of a frame per second, that goes into both rate fields.
 */
#include "video/h264_settings.h"

#include <cassert>
#include <cstdio>
#include <cstring>

#include "core/shared_state.h"

namespace {

constexpr int STD_D1_PAL = 6;
constexpr int STD_720P_60 = 9;

// Values of the create record's inputContentType.
constexpr int32_t CONTENT_PROGRESSIVE = 0;
constexpr int32_t CONTENT_INTERLACED = 1;

// Profiles up to Main (99 and below) have no scaling matrices and no 8x8 intra
// prediction.
constexpr int32_t LAST_PROFILE_WITHOUT_8X8 = 99;
constexpr int32_t SCALING_MAT_WITHOUT_8X8 = 4;

// One byte of the encoder-specific area 96-122 of the dynamic record.
XDAS_UInt8 &dyn_byte(h264_ext_dyn_params *d, int offset)
{
    // Limits offset to 96..122, that is index 0..26 of reserved96; for example, offset 117 is
    // reserved96[21].
    assert(offset >= 96 && offset <= 122);
    return d->reserved96[offset - 96];
}

}  // namespace

int32_t h264_frame_rate(int videoStd, int bob_enable)
{
    // Only bob_enable exactly 1 doubles the rate. PAL gives 50000 instead of 25000, and codes
    // other than PAL and 720p give 60000 or 30000. 720p is 60000 either way.
    const bool split = bob_enable == 1;
    if (videoStd == STD_D1_PAL)
        return split ? 50000 : 25000;
    if (videoStd == STD_720P_60)
        return 60000;
    return split ? 60000 : 30000;
}

void fill_h264_params(const VideoEnv *envp, int bob_enable, h264_ext_params *params,
                      h264_ext_dyn_params *dynParams)
{
    assert(envp != nullptr && params != nullptr && dynParams != nullptr);
    h264_ext_params &p = *params;
    h264_ext_dyn_params &d = *dynParams;
    VIDENC1_Params &vp = p.videncParams;
    VIDENC1_DynamicParams &vd = d.videncDynamicParams;

    // Fixed values.
    memset(&p, 0, sizeof p);
    memset(&d, 0, sizeof d);
    vp.size = sizeof(h264_ext_params);
    vp.encodingPreset = 0;
    vp.rateControlPreset = IVIDEO_STORAGE;
    vp.maxHeight = H264_MAX_HEIGHT;
    vp.maxWidth = H264_MAX_WIDTH;
    vp.maxFrameRate = 60000;
    vp.dataEndianness = 3;
    vp.maxInterFrameInterval = 3;
    vp.inputChromaFormat = 2;
    vp.reconChromaFormat = -1;
    vd.size = sizeof(h264_ext_dyn_params);
    vd.generateHeader = 2;
    vd.captureWidth = 0;
    vd.forceFrame = -1;
    vd.mbDataFlag = 0;
    d.reserved80 = -1;
    d.maxQp = 51;
    dyn_byte(&d, 101) = 1;
    dyn_byte(&d, 117) = 7;
    dyn_byte(&d, 119) = 1;
    dyn_byte(&d, 122) = 1;

    // The settings of the environment.
    vp.maxBitRate = envp->videoBitRate;
    p.profileIdc = envp->profileIdc;
    p.levelIdc = envp->levelIdc;
    p.EntropyCodingMode = envp->EntropyCodingMode;
    p.ScalingMatType = envp->ScalingMatType;
    vd.inputHeight = envp->imageHeight;
    vd.inputWidth = envp->imageWidth;
    vd.targetBitRate = envp->videoBitRate;
    vd.intraFrameInterval = envp->intraFrameInterval;
    vd.interFrameInterval = envp->BFramesCount;
    d.initialQpI = XDAS_UInt8(envp->QPFixed);
    d.initialQpP = XDAS_UInt8(envp->QPFixed);
    // B pictures start 4 above the fixed QP; for example, QPFixed 28 gives I 28, P 28, B 32, each
    // cut to a byte.
    d.initialQpB = XDAS_UInt8(envp->QPFixed + 4);
    d.picAFF = XDAS_UInt8(envp->PicAFF);
    d.intra8x8Enable = XDAS_UInt8(envp->Intra8x8EnableFlag);

    if (envp->Interlaced != 0) {
        vp.inputContentType = CONTENT_INTERLACED;
        if (global_debug == 2)
            printf("envp->Interlaced=1 and inputContentType\t\t\t\t= IVIDEO_INTERLACED\n");
    } else {
        vp.inputContentType = CONTENT_PROGRESSIVE;
        if (global_debug == 2)
            printf("envp->Interlaced=0 and inputContentType\t\t\t\t= IVIDEO_PROGRESSIVE\n");
    }

    // At profile 99 and below, the environment's 8x8 flag and scaling matrix type are overridden,
    // and byte 122 is written 1 again after the fixed step.
    if (envp->profileIdc <= LAST_PROFILE_WITHOUT_8X8) {
        d.intra8x8Enable = 0;
        dyn_byte(&d, 122) = 1;
        p.ScalingMatType = SCALING_MAT_WITHOUT_8X8;
    }

    const int32_t rate = h264_frame_rate(envp->videoStd, bob_enable);
    vd.refFrameRate = rate;
    vd.targetFrameRate = rate;
    // Only PAL lowers maxFrameRate to the computed 25000 or 50000; other standards keep the fixed
    // 60000.
    if (envp->videoStd == STD_D1_PAL)
        vp.maxFrameRate = rate;

    printf("extDynParams.videncDynamicParams.refFrameRate\t\t= %d\n", vd.refFrameRate);
    printf("extDynParams.videncDynamicParams.targetFrameRate\t= %d\n", vd.targetFrameRate);
    printf("rateControlPreset              = %d\n", vp.rateControlPreset);
}
