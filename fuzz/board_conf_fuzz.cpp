// board.conf: the settings of the simulated board, and what the board derives
// from accepted settings when it powers up (the board clock's pace).
//
// Input: the file's text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/board/clock.h"
#include "platform/board/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    board::Settings s;
    const std::string err = board::parse_settings(text, s);
    if (!err.empty()) {
        // "line N: ..." with N one of the text's lines.
        if (err.compare(0, 5, "line ") != 0)
            abort();
        char *end = nullptr;
        const unsigned long n = strtoul(err.c_str() + 5, &end, 10);
        size_t lines = 1;
        for (char c : text)
            lines += c == '\n';
        if (n < 1 || n > lines || *end != ':')
            abort();
        return 0;
    }
    if (!(s.time_scale > 0 && s.time_scale <= 1000) || s.clock_start > (uint64_t(1) << 42) ||
        s.pcr_interval_ms < 10 || s.pcr_interval_ms > 1000 || s.active_lines > 2046 ||
        !(s.tone_left >= 0 && s.tone_left <= 24000) || !(s.tone_right >= 0 && s.tone_right <= 24000))
        abort();

    // The board on these settings: the clock starts at clock_start and a device
    // waiting for the next picture or for its 10-second limit asks when that is.
    board::power_up(s);
    const uint64_t now = board::clock_now();
    if (now < s.clock_start)
        abort();
    for (uint64_t ahead : {uint64_t(900900), uint64_t(10) * board::clock_hz})
        (void)board::clock_wall_time(now + ahead);
    return 0;
}
