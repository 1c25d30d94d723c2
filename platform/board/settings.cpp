/*
 * Parses the board's key = value settings and holds the process's one Settings object. settings()
 * loads that object on first use from board.conf in the SIMBOARD folder, keeping the defaults when
 * the variable or the file is missing and exiting on a parse error. power_up instead stops the
 * kudp PCR timer, writes the given settings into the same object and then runs the models' reset
 * hooks. parse_settings looks each key up in the keys table, whose setters check the value and
 * return an error message, or an empty string when they accept it.
 */
#include "platform/board/settings.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>

#include "platform/board/dsp_fault.h"
#include "platform/board/power.h"

namespace board {
namespace {

// Strips spaces, tabs and line ends at both ends; an all-blank string gives an empty one.
std::string trim(std::string_view s)
{
    const char *ws = " \t\r\n";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos)
        return std::string();
    size_t e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

bool parse_double(const std::string &v, double &out)
{
    if (v.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    double d = std::strtod(v.c_str(), &end);
    // *end must reach the terminator, so trailing text such as "12abc" fails. errno catches
    // out-of-range values, and isfinite rejects inf and nan, which strtod itself accepts.
    if (errno != 0 || *end != '\0' || !std::isfinite(d))
        return false;
    out = d;
    return true;
}

// Plain decimal digits only: no sign, no blanks, no hex, no overflow.
bool parse_uint(const std::string &v, uint64_t max, uint64_t &out)
{
    // Twenty digits hold any uint64_t, so longer strings fail before the loop.
    if (v.empty() || v.size() > 20)
        return false;
    uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9')
            return false;
        unsigned d = unsigned(c - '0');
        // Rejects before multiplying, which keeps n * 10 + d <= max. With max 1000, "1000" passes
        // (100 is not above 100), but "1001" fails because 100 > 999 / 10 = 99.
        if (n > (max - d) / 10)
            return false;
        n = n * 10 + d;
    }
    out = n;
    return true;
}

// A picture or packet number, or "never".
std::string parse_from(const std::string &v, uint64_t &out, const char *key)
{
    if (v == "never") {
        out = never;
        return {};
    }
    // Numbers stop at never - 1, so no number can equal the never marker.
    if (!parse_uint(v, never - 1, out))
        return std::string(key) + " must be a picture number or never";
    return {};
}

using Setter = std::string (*)(const std::string &value, Settings &s);

// One entry per accepted key. The setter writes into Settings and returns an error text, empty on
// success.
struct Key {
    const char *name;
    Setter set;
};

std::string tone(const std::string &v, double &out, const char *key)
{
    double d;
    // The range runs from 0 to 24000 Hz, half the 48 kHz rate of tone_sample. Negative,
    // non-numeric and non-finite values fail.
    if (!parse_double(v, d) || d < 0 || d > 24000)
        return std::string(key) + " must be a frequency in Hz from 0 to 24000";
    out = d;
    return {};
}

const Key keys[] = {
    {"standard",
     [](const std::string &v, Settings &s) -> std::string {
         // Values are matched exactly and case-sensitively after trimming, so "ntsc" fails.
         if (v == "NTSC") s.standard = VideoStandard::ntsc;
         else if (v == "PAL") s.standard = VideoStandard::pal;
         else if (v == "720p") s.standard = VideoStandard::p720;
         else if (v == "1080") s.standard = VideoStandard::i1080;
         else return "standard must be NTSC, PAL, 720p or 1080";
         return {};
     }},
    {"pattern",
     [](const std::string &v, Settings &s) -> std::string {
         if (v == "bars") s.pattern = Pattern::bars;
         else if (v == "still_bars") s.pattern = Pattern::still_bars;
         else if (v == "black") s.pattern = Pattern::black;
         else if (v == "flash") s.pattern = Pattern::flash;
         else if (v == "detail") s.pattern = Pattern::detail;
         else return "pattern must be bars, still_bars, black, flash or detail";
         return {};
     }},
    {"video_signal",
     [](const std::string &v, Settings &s) -> std::string {
         if (v == "present") s.video_signal = true;
         else if (v == "absent") s.video_signal = false;
         else return "video_signal must be present or absent";
         return {};
     }},
    {"tone_left", [](const std::string &v, Settings &s) { return tone(v, s.tone_left, "tone_left"); }},
    {"tone_right", [](const std::string &v, Settings &s) { return tone(v, s.tone_right, "tone_right"); }},
    {"time_scale",
     [](const std::string &v, Settings &s) -> std::string {
         double d;
         // The bounds exclude 0 and allow 1000, so "0" and "1000.5" both fail.
         if (!parse_double(v, d) || d <= 0 || d > 1000)
             return "time_scale must be a number above 0 and at most 1000";
         s.time_scale = d;
         return {};
     }},
    {"clock_start",
     [](const std::string &v, Settings &s) -> std::string {
         // Up to 2^42 ticks (about 45 hours): far enough to cross the 33-bit PTS wrap.
         if (!parse_uint(v, uint64_t(1) << 42, s.clock_start))
             return "clock_start must be a number of 27 MHz ticks from 0 to 4398046511104";
         return {};
     }},
    {"clock",
     [](const std::string &v, Settings &s) -> std::string {
         if (v == "real") s.clock_stepped = false;
         else if (v == "stepped") s.clock_stepped = true;
         else return "clock must be real or stepped";
         return {};
     }},
    {"fpga",
     [](const std::string &v, Settings &s) -> std::string {
         if (v == "present") s.fpga_present = true;
         else if (v == "absent") s.fpga_present = false;
         else return "fpga must be present or absent";
         return {};
     }},
    {"kudp",
     [](const std::string &v, Settings &s) -> std::string {
         if (v == "present") s.kudp_present = true;
         else if (v == "absent") s.kudp_present = false;
         else return "kudp must be present or absent";
         return {};
     }},
    {"lock_lost_from",
     [](const std::string &v, Settings &s) { return parse_from(v, s.lock_lost_from, "lock_lost_from"); }},
    {"active_lines",
     [](const std::string &v, Settings &s) -> std::string {
         uint64_t n;
         if (v == "standard") {
             // "standard" is stored as 0, which no count can be, since 0 is refused below.
             s.active_lines = 0;
             return {};
         }
         // Two 10-bit line counts carry the total.
         if (!parse_uint(v, 2046, n) || n == 0)
             return "active_lines must be standard or a line count from 1 to 2046";
         s.active_lines = unsigned(n);
         return {};
     }},
    {"stamp_fault",
     [](const std::string &v, Settings &s) -> std::string {
         if (v == "none") s.stamp_fault = StampFault::none;
         else if (v == "frozen") s.stamp_fault = StampFault::frozen;
         else if (v == "jump") s.stamp_fault = StampFault::jump;
         else return "stamp_fault must be none, frozen or jump";
         return {};
     }},
    {"stamp_fault_from",
     [](const std::string &v, Settings &s) -> std::string {
         // Takes only a number; never is not accepted here.
         if (!parse_uint(v, never - 1, s.stamp_fault_from))
             return "stamp_fault_from must be a picture number";
         return {};
     }},
    {"pictures_stop_from",
     [](const std::string &v, Settings &s) {
         return parse_from(v, s.pictures_stop_from, "pictures_stop_from");
     }},
    {"audio_stall_from",
     [](const std::string &v, Settings &s) -> std::string {
         if (v == "never") {
             s.audio_stall_from = never;
             return {};
         }
         if (!parse_uint(v, never - 1, s.audio_stall_from))
             return "audio_stall_from must be a packet number or never";
         return {};
     }},
    {"audio_overflow_at",
     [](const std::string &v, Settings &s) -> std::string {
         if (v == "never") {
             s.audio_overflow_at = never;
             return {};
         }
         if (!parse_uint(v, never - 1, s.audio_overflow_at))
             return "audio_overflow_at must be an entry number or never";
         return {};
     }},
    {"audio_overflow_entries",
     [](const std::string &v, Settings &s) -> std::string {
         // At most a minute of entries at 48 kHz.
         if (!parse_uint(v, 2880000, s.audio_overflow_entries))
             return "audio_overflow_entries must be a number of entries from 0 to 2880000";
         return {};
     }},
    {"kudp_capture",
     [](const std::string &v, Settings &s) -> std::string {
         s.kudp_capture = v;  // empty: no capture file
         return {};
     }},
    {"kudp_records",
     [](const std::string &v, Settings &s) -> std::string {
         s.kudp_records = v;  // empty: no record log
         return {};
     }},
    {"network",
     [](const std::string &v, Settings &s) -> std::string {
         if (v == "loopback") s.network_real = false;
         else if (v == "real") s.network_real = true;
         else return "network must be loopback or real";
         return {};
     }},
    {"pcr_interval",
     [](const std::string &v, Settings &s) -> std::string {
         uint64_t n;
         // parse_uint caps the value at 1000 and the n < 10 test sets the floor, so 5 fails, and
         // so does 1001.
         if (!parse_uint(v, 1000, n) || n < 10)
             return "pcr_interval must be a number of milliseconds from 10 to 1000";
         s.pcr_interval_ms = unsigned(n);
         return {};
     }},
    {"lock_glitch",
     [](const std::string &v, Settings &s) -> std::string {
         uint64_t n;
         if (!parse_uint(v, 100, n))
             return "lock_glitch must be a number of failed lock tests from 0 to 100";
         s.lock_glitch = unsigned(n);
         return {};
     }},
    {"dsp_fail",
     [](const std::string &v, Settings &s) -> std::string {
         if (v == "none") {
             s.dsp_fail.clear();
             return {};
         }
         // An unknown name yields a message that lists every name in dsp_calls.
         if (!dsp_call_known(v)) {
             std::string err = "dsp_fail must be none or one of";
             for (const char *c : dsp_calls)
                 err += std::string(" ") + c;
             return err;
         }
         s.dsp_fail = v;
         return {};
     }},
    {"dsp_fail_from",
     [](const std::string &v, Settings &s) -> std::string {
         if (!parse_uint(v, never - 1, s.dsp_fail_from))
             return "dsp_fail_from must be a call number";
         return {};
     }},
    {"dsp_fail_count",
     [](const std::string &v, Settings &s) -> std::string {
         // "all" is stored as never, and 0 is refused, so a stored count is at least 1.
         if (v == "all") {
             s.dsp_fail_count = never;
             return {};
         }
         uint64_t n;
         if (!parse_uint(v, never - 1, n) || n == 0)
             return "dsp_fail_count must be a number of calls above 0 or all";
         s.dsp_fail_count = n;
         return {};
     }},
};

// Loaded once and then only read, without a lock: every device reads the
// settings on its real-time paths, and none may wait on another's thread.
std::mutex settings_lock;
std::atomic<Settings *> current{nullptr};

// The defaults stand when SIMBOARD is unset or empty or when board.conf can't be opened. A
// malformed file ends the process with status 2 after naming the line.
Settings load()
{
    Settings s;
    std::string root = board_folder();
    if (root.empty())
        return s;
    std::ifstream f(root + "/board.conf");
    if (!f)
        return s;
    std::stringstream text;
    text << f.rdbuf();
    std::string err = parse_settings(text.str(), s);
    if (!err.empty()) {
        std::fprintf(stderr, "board.conf: %s\n", err.c_str());
        std::exit(2);
    }
    return s;
}

}  // namespace

// Stops at the first bad line and returns its number with the reason. Lines before it have already
// been applied to out.
std::string parse_settings(const std::string &text, Settings &out)
{
    std::istringstream in(text);
    std::string line;
    // n counts from 1 and includes blank and comment-only lines, so messages match the file's own
    // numbering.
    for (int n = 1; std::getline(in, line); ++n) {
        // Everything from '#' on is dropped, including a '#' inside a value.
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        std::string t = trim(line);
        if (t.empty())
            continue;
        // Splits at the first '=', so a value may itself contain '='. An empty value after it
        // reaches the setter as "".
        size_t eq = t.find('=');
        if (eq == std::string::npos)
            return "line " + std::to_string(n) + ": expected key = value";
        std::string key = trim(std::string_view(t).substr(0, eq));
        std::string value = trim(std::string_view(t).substr(eq + 1));
        const Key *k = nullptr;
        // A linear search over the table; the names are all distinct, so at most one matches.
        for (const Key &candidate : keys)
            if (key == candidate.name)
                k = &candidate;
        if (k == nullptr)
            return "line " + std::to_string(n) + ": unknown setting '" + key + "'";
        std::string err = k->set(value, out);
        if (!err.empty())
            return "line " + std::to_string(n) + ": " + err;
    }
    return {};
}

std::string board_folder()
{
    const char *root = std::getenv("SIMBOARD");
    if (root == nullptr)
        return std::string();
    std::string r(root);
    // Drops trailing slashes but keeps a lone "/": "/tmp/b//" gives "/tmp/b".
    while (r.size() > 1 && r.back() == '/')
        r.pop_back();
    return r;
}

const Settings &settings()
{
    // The fast path once the object is set: an acquire load that pairs with the stores below, so
    // the Settings fields are seen complete.
    if (Settings *s = current.load(std::memory_order_acquire))
        return *s;
    std::lock_guard<std::mutex> g(settings_lock);
    // Checked again under the lock so that two threads racing here call load() only once.
    if (current.load() == nullptr)
        current.store(new Settings(load()));  // lives as long as the process
    return *current.load();
}

void power_up(const Settings &s)
{
    // The driver's PCR timer may still run (a test may power up with the
    // driver's file open): it reads the settings and the clock, so it ends
    // before either changes. The driver starts it again at its next record.
    stop_kudp_timer();
    {
        // Overwrites the existing object instead of swapping the pointer, so references that
        // earlier calls to settings() returned stay valid. When power_up comes first, s is
        // installed and board.conf is never read.
        std::lock_guard<std::mutex> g(settings_lock);
        if (current.load() == nullptr)
            current.store(new Settings(s));
        else
            *current.load() = s;
    }
    // The reset hooks run only after the new settings are in place.
    reset_clock();
    reset_fpga();
    reset_video_device();
    reset_kudp();
    reset_dsp_fault();
    reset_request_log();
}

}  // namespace board
