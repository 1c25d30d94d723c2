// The video input signal of the board, as the FPGA and the capture device see it.
//
// Picture n of the signal starts at clock_start + n frame periods on the board
// clock, so every device agrees on which picture is on the wire. The fault
// settings act on these picture numbers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/board/settings.h"

namespace board {

struct StandardInfo {
    unsigned width, height;
    uint64_t period;       // 27 MHz ticks per picture
    unsigned lines_130;    // active lines reported by register 130
    unsigned lines_132;    // and by register 132
    bool interlaced;
};

const StandardInfo &standard_info(VideoStandard std);

uint64_t picture_start(uint64_t n);     // the board tick at which picture n starts
uint64_t picture_at(uint64_t tick);     // the picture in progress at `tick`
bool picture_delivered(uint64_t n);     // the capture device receives picture n
bool locked_at(uint64_t tick);          // the FPGA's lock detector at `tick`
unsigned active_lines_register(unsigned reg, uint64_t tick);  // registers 130 and 132

// Lock glitches (lock_glitch = N): at power-up and after every picture that the
// capture device hands out, the next N reads of the lock register find no lock,
// so a reader that tests the lock once per picture meets N failed tests in a row
// before every picture.
void lock_glitch_arm();   // power-up, and a picture handed out
bool lock_glitch_take();  // one read of the locked detector: true when this read glitches

// How far the stamps leap forward at picture stamp_fault_from with stamp_fault = jump
// (one second); they step normally before and after.
constexpr uint64_t stamp_jump = 27000000;

// pattern = flash: one picture a second is white, the others black. Picture n
// is white when n is a multiple of the flash cycle (30 pictures for NTSC and
// 1080 lines, 25 for PAL, 60 for 720p); its sound begins at its start tick.
uint64_t flash_cycle();
bool flash_picture(uint64_t n);
// The start tick of the last white picture that began at or before `tick`;
// `never` before the first.
uint64_t last_flash_start(uint64_t tick);

// The 27 MHz stamp that the FPGA writes into picture n (the fault settings applied):
// frozen from picture N repeats picture N-1's stamp.
uint64_t picture_stamp(uint64_t n);

// Writes `stamp` into a captured picture (luma plane at 0, chroma at length / 2)
// where the standard carries it: standard definition on line 1 of both planes
// (lines of `bytesperline` bytes), 720p in the 14 bytes from offset 2000;
// 1080 lines carry none. Only the bits that carry the stamp are changed.
void stamp_picture(uint8_t *buf, size_t length, unsigned bytesperline, VideoStandard std, uint64_t stamp);

}  // namespace board
