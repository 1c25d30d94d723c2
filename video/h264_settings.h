// H.264 encoder settings: the create record (64 bytes) and the dynamic record
// (128 bytes) that configure the DSP encoder "h264enc_1080p", filled from the
// video thread's environment, the deinterlace switch and the video standard.
#pragma once

#include <cstdint>

#include "platform/ce/h264enc.h"
#include "video/video_env.h"

// The largest picture the encoder is created for, for every video standard.
constexpr int32_t H264_MAX_WIDTH = 720;
constexpr int32_t H264_MAX_HEIGHT = 576;

// Frame rate in frames per 1000 s for a video standard with the field split on
// (bob_enable == 1) or off: PAL 25000/50000, 720p 60000, NTSC and 1080 lines
// 30000/60000.
int32_t h264_frame_rate(int videoStd, int bob_enable);

// Fills both records from envp (settings, picture size, bit rate and the
// standard in videoStd) and bob_enable (gbl_bob_enable), and prints the frame
// rates and the rate-control preset.
void fill_h264_params(const VideoEnv *envp, int bob_enable, h264_ext_params *params,
                      h264_ext_dyn_params *dynParams);
