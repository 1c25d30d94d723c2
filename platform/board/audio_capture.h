// The FPGA's audio capture: a FIFO of 1024 entries of two 16-bit words, filled
// at the board clock's pace with packets of 200 entries:
//   entry 0      word 0 sync 0xA5A5, word 1 the clock extension (9 bits)
//   entry 1      word 0 base bits 16-31, word 1 base bits 0-15
//   entries 2-199  198 sample frames at 48 kHz: word 0 left, word 1 right
// The stamp is the board clock at the packet's first sample frame. The reader
// takes bit 0 of the extension word as bit 32 of the base as well, so the
// capture moves each stamp on by a tick where needed to make the two agree
// (at most two ticks, 74 ns). A full FIFO drops the entries that arrive.
#pragma once

#include <cstddef>
#include <cstdint>

namespace board {

constexpr unsigned audio_fifo_entries = 1024;
constexpr unsigned audio_packet_entries = 200;
constexpr unsigned audio_packet_frames = 198;
constexpr uint64_t audio_frame_ticks_x2 = 1125;  // 562.5 ticks per 48 kHz sample frame

// Entries waiting in the FIFO now.
unsigned audio_fifo_level();

// Takes `count` words (count / 2 entries, word 0 first) out of the FIFO; words
// beyond the waiting entries read as 0.
void audio_fifo_read(uint16_t *words, size_t count);

// Control register: 0 holds the capture in reset (FIFO emptied, nothing
// captured); 1 lets it run, the first packet starting at once.
void audio_capture_control(uint32_t value);

// With pattern = flash both channels carry the flash's sound (pattern.h) from
// the start tick of each white picture, and silence otherwise: the sample of
// the sample frame at `tick`.
int16_t flash_sound(uint64_t tick);

// The stamp the capture gives a packet whose first sample frame is at `tick`.
uint64_t audio_stamp(uint64_t tick);

}  // namespace board
