// Settings of the simulated board, read once from SIMBOARD/board.conf.
//
// One "key = value" per line; '#' starts a comment; blank lines are skipped.
// Without SIMBOARD, or without the file, every setting keeps its default: a
// locked NTSC colour-bar signal with a moving box, a tone on both audio
// channels, real time, loopback-only network.
// A line that cannot be parsed stops the program with its line number.
#pragma once

#include <cstdint>
#include <string>

namespace board {

enum class VideoStandard { ntsc, pal, p720, i1080 };
enum class Pattern { bars, still_bars, black, flash, detail };
enum class StampFault { none, frozen, jump };

// "never" for the fault settings that name a picture or packet number.
constexpr uint64_t never = UINT64_MAX;

struct Settings {
    // The video signal.
    VideoStandard standard = VideoStandard::ntsc;  // "standard": NTSC, PAL, 720p, 1080
    Pattern pattern = Pattern::bars;               // "pattern": bars, still_bars, black, flash, detail
    bool video_signal = true;                      // "video_signal": present, absent
    // The audio signal: one tone per channel, in Hz (0: silence).
    double tone_left = 1000.0;   // "tone_left"
    double tone_right = 500.0;   // "tone_right"

    // The board clock.
    double time_scale = 1.0;               // "time_scale": board clock speed-up, > 0
    uint64_t clock_start = 60ull * 27000000;  // "clock_start": 27 MHz ticks at power-up
    bool clock_stepped = false;  // "clock": real, stepped (moves only as the devices' consumers wait; clock.h)

    // Devices present.
    bool fpga_present = true;  // "fpga": present, absent
    bool kudp_present = true;  // "kudp": present, absent

    // Faults. Picture numbers count the input signal's pictures from power-up
    // (picture n starts at clock_start + n frame periods).
    uint64_t lock_lost_from = never;      // "lock_lost_from": FPGA reports no lock
    unsigned active_lines = 0;            // "active_lines": 0 = the standard's own count
    StampFault stamp_fault = StampFault::none;  // "stamp_fault": none, frozen, jump
    uint64_t stamp_fault_from = 0;        // "stamp_fault_from"
    uint64_t pictures_stop_from = never;  // "pictures_stop_from": capture delivers nothing more
    uint64_t audio_stall_from = never;    // "audio_stall_from": packet number since capture start
    // "audio_overflow_at": entry number since capture start from which the FIFO
    // loses "audio_overflow_entries" entries, as when it overflows.
    uint64_t audio_overflow_at = never;
    uint64_t audio_overflow_entries = 0;

    // The streaming driver.
    std::string kudp_capture;        // "kudp_capture": file the sent stream is appended to
    std::string kudp_records;        // "kudp_records": file every record written is appended to
    bool network_real = false;       // "network": loopback, real
    unsigned pcr_interval_ms = 40;   // "pcr_interval": ms between the driver's PCR packets

    // More faults.
    unsigned lock_glitch = 0;        // "lock_glitch": lock tests that fail after every picture
    std::string dsp_fail;            // "dsp_fail": codec framework call that fails (empty: none)
    uint64_t dsp_fail_from = 0;      // "dsp_fail_from": its first failing call, counted from 0
    uint64_t dsp_fail_count = never; // "dsp_fail_count": calls that fail (never: all from then on)
};

// Parses board.conf text into `out` (which holds the defaults to start from).
// Returns an empty string on success, otherwise "line N: what is wrong".
std::string parse_settings(const std::string &text, Settings &out);

// The board's settings, loaded at the first call. A bad file prints
// "board.conf: line N: ..." on standard error and ends the process with status 2.
const Settings &settings();

// The board folder (SIMBOARD), empty when not set.
std::string board_folder();

// Powers the board up afresh with these settings: the board clock restarts at
// its start value and every device model returns to its power-up state. For
// tests, which run several boards in one process; no simulated device may be
// in use while it runs. The streaming driver's file may be open: its PCR timer,
// which runs on its own, is stopped first and starts again at the next record.
void power_up(const Settings &s);

}  // namespace board
