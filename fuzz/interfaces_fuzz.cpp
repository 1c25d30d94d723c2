// "./interfaces": the stream set-up reads the encoder's own address from it
// with read_cfg_key and hands the value to parse_ip_address.
//
// Input: byte 0 the value buffer's size (1..64), byte 1 the separator (its low
// bit picks blank or '='), then the file's text. The set-up's own call (key
// "address", separator blank, 64 bytes) runs on every input as well, and
// parse_ip_address also gets the whole text as a string.
//
// The result and the value must be those of a line-by-line statement of the
// rule: the first line whose first word, after blanks, is the key (ended by a
// blank, the separator or the line end) gives the value after the separator.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "fuzz/fuzz_util.h"
#include "output/streamer.h"

namespace {

std::string path;

bool is_value_end(char c)
{
    return c == ' ' || c == '\t' || c == '#' || c == '\r' || c == '\n';
}

constexpr size_t kDataMax = 16384;  // what read_cfg_key reads of the file
std::string text;                   // the file's contents

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// The result and value read_cfg_key must give ("" when it writes none).
std::pair<int, std::string> expected(const std::string &key, int value_size, char separator)
{
    const std::string data = text.substr(0, kDataMax);
    auto separates = [separator](char c) { return c == separator || (is_blank(separator) && is_blank(c)); };
    for (size_t line = 0; line < data.size();) {
        const size_t eol = data.find('\n', line);
        const bool ended = eol != std::string::npos;
        const std::string l = data.substr(line, ended ? eol - line : std::string::npos);
        const size_t p = l.find_first_not_of(" \t");
        if (p != std::string::npos && l.compare(p, key.size(), key) == 0) {
            const size_t after = p + key.size();
            // The byte after the key must be in the data and end the word.
            const bool has_next = after < l.size() || ended;
            const char next = after < l.size() ? l[after] : '\n';
            if (has_next && (separates(next) || is_blank(next) || next == '\r' || next == '\n')) {
                const std::string rest = l.substr(after);
                size_t k = 0;
                while (k < rest.size() && !separates(rest[k]))
                    ++k;
                if (k == rest.size())
                    return {0, ""};
                std::string v = rest.substr(k + 1);
                v.erase(0, v.find_first_not_of(" \t"));
                v = v.substr(0, v.find_first_of(std::string(" \t#\r\0", 5)));
                if (v.empty() || value_size <= 1)
                    return {0, ""};
                v.resize(std::min(v.size(), size_t(value_size - 1)));
                return {int(v.size()), v};
            }
        }
        if (!ended)
            break;
        line = eol + 1;
    }
    return {0, ""};
}

// Reads the key into a buffer of value_size bytes with guard bytes after it.
void read_and_check(const char *key, int value_size, char separator)
{
    char buf[64 + 16];
    memset(buf, 0xAA, sizeof buf);
    const int r = read_cfg_key(path.c_str(), key, buf, value_size, separator);
    for (size_t i = size_t(value_size); i < sizeof buf; i++)
        if (uint8_t(buf[i]) != 0xAA)
            abort();  // written beyond the buffer
    if (r < 0)
        abort();      // the file is there
    const std::pair<int, std::string> want = expected(key, value_size, separator);
    if (r != want.first || (r > 0 && want.second != std::string(buf)))
        abort();      // not the value the rule gives
    if (r == 0) {
        if (uint8_t(buf[0]) != 0xAA)
            abort();  // nothing found: the buffer stays as it was
        return;
    }
    if (r > value_size - 1 || buf[r] != '\0' || strlen(buf) != size_t(r))
        abort();
    for (int i = 0; i < r; i++)
        if (is_value_end(buf[i]))
            abort();

    // The address parser on the value: a non-zero result is four fields of
    // 0..255 that read back as the same address.
    const uint32_t a = parse_ip_address(buf);
    if (a != 0) {
        const uint32_t h = ntohl(a);
        char text[16];
        snprintf(text, sizeof text, "%u.%u.%u.%u", h >> 24, (h >> 16) & 0xFF, (h >> 8) & 0xFF, h & 0xFF);
        if (parse_ip_address(text) != a)
            abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The file's real path: no board folder below which it would resolve.
    path = fuzz::make_board_folder() + "/interfaces";
    unsetenv("SIMBOARD");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input in(data, size);
    const int value_size = 1 + in.u8() % 64;
    const char separator = (in.u8() & 1) ? '=' : ' ';
    text = in.rest();
    fuzz::write_file(path, text);

    read_and_check("address", 64, ' ');
    read_and_check("address", value_size, separator);

    const std::string str(text.c_str());  // up to the first zero byte
    (void)parse_ip_address(str.c_str());
    return 0;
}
