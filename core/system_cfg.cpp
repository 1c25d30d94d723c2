/*
 * Holds the configuration variables with their compiled-in defaults, and tables that bind each one
 * to an id, its own name as key, its storage, type and size. import_cfg_files walks loader_files
 * and reads each file through parse_cfg_line, finds each key by name and stores the text through
 * store_cfg_value. get_cfg_var and set_cfg_var find variables by id through the tables of
 * id_files. The export functions write a table back as "key = value" lines.
 */
#include "core/system_cfg.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/board/dev.h"

char firmware_version[41] = "Rel_NONE-SD";
char address[21] = "192.168.1.100";
char netmask[21] = "255.255.255.0";
char gateway[21] = "192.168.1.1";
int i4_bit_rate = 5000000;
int u4_intra_prd = 30;
char multicast_address[21] = "239.255.42.44";
int multicast_port = 1234;
char VidStd[16] = "__NTSC__";
int multicast_ttl = 64;
int bob_alg_en = 1;
int enable_ntpdate = 0;
char ntp_server_address[16] = "192.168.1.1";
int gmt_offset = 0;

// #var makes each key the variable's own name, so renaming a variable changes its key in the
// files. CFG_STR passes the array and its full size (21 for address); CFG_INT passes the
// variable's address.
#define CFG_STR(id, var) {id, #var, var, CFG_TYPE_STRING, int(sizeof(var)), 0}
#define CFG_INT(id, var) {id, #var, &var, CFG_TYPE_INT, int(sizeof(var)), 0}
#define CFG_END {-1, "", nullptr, 0, 0, 0}

cfg_var vid_enc_def[] = {
    CFG_STR(150, firmware_version),
    CFG_END,
};

// Read from the network interfaces file. Leading blanks are skipped, so the indented "address",
// "netmask" and "gateway" lines match. Other lines, such as "iface eth0 inet static", find no key.
cfg_var enc_sys[] = {
    CFG_STR(163, address),
    CFG_STR(164, netmask),
    CFG_STR(165, gateway),
    CFG_END,
};

cfg_var vid_enc_cfg[] = {
    CFG_INT(160, i4_bit_rate),
    CFG_INT(161, u4_intra_prd),
    CFG_STR(162, multicast_address),
    CFG_INT(166, multicast_port),
    CFG_STR(170, VidStd),
    CFG_INT(167, multicast_ttl),
    CFG_INT(171, bob_alg_en),
    CFG_INT(175, enable_ntpdate),
    CFG_STR(176, ntp_server_address),
    CFG_INT(177, gmt_offset),
    CFG_END,
};

// set_cfg_var copies var_size bytes, and this equals the 4 bytes store_cfg_value writes only when
// int is 4 bytes.
static_assert(sizeof(int) == 4, "integer variables are 4 bytes");

namespace {

const cfg_file loader_files[] = {
    {vid_enc_def, "/qel/vid_enc_def_cfg.txt"},
    {enc_sys, "/etc/network/interfaces"},
    {vid_enc_cfg, "/qel/vid_enc_cfg_720x480.txt"},
    {nullptr, ""},
};

// Id lookups use only the tables: the first table in this order that holds an id wins.
const cfg_file id_files[] = {
    {vid_enc_def, "/qel/vid_enc_def_cfg.txt"},
    {enc_sys, "/qel/enc_sys_cfg.conf"},
    {vid_enc_cfg, "/qel/vid_enc_cfg_720x480.txt"},
    {nullptr, ""},
};

int (*const init_functions[])(void) = {import_cfg_files, nullptr};

// A line is read in pieces of at most 1023 characters; each piece counts as a line.
constexpr int line_max = 1024;
constexpr int loader_key_max = 40;
constexpr int loader_value_max = 256;

// '#' ends a value but not a key, so "rate=5000000#note" gives the value "5000000". '=' separates
// like a blank, so "key=value", "key = value" and "key value" read alike.
const char key_seps[] = " \t=\r\n";
const char value_seps[] = " \t=\r\n#";

// Copies the word at p (up to a character of seps) into out, cut to max
// characters and NUL-ended; returns the position behind the word.
const char *take_word(const char *p, const char *seps, char *out, int max)
{
    // n is the whole word's length, so the returned position skips even the part that was cut.
    // With max 3, "abcdef" gives "abc" and a position after "f". out needs max + 1 bytes, and max
    // <= 0 gives an empty word.
    size_t n = strcspn(p, seps);
    size_t keep = max > 0 ? std::min(n, size_t(max)) : 0;
    memcpy(out, p, keep);
    out[keep] = '\0';
    return p + n;
}

// Unsigned long conversion of a 32-bit target in automatic base: leading
// blanks and one sign accepted, "0x" hexadecimal, "0" octal; no digits give 0,
// a magnitude beyond 32 bits gives 4294967295; a minus sign negates modulo 2^32.
uint32_t cfg_strtoul32(const char *s)
{
    while (isspace(static_cast<unsigned char>(*s)))
        s++;
    bool negative = false;
    if (*s == '+' || *s == '-') {
        negative = *s == '-';
        s++;
    }
    // After the one sign, a blank or a second sign means no number, so "- 5" and "+-5" give 0
    // instead of letting strtoull read a sign of its own.
    if (*s == '\0' || isspace(static_cast<unsigned char>(*s)) || *s == '+' || *s == '-')
        return 0;
    errno = 0;
    unsigned long long magnitude = strtoull(s, nullptr, 0);
    if (errno == ERANGE || magnitude > UINT32_MAX)
        return UINT32_MAX;
    uint32_t v = uint32_t(magnitude);
    // Example: "-5" gives 4294967291, which store_cfg_value turns into -5. "0x100000000" gives
    // 4294967295, which is stored as -1.
    return negative ? uint32_t(0u - v) : v;
}

const cfg_var *find_in_id_files(int id)
{
    for (const cfg_file *f = id_files; f->cfg_tab != nullptr; f++) {
        if (const cfg_var *v = find_cfg_var_by_id(f->cfg_tab, id))
            return v;
    }
    return nullptr;
}

}  // namespace

