// Settings of the simulated board, read once from SIMBOARD/board.conf.
//
// One "key = value" per line; '#' starts a comment; blank lines are skipped.
// Without SIMBOARD, or without the file, every setting keeps its default.
// A line that cannot be parsed stops the program with its line number.
#pragma once

#include <string>

namespace board {

enum class VideoStandard { ntsc, pal, p720, i1080 };

struct Settings {
    VideoStandard standard = VideoStandard::ntsc;  // "standard": NTSC, PAL, 720p, 1080
    bool fpga_present = true;                      // "fpga": present, absent
    double time_scale = 1.0;                       // "time_scale": board clock speed-up, > 0
};

// Parses board.conf text into `out` (which holds the defaults to start from).
// Returns an empty string on success, otherwise "line N: what is wrong".
std::string parse_settings(const std::string &text, Settings &out);

// The board's settings, loaded at the first call. A bad file prints
// "board.conf: line N: ..." on standard error and ends the process with status 2.
const Settings &settings();

}  // namespace board
