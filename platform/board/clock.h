// The board clock: one 27 MHz clock for every device of the board.
//
// It starts at the settings' clock_start when the board powers up (the first
// device opened, or any earlier use of the clock) and runs time_scale times faster than the wall clock. All
// pacing of the devices is derived from it here; a device that waits for a
// board time asks this module when that is on the wall clock and sleeps
// until then.
#pragma once

#include <chrono>
#include <cstdint>

namespace board {

constexpr uint64_t clock_hz = 27000000;

// The board clock now, in 27 MHz ticks.
uint64_t clock_now();

// The wall-clock (steady clock) instant at which the board clock reaches `tick`.
// Ticks before power-up map to the power-up instant.
std::chrono::steady_clock::time_point clock_wall_time(uint64_t tick);

// Sleeps until the board clock has reached `tick`.
void clock_sleep_until(uint64_t tick);

}  // namespace board
