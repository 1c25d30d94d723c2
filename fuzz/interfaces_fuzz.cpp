// "./interfaces": the stream set-up reads the encoder's own address from it
// with read_cfg_key and hands the value to parse_ip_address.
//
// Input: byte 0 the value buffer's size (1..64), byte 1 the separator (its low
// bit picks blank or '='), then the file's text. The set-up's own call (key
// "address", separator blank, 64 bytes) runs on every input as well, and
// parse_ip_address also gets the whole text as a string.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "output/streamer.h"

namespace {

std::string path;

bool is_value_end(char c)
{
    return c == ' ' || c == '\t' || c == '#' || c == '\r' || c == '\n';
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
    const std::string text = in.rest();
    fuzz::write_file(path, text);

    read_and_check("address", 64, ' ');
    read_and_check("address", value_size, separator);

    const std::string str(text.c_str());  // up to the first zero byte
    (void)parse_ip_address(str.c_str());
    return 0;
}
