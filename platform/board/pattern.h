// Test-pattern generator of the simulated video input: pictures in the 4:2:2
// semi-planar layout (luma plane at the start of the buffer, interleaved Cb/Cr
// plane at half the buffer's length, both `bytesperline` bytes a line).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/board/settings.h"

namespace board {

// Draws picture number `picture` of the pattern. 75% colour bars; with
// Pattern::bars a white box moves across them from picture to picture.
// Pattern::flash draws the white picture of a flash (the pictures between
// are Pattern::black; video_signal.h says which pictures flash).
// Pattern::detail: fine detail in luma and chroma that no single motion
// predicts: a scene of zone plates and noise panning one way, a fine grain on
// it moving another, and a textured object moving across them
// (detail_object_position); up to 1920 pixels wide.
// Requires height x bytesperline <= length / 2 and width <= bytesperline.
void draw_picture(uint8_t *buf, size_t length, unsigned width, unsigned height, unsigned bytesperline,
                  uint64_t picture, Pattern pattern);

// The top-left corner of the moving box in picture `picture` (even x).
void moving_box_position(unsigned width, unsigned height, uint64_t picture, unsigned &x, unsigned &y);

constexpr unsigned box_width = 64;
constexpr unsigned box_height = 48;

// Pattern::detail's object: its top-left corner in picture `picture` (even x).
// It moves as the bars' box does; its texture moves with it, unchanged.
void detail_object_position(unsigned width, unsigned height, uint64_t picture, unsigned &x, unsigned &y);

constexpr unsigned detail_object_width = 176;
constexpr unsigned detail_object_height = 128;

// Makes Pattern::detail's textures (once per process, tens of milliseconds),
// so that the first picture drawn takes no longer than the others.
void prepare_detail_textures();

// The audio tone: 16-bit sample `frame` (48 kHz) of a sine at `hz`, at a
// quarter of full scale.
int16_t tone_sample(double hz, uint64_t frame);

// The sound of a flash: a 1 kHz sine at a quarter of full scale from phase 0
// at the flash picture's start tick, for 1152 sample frames (24 ms at 48 kHz),
// then silence. The sample `ticks` 27 MHz ticks after that start.
constexpr unsigned flash_burst_frames = 1152;
int16_t flash_burst_sample(uint64_t ticks);

}  // namespace board
