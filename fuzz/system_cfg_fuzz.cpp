// The configuration files: the three files the loader reads at start-up, the
// line parser on its own with any word limits, and the single-key reader.
//
// Input: three file texts separated by the byte 0x00 0xFF (missing parts are
// empty files), then nothing else. Every variable gets its default back before
// each input, so an input's outcome does not depend on the ones before it.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/system_cfg.h"
#include "fuzz/fuzz_util.h"

namespace {

std::string board;

// A snapshot of every variable's storage, taken before any load.
struct Defaults {
    cfg_var *tab;
    std::string bytes[16];
};
Defaults defaults[3] = {{vid_enc_def, {}}, {enc_sys, {}}, {vid_enc_cfg, {}}};

void restore_defaults()
{
    for (Defaults &d : defaults)
        for (int i = 0; d.tab[i].var_id != -1; i++)
            memcpy(d.tab[i].var_ptr, d.bytes[i].data(), d.bytes[i].size());
}

// Every string variable stays terminated within its storage.
void check_strings()
{
    for (Defaults &d : defaults)
        for (const cfg_var *v = d.tab; v->var_id != -1; v++)
            if (v->var_type == CFG_TYPE_STRING && memchr(v->var_ptr, '\0', size_t(v->var_size)) == nullptr)
                abort();
}

std::string part(const std::string &all, size_t &pos)
{
    static const std::string sep("\0\xFF", 2);
    if (pos > all.size())
        return {};
    size_t end = all.find(sep, pos);
    if (end == std::string::npos)
        end = all.size();
    std::string p = all.substr(pos, end - pos);
    pos = end + sep.size();
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    board = fuzz::make_board_folder();
    for (Defaults &d : defaults)
        for (int i = 0; d.tab[i].var_id != -1; i++)
            d.bytes[i].assign(static_cast<const char *>(d.tab[i].var_ptr), size_t(d.tab[i].var_size));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string all(reinterpret_cast<const char *>(data), size);
    size_t pos = 0;
    const std::string def = part(all, pos), sys = part(all, pos), cfg = part(all, pos);
    fuzz::write_file(board + "/qel/vid_enc_def_cfg.txt", def);
    fuzz::write_file(board + "/etc/network/interfaces", sys);
    fuzz::write_file(board + "/qel/vid_enc_cfg_720x480.txt", cfg);

    restore_defaults();
    if (system_cfg_init() != 0)
        abort();  // the loader never fails
    check_strings();

    // The line parser with small limits, as another caller may pass them.
    if (FILE *f = fmemopen(const_cast<char *>(all.data()), all.size() ? all.size() : 1, "r")) {
        const int key_max = size ? data[0] % 48 : 0;
        const int value_max = size > 1 ? data[1] % 300 : 0;
        std::string key(size_t(key_max) + 1, '\xAA'), value(size_t(value_max) + 1, '\xAA');
        while (parse_cfg_line(f, key.data(), key_max, value.data(), value_max) == 0) {
            if (strnlen(key.data(), key.size()) > size_t(key_max) || strnlen(value.data(), value.size()) > size_t(value_max))
                abort();
        }
        fclose(f);
    }

    // The single-key reader on the interfaces file, into a small buffer.
    char dst[21];
    memset(dst, 0xAA, sizeof dst);
    if (read_cfg_value("/etc/network/interfaces", "address", dst, int(sizeof dst)) == 0 &&
        memchr(dst, '\0', sizeof dst) == nullptr)
        abort();
    return 0;
}
