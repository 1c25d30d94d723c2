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

// ---- The thread's counting and timing, offered on their own for tests ------
//
// The counters only grow, for the life of the process (the picture counter)
// or of the thread (frameCnt): they are 64-bit, so that years of pictures never
// overflow them.

// frameCnt += 1, then the debug level 1 lines: "frameCnt=%d" when frameCnt is at
// most 299 and a multiple of 10, or a multiple of 60; at 60 also the notice that
// the line now comes every 60 pictures.
void video_count_frame(int64_t &frameCnt);

// Debug level 3004: one picture's time stamps (microseconds). The encode time
// runs from t0, noted before the wait for the picture, to the end of the
// picture; the field-split time from tb0 to tb1 (both 0 in frame mode).
struct video_picture_times {
    bool noted = false;  // the level was 3004 when the picture began: its times were noted
    int64_t t0 = 0, tb0 = 0, tb1 = 0;
};

// The encode and field-split times of the pictures timed since the last print.
struct video_timing {
    uint64_t enc_sum = 0, enc_max = 0, bob_sum = 0, bob_max = 0;
    int64_t pictures = 0;
};

// At debug level 3004, at the end of picture `picture_cnt` (t1: now): adds the
// picture's encode time and field-split time (0 in frame mode), each the low 32
// bits of the difference, when its times were noted; a picture whose times were
// not noted (the level was switched on while it was under way) is not counted.
// When picture_cnt is a multiple of 100 and pictures were counted, prints
// "AVG_ENC_TIME: %lld(us), AVG_BOB_TIME:%lld(us), MAX_ENC_TIME:%lld , MAX_BOB_TIM:%lld\n"
// with the averages over the pictures counted and the maxima, and starts over.
void video_timing_add(video_timing &tm, const video_picture_times &pt, int64_t t1, int64_t picture_cnt);
