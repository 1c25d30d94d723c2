#include "platform/board/settings.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

#include "platform/board/dev.h"

namespace board {
namespace {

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
    if (errno != 0 || *end != '\0' || !std::isfinite(d))
        return false;
    out = d;
    return true;
}

using Setter = std::string (*)(const std::string &value, Settings &s);

struct Key {
    const char *name;
    Setter set;
};

const Key keys[] = {
    {"standard",
     [](const std::string &v, Settings &s) -> std::string {
         if (v == "NTSC") s.standard = VideoStandard::ntsc;
         else if (v == "PAL") s.standard = VideoStandard::pal;
         else if (v == "720p") s.standard = VideoStandard::p720;
         else if (v == "1080") s.standard = VideoStandard::i1080;
         else return "standard must be NTSC, PAL, 720p or 1080";
         return {};
     }},
    {"fpga",
     [](const std::string &v, Settings &s) -> std::string {
         if (v == "present") s.fpga_present = true;
         else if (v == "absent") s.fpga_present = false;
         else return "fpga must be present or absent";
         return {};
     }},
    {"time_scale",
     [](const std::string &v, Settings &s) -> std::string {
         double d;
         if (!parse_double(v, d) || d <= 0 || d > 1000)
             return "time_scale must be a number above 0 and at most 1000";
         s.time_scale = d;
         return {};
     }},
};

}  // namespace

std::string parse_settings(const std::string &text, Settings &out)
{
    std::istringstream in(text);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        std::string t = trim(line);
        if (t.empty())
            continue;
        size_t eq = t.find('=');
        if (eq == std::string::npos)
            return "line " + std::to_string(n) + ": expected key = value";
        std::string key = trim(std::string_view(t).substr(0, eq));
        std::string value = trim(std::string_view(t).substr(eq + 1));
        const Key *k = nullptr;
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

const Settings &settings()
{
    static const Settings loaded = [] {
        Settings s;
        const char *root = std::getenv("SIMBOARD");
        if (root == nullptr || root[0] == '\0')
            return s;
        std::ifstream f(std::string(root) + "/board.conf");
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
    }();
    return loaded;
}

}  // namespace board
