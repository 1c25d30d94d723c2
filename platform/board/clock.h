// The board clock: one 27 MHz clock for every device of the board.
//
// It starts at the settings' clock_start when the board powers up (the first
// device opened, or any earlier use of the clock). All pacing of the devices
// is derived from it here. The clock is one of two kinds (board.conf "clock"):
//   real     it runs time_scale times faster than the wall clock; a device
//            that waits for a board time asks this module when that is on the
//            wall clock and sleeps until then. A consumer that is late loses
//            what a late consumer of the real device loses.
//   stepped  it stands still until a device's consumer waits for a later board
//            time (the end of the next picture at a dequeue, the end of the
//            audio packet under way at a poll of an empty FIFO), and then moves
//            on to that time as soon as a real clock would have reached it. A
//            consumer that is late finds the clock where it left it, so nothing
//            is lost for lack of CPU: tests of the devices' own stepping, stamps
//            and FIFO judge the device, not the scheduler, and yet see the
//            devices' real pace.
// Reading the clock takes no lock, so that no device waits on another's thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace board {

constexpr uint64_t clock_hz = 27000000;

// The board clock now, in 27 MHz ticks.
uint64_t clock_now();

// Whether the clock is stepped (moves only as the consumers wait).
bool clock_stepped();

// The wall-clock (steady clock) instant at which the board clock reaches `tick`
// (for a stepped clock: where a real clock would have reached it).
// Ticks before power-up map to the power-up instant.
std::chrono::steady_clock::time_point clock_wall_time(uint64_t tick);

// Waits until the board clock has reached `tick`. A stepped clock then stands
// at `tick` (or later, if another consumer moved it further).
void clock_sleep_until(uint64_t tick);

// A consumer that polls for `tick`: a stepped clock moves on toward it as far
// as a real clock would be now, without waiting. Returns the board clock.
uint64_t clock_step_toward(uint64_t tick);

}  // namespace board
