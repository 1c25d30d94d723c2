// The video thread: every picture of the system passes through it.
//
// At its start it creates the H.264 encoder on the DSP and the field-splitting
// deinterlacer client, tells the main thread that the encoder exists
// (encoderReadyRendezvous) and gives the capture thread one reference buffer
// of the encoded picture size. Then, per captured picture, it reads the
// picture clock stamp, encodes the picture (or, with deinterlacing, splits it
// into its two fields and encodes each), hands every access unit with its PTS
// to the video writer and gives the capture buffer back. Every return from its
// wait for a picture moves the liveness counter.
#pragma once

#include <cstdint>

// Thread entry; the argument is the VideoEnv record (video/video_env.h).
// Returns 0, or -1 after a failure (as a pointer-sized integer).
void *videoEncodeThrFxn(void *arg);

// PTS offsets (90 kHz) from the picture clock / 300: a frame or field 1 ends
// one picture period later, field 0 half a period later.
constexpr uint64_t VIDEO_PTS_FRAME_NTSC = 3003;
constexpr uint64_t VIDEO_PTS_FRAME_PAL = 3600;
constexpr uint64_t VIDEO_PTS_FIELD0_NTSC = 1501;
constexpr uint64_t VIDEO_PTS_FIELD0_PAL = 1800;

// The access units of one picture: the whole picture (frame mode), or field 0
// and field 1 (field split).
enum video_access_unit { VIDEO_AU_FRAME, VIDEO_AU_FIELD0, VIDEO_AU_FIELD1 };

// PTS of an access unit from its picture clock (27 MHz) and the standard:
// PAL (6) takes the 25 Hz offsets, every other standard the NTSC ones.
uint64_t video_pts(uint64_t clock, int videoStd, video_access_unit au);

// Rounds a picture size up for the encoder's reference buffer: width to a
// multiple of 32, height to a multiple of 16.
int32_t video_align_width(int32_t width);
int32_t video_align_height(int32_t height);