int system_cfg_init(void)
{
    for (int i = 0; init_functions[i] != nullptr; i++) {
        int r = init_functions[i]();
        if (r != 0)
            return r;
    }
    return 0;
}

int store_cfg_value(const cfg_var *var, const char *value)
{
    switch (var->var_type) {
    case CFG_TYPE_STRING: {
        char *dst = static_cast<char *>(var->var_ptr);
        // Clearing the whole array and copying at most var_size - 1 characters leaves it
        // NUL-ended: address (21 bytes) keeps at most 20 characters.
        memset(dst, 0, size_t(var->var_size));
        if (var->var_size > 0)
            strncpy(dst, value, size_t(var->var_size - 1));
        return 0;
    }
    case CFG_TYPE_INT: {
        int32_t v = int32_t(cfg_strtoul32(value));
        memcpy(var->var_ptr, &v, sizeof v);
        return 0;
    }
    default:
        printf("INVALID variable type!\n");
        return -1;
    }
}

int import_cfg_files(void)
{
    char key[loader_key_max + 1];
    char value[loader_value_max + 1];
    // A file that fails to open is reported and skipped. Its variables keep their defaults, and
    // the result stays 0.
    for (const cfg_file *f = loader_files; f->cfg_tab != nullptr; f++) {
        // Opened for reading and writing: a file that cannot be written counts as missing.
        FILE *fp = dev::fopen(f->cfg_path, "r+");
        if (fp == nullptr) {
            printf("Open configure file (%s) failed!\n", f->cfg_path);
            continue;
        }
        // Unknown keys are ignored, and a key met twice keeps its last value. The loop ends at the
        // end of the file.
        while (parse_cfg_line(fp, key, loader_key_max, value, loader_value_max) == 0) {
            cfg_var *var = find_cfg_var_by_name(f->cfg_tab, key);
            if (var == nullptr)
                continue;
            if (store_cfg_value(var, value) != 0)
                continue;
            if (var->var_type == CFG_TYPE_STRING)
                printf("%s = %s\n", key, static_cast<const char *>(var->var_ptr));
            else
                printf("%s = %ld\n", key, long(*static_cast<const int *>(var->var_ptr)));
        }
        fclose(fp);
    }
    return 0;
}

int parse_cfg_line(FILE *fp, char *key, int key_max, char *value, int value_max)
{
    char line[line_max];
    while (fgets(line, sizeof line, fp) != nullptr) {
        // Leading blanks and '=' are skipped. An empty line, or one that starts with '#', gives no
        // pair.
        const char *p = line + strspn(line, key_seps);
        if (*p == '\0' || *p == '#')
            continue;
        p = take_word(p, key_seps, key, key_max);
        // '#' is also skipped here, so "key #x" gives the value "x". A key alone on its line is
        // dropped and reading goes on.
        p += strspn(p, value_seps);
        if (*p == '\0')
            continue;
        take_word(p, value_seps, value, value_max);
        return 0;
    }
    printf("End of configuration file!\n");
    return -1;
}

cfg_var *find_cfg_var_by_name(cfg_var *tab, const char *key)
{
    for (cfg_var *v = tab; v->var_id != -1; v++) {
        // Comparing up to 44 characters covers a whole key that parse_cfg_line has cut to 40, so
        // the match is exact and case-sensitive. The first entry that matches wins.
        if (strncmp(v->var_name, key, sizeof v->var_name) == 0)
            return v;
    }
    return nullptr;
}

cfg_var *find_cfg_var_by_id(cfg_var *tab, int id)
{
    for (cfg_var *v = tab; v->var_id != -1; v++) {
        if (v->var_id == id)
            return v;
    }
    return nullptr;
}

int get_cfg_var(int id, void *dst, int len)
{
    const cfg_var *v = find_in_id_files(id);
    if (v == nullptr) {
        printf("Can't find varid (%d)\n", id);
        return -1;
    }
    // A len below var_size copies only a prefix, and for a string that prefix need not include its
    // NUL.
    if (len < 0 || len > v->var_size)
        return -1;
    memcpy(dst, v->var_ptr, size_t(len));
    return 0;
}

