// The video thread's environment record and its H.264 encoder settings.
//
// The main thread fills the record before it starts the video thread; only
// outputBufSize is written by the video thread itself (before it meets
// encoderReadyRendezvous).
#pragma once

#include <cstdint>

#include "platform/dmai/Fifo.h"
#include "platform/dmai/Rendezvous.h"

struct VideoEnv {
    Rendezvous_Handle startRendezvous;
    Rendezvous_Handle stopRendezvous;
    Rendezvous_Handle encoderReadyRendezvous;
    Fifo_Handle videoToCaptureFifo;  // the thread puts on it
    Fifo_Handle captureToVideoFifo;  // the thread takes from it
    int32_t outputBufSize;  // bytes of the encoder's output buffer (video thread)
    int32_t videoBitRate;   // bits per second
    int32_t imageWidth;     // encoded picture size
    int32_t imageHeight;
    int32_t videoStd;       // video standard code
    // H.264 encoder settings.
    int32_t profileIdc;
    int32_t levelIdc;
    int32_t ScalingMatType;
    int32_t EntropyCodingMode;
    int32_t refFrameRate;       // frames per 1000 s
    int32_t intraFrameInterval; // GOP length
    int32_t Intra8x8EnableFlag;
    int32_t Transform8x8DisableFlag;
    int32_t QPFixed;
    int32_t Interlaced;
    int32_t BFramesCount;
    int32_t yuv_planar;
    int32_t PicAFF;
};

// Writes the defaults of the encoder settings (intraFrameInterval from
// gbl_gop_size) and 0 into videoBitRate; the rest of the record is left alone.
void init_video_env(VideoEnv *envp);

// Replaces each encoder setting outside its allowed values by a default and
// prints one line for it.
void check_video_env(VideoEnv *envp);

// Prints the main encoder settings, one line each.
void print_video_env(const VideoEnv *envp);