int set_cfg_var(int id, const void *src)
{
    const cfg_var *v = find_in_id_files(id);
    if (v == nullptr) {
        printf("Can't find varid (%d)\n", id);
        return -1;
    }
    // src must hold var_size bytes even for a shorter string: 21 bytes for address.
    memcpy(v->var_ptr, src, size_t(v->var_size));
    // The last byte is forced to NUL, so a string from src without one still ends inside its
    // array.
    if (v->var_type == CFG_TYPE_STRING && v->var_size > 0)
        static_cast<char *>(v->var_ptr)[v->var_size - 1] = '\0';
    return 0;
}

int export_cfg_file(cfg_var *tab, const char *path)
{
    const cfg_var *it = tab;  // walks the table
    assert(it);
    FILE *fp = dev::fopen(path, "w");
    if (fp == nullptr) {
        printf("Open %s for writing failed !\n", path);
        return -1;
    }
    // Names are padded to 24 columns. An entry of unknown type is skipped with a message, and the
    // result stays 0.
    for (; it->var_id != -1; it++) {
        if (it->var_type == CFG_TYPE_STRING)
            fprintf(fp, "%-24s = %s\n", it->var_name, static_cast<const char *>(it->var_ptr));
        else if (it->var_type == CFG_TYPE_INT)
            fprintf(fp, "%-24s = %d\n", it->var_name, *static_cast<const int *>(it->var_ptr));
        else
            printf("INVALID variable type!\n");
    }
    fclose(fp);
    return 0;
}

int export_vid_enc_cfg_file(void)
{
    return export_cfg_file(vid_enc_cfg, "/qel/vid_enc_cfg_720x480.txt");
}

int export_enc_sys_cfg_file(void)
{
    return export_cfg_file(enc_sys, "/qel/enc_sys_cfg.conf");
}

int export_vid_enc_def_file(void)
{
    return export_cfg_file(vid_enc_def, "/qel/vid_enc_def_cfg.txt");
}

void write_interfaces_file(void)
{
    static const char path[] = "/etc/network/interfaces";
    FILE *fp = dev::fopen(path, "w");
    if (fp == nullptr) {
        printf("open %s file failed!\n", path);
        return;
    }
    static const char rule[] =
        "######################################################################\n";
    fputs(rule, fp);
    fputs("# /etc/network/interfaces -- configuration of the network interfaces\n"
          "# of the encoder, written by the encoder from its settings.\n"
          "#\n"
          "# \"auto <interface>\" brings the interface up at boot.\n"
          "# \"iface <interface> inet <method>\" starts its stanza; the method is\n"
          "#   \"static\" for a fixed address or \"dhcp\" to ask a DHCP server.\n"
          "# A static stanza takes these lines, indented:\n"
          "#   address <dotted quad>   the encoder's own address\n"
          "#   netmask <dotted quad>   the mask of its network\n"
          "#   gateway <dotted quad>   the default route\n"
          "# Lines beginning with '#' are comments.\n"
          "# Changes take effect when the network or the encoder is restarted;\n"
          "# the encoder reads \"address\" from this file at start-up.\n",
          fp);
    fputs(rule, fp);
    fputs("\n", fp);
    // An address of "dhcp" writes a dhcp stanza with no netmask or gateway. Any other text writes
    // a static stanza, with indented lines whose leading blanks the loader skips when it reads
    // them back.
    if (strcmp(address, "dhcp") != 0) {
        fputs("auto eth0\n", fp);
        fputs("iface eth0 inet static\n", fp);
        fprintf(fp, "     address %s\n", address);
        fprintf(fp, "     netmask %s\n", netmask);
        fprintf(fp, "     gateway %s\n\n", gateway);
    } else {
        fputs("auto eth0\n", fp);
        fputs("iface eth0 inet dhcp\n", fp);
    }
    fclose(fp);
}

int read_cfg_value(const char *path, const char *key, char *dst, int len)
{
    FILE *fp = dev::fopen(path, "r");
    if (fp == nullptr) {
        printf("Open configuration file failed!\n");
        return -1;
    }
    char line[line_max];
    char first[line_max];
    char second[line_max];
    while (fgets(line, sizeof line, fp) != nullptr) {
        const char *p = line + strspn(line, key_seps);
        if (*p == '\0' || *p == '#')
            continue;
        // The first word is compared whole, so the key "address" does not match "addresses". These
        // separators lack '#', so a value keeps any '#' it contains.
        p = take_word(p, key_seps, first, line_max - 1);
        if (strcmp(first, key) != 0)
            continue;
        p += strspn(p, key_seps);
        // A matching line without a value does not end the search; later lines may still match.
        if (*p == '\0' || *p == '#')
            continue;
        take_word(p, key_seps, second, line_max - 1);
        // With len 0 or less nothing is written to dst, yet the result is 0.
        if (len > 0) {
            strncpy(dst, second, size_t(len - 1));
            dst[len - 1] = '\0';
        }
        fclose(fp);
        return 0;
    }
    printf("End of configuration file!\n");
    fclose(fp);
    return -1;
}

int system_cfg_open(void)
{
    return 0;
}

int system_cfg_close(void)
{
    return 0;
}
