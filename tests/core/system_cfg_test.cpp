// Configuration files: the line parser, value storing, the loader over the
// three files, get/set by id, export, the interfaces writer and the single-key reader.
#include "core/system_cfg.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/core/test_util.h"

namespace {

using core_test::ScratchBoard;
using core_test::stdout_of;

// One parse run's result: the key/value pairs in the order returned, and everything printed
// meanwhile.
struct Parsed {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string printed;
};

// Runs text through parse_cfg_line from a memory stream until it returns nonzero, so the
// end-of-file line lands in printed. The key and value buffers get one byte beyond their limits
// for the terminator.
Parsed parse_text(const std::string &text, int key_max = 40, int value_max = 256)
{
    Parsed p;
    std::string buf = text;
    // The stream reads buf in place, so buf must live until the fclose below.
    FILE *fp = fmemopen(buf.data(), buf.size(), "r");
    EXPECT_NE(fp, nullptr);
    std::vector<char> key(size_t(key_max) + 1), value(size_t(value_max) + 1);
    p.printed = stdout_of([&] {
        while (parse_cfg_line(fp, key.data(), key_max, value.data(), value_max) == 0)
            p.pairs.emplace_back(key.data(), value.data());
    });
    fclose(fp);
    return p;
}

// Every case expects exactly one end-of-file line and nothing else printed, so a skipped or odd
// line must be passed over silently.
TEST(ParseCfgLine, LineForms)
{
    using P = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char *rule;
        std::string text;
        P pairs;
    } cases[] = {
        {"blank, equals and tab separate alike", "a = 1\nb=2\nc 3\n\td\t\t4\r\n", P{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}},
        {"a comment after the value ends it", "k value # note\nj value#note\n", P{{"k", "value"}, {"j", "value"}}},
        {"leading '#' before the value is skipped", "k #note\nk2 ##=# v\n", P{{"k", "note"}, {"k2", "v"}}},
        {"comment lines and lines without a value are skipped", "# k v\n  #x y\nlonely\nlonely =  \n\n   \n", P{}},
        {"'#' inside the key is part of it", "a#b c\n", P{{"a#b", "c"}}},
        {"the last line needs no line end", "x 1\ny 2", P{{"x", "1"}, {"y", "2"}}},
        {"words after the value are ignored", "k v w x\n", P{{"k", "v"}}},
    };
    // Each case gets a fresh stream and buffers, so one case's leftovers cannot leak into the
    // next.
    for (const Case &c : cases) {
        Parsed p = parse_text(c.text);
        EXPECT_EQ(p.pairs, c.pairs) << c.rule;
        EXPECT_EQ(p.printed, "End of configuration file!\n") << c.rule;
    }
}

TEST(ParseCfgLine, LongWordsAreCutAndLongLinesComeInPieces)
{
    // The key is cut to 40 and the value to 256. The rest of each overlong word is dropped, not
    // turned into another pair, so exactly one pair results.
    Parsed p = parse_text(std::string(50, 'k') + " " + std::string(300, 'v') + "\n", 40, 256);
    ASSERT_EQ(p.pairs.size(), 1u);
    EXPECT_EQ(p.pairs[0].first, std::string(40, 'k'));
    EXPECT_EQ(p.pairs[0].second, std::string(256, 'v'));

    // A line of 1023 characters is one piece; what follows is a line of its own.
    std::string line = "a " + std::string(1021, 'x') + "tail word\n";
    // "a " plus 1021 x's is 1023 characters, read as one piece whose value is cut to 256. The
    // "tail word" after it is then parsed as a line of its own.
    p = parse_text(line);
    ASSERT_EQ(p.pairs.size(), 2u);
    EXPECT_EQ(p.pairs[0], std::make_pair(std::string("a"), std::string(256, 'x')));
    EXPECT_EQ(p.pairs[1], std::make_pair(std::string("tail"), std::string("word")));

    // A very long line without separators is harmless.
    p = parse_text(std::string(100000, 'z') + "\nk v\n");
    // The z line may or may not yield pairs of its own; only the last pair is checked, proving
    // parsing carries on normally at the next real line.
    ASSERT_FALSE(p.pairs.empty());
    EXPECT_EQ(p.pairs.back(), std::make_pair(std::string("k"), std::string("v")));
}

// The expectations follow automatic base. 0x or 0X means hex, and a leading 0 means octal, so "08"
// stops at the 8 and stores 0. One sign is accepted, text after the digits is ignored, and values
// past 32 bits store -1.
TEST(StoreCfgValue, IntegersInAutomaticBase)
{
    struct Case {
        const char *text;
        int stored;
    } cases[] = {
        {"0x7A120", 500000}, {"0X10", 16},       {"010", 8},           {"-5", -5},
        {"abc", 0},          {"12abc", 12},      {"4294967295", -1},   {"4294967296", -1},
        {"99999999999999999999999", -1},         {"+7", 7},            {"08", 0},
        {"2147483648", int(0x80000000u)},        {"-0x10", -16},       {"--5", 0},
    };
    // storage starts at 123, so rows expecting 0 prove a 0 was written, not merely left in place.
    int storage = 123;
    // Fields in order: id, name, pointer, type, size, reserved. Id 999 is in no table, and
    // store_cfg_value works from the entry alone.
    cfg_var v = {999, "x", &storage, CFG_TYPE_INT, 4, 0};
    for (const Case &c : cases) {
        ASSERT_EQ(store_cfg_value(&v, c.text), 0);
        EXPECT_EQ(storage, c.stored) << c.text;
    }
}

TEST(StoreCfgValue, StringsAreCutAndPaddedAndBadTypesRefused)
{
    char s[8];
    // The 'Z' fill shows which bytes the store really wrote.
    memset(s, 'Z', sizeof s);
    cfg_var v = {999, "s", s, CFG_TYPE_STRING, 8, 0};
    // An 8-byte string keeps seven characters and a NUL, cutting the rest.
    ASSERT_EQ(store_cfg_value(&v, "abcdefghijk"), 0);
    EXPECT_EQ(std::string(s, 8), std::string("abcdefg\0", 8));
    // A shorter value fills the whole rest of the field with NULs rather than leaving the old
    // tail.
    ASSERT_EQ(store_cfg_value(&v, "ab"), 0);
    EXPECT_EQ(std::string(s, 8), std::string("ab\0\0\0\0\0\0", 8));

    // Type 7 is neither of the types the tables use (0 and 1, see CfgTables), so the store prints
    // and returns -1.
    cfg_var bad = {999, "b", s, 7, 8, 0};
    int r = 0;
    EXPECT_EQ(stdout_of([&] { r = store_cfg_value(&bad, "x"); }), "INVALID variable type!\n");
    EXPECT_EQ(r, -1);
}

// Saves every configuration variable and restores it afterwards.
class Cfg : public ::testing::Test {
protected:
    ScratchBoard board;
    // Raw bytes of every configuration variable, in the order the three tables list them.
    std::vector<std::vector<char>> saved;
    void SetUp() override
    {
        // Each table ends at the entry whose var_id is -1.
        for (cfg_var *tab : {vid_enc_def, enc_sys, vid_enc_cfg})
            for (cfg_var *v = tab; v->var_id != -1; v++) {
                const char *p = static_cast<const char *>(v->var_ptr);
                saved.emplace_back(p, p + v->var_size);
            }
    }
    void TearDown() override
    {
        // i walks the tables in the same order as SetUp, so saved[i] always belongs to v.
        size_t i = 0;
        for (cfg_var *tab : {vid_enc_def, enc_sys, vid_enc_cfg})
            for (cfg_var *v = tab; v->var_id != -1; v++, i++)
                memcpy(v->var_ptr, saved[i].data(), saved[i].size());
    }
    std::string load()
    {
        // The loader's output is returned for comparison. It must return 0 even when no file
        // exists, as NoFileAtAllKeepsTheDefaults relies on.
        return stdout_of([] { EXPECT_EQ(system_cfg_init(), 0); });
    }
};

// These are the values before any load, and the later tests compare against them.
TEST_F(Cfg, DefaultsOfEveryVariable)
{
    EXPECT_STREQ(firmware_version, "Rel_NONE-SD");
    EXPECT_EQ(i4_bit_rate, 5000000);
    EXPECT_EQ(u4_intra_prd, 30);
    EXPECT_STREQ(multicast_address, "239.255.42.44");
    EXPECT_EQ(multicast_port, 1234);
    EXPECT_STREQ(VidStd, "__NTSC__");
    EXPECT_EQ(multicast_ttl, 64);
    EXPECT_EQ(bob_alg_en, 1);
    EXPECT_EQ(enable_ntpdate, 0);
    EXPECT_EQ(gmt_offset, 0);
    for (const char *quad : {address, netmask, gateway, ntp_server_address}) {
        unsigned a, b, c, d;
        char end;
        // A trailing character would let %c match and make the count 5, so 4 means each value is
        // exactly four dotted numbers.
        EXPECT_EQ(sscanf(quad, "%u.%u.%u.%u%c", &a, &b, &c, &d, &end), 4) << quad;
    }
}

TEST_F(Cfg, NoFileAtAllKeepsTheDefaults)
{
    // The three files are read in this order: defaults, interfaces, encoder settings. A missing
    // file only prints its line and leaves the variables as they were.
    EXPECT_EQ(load(),
              "Open configure file (/qel/vid_enc_def_cfg.txt) failed!\n"
              "Open configure file (/etc/network/interfaces) failed!\n"
              "Open configure file (/qel/vid_enc_cfg_720x480.txt) failed!\n");
    EXPECT_EQ(i4_bit_rate, 5000000);
    EXPECT_STREQ(multicast_address, "239.255.42.44");
}

TEST_F(Cfg, LoadsEachFileWithItsOwnKeys)
{
    // multicast_ttl is not one of this file's keys, so it is neither printed nor stored here.
    board.write("/qel/vid_enc_def_cfg.txt", "firmware_version = Rel_1.2\nmulticast_ttl = 9\n");
    // The auto and iface lines carry keys the interfaces table lacks, so only address and netmask
    // are stored and printed.
    board.write("/etc/network/interfaces",
                "auto eth0\niface eth0 inet static\n     address 10.1.2.3\n     netmask 255.0.0.0\n");
    board.write("/qel/vid_enc_cfg_720x480.txt",
                "# encoder settings\n"
                "i4_bit_rate = 0x7A120\n"
                "u4_intra_prd = 010\n"
                "gmt_offset = -5\n"
                "multicast_port = abc\n"
                "multicast_address = 1234567890123456789012345\n"
                "bob_alg_en\n"
                "firmware_version = ignored\n"
                "unknown_key = 1\n"
                "multicast_ttl = 16\n"
                "multicast_ttl = 32\n");
    // Each stored value is printed after conversion, for example 0x7A120 as 500000 and 010 as 8.
    // firmware_version, unknown_key and the valueless bob_alg_en in the encoder file print
    // nothing.
    EXPECT_EQ(load(),
              "firmware_version = Rel_1.2\n"
              "End of configuration file!\n"
              "address = 10.1.2.3\n"
              "netmask = 255.0.0.0\n"
              "End of configuration file!\n"
              "i4_bit_rate = 500000\n"
              "u4_intra_prd = 8\n"
              "gmt_offset = -5\n"
              "multicast_port = 0\n"
              "multicast_address = 12345678901234567890\n"
              "multicast_ttl = 16\n"
              "multicast_ttl = 32\n"
              "End of configuration file!\n");
    EXPECT_STREQ(firmware_version, "Rel_1.2");
    EXPECT_STREQ(address, "10.1.2.3");
    EXPECT_EQ(i4_bit_rate, 500000);
    EXPECT_EQ(u4_intra_prd, 8);
    EXPECT_EQ(gmt_offset, -5);
    EXPECT_EQ(multicast_port, 0);
    // multicast_address holds 21 bytes, so the 25 digits keep their first 20.
    EXPECT_STREQ(multicast_address, "12345678901234567890");
    EXPECT_EQ(bob_alg_en, 1);      // a key without a value changes nothing
    EXPECT_EQ(multicast_ttl, 32);  // from its own file only; the later line wins
}

TEST_F(Cfg, AFileThatCannotBeWrittenCountsAsMissing)
{
    // A directory at the path cannot be opened for writing by any user, root
    // included; a read-only file only by a user other than root.
    enum Kind { Directory, ReadOnlyFile };
    const struct {
        Kind kind;
        const char *path;
    } cases[] = {
        {Directory, "/qel/vid_enc_cfg_720x480.txt"},
        {Directory, "/etc/network/interfaces"},
        {ReadOnlyFile, "/qel/vid_enc_cfg_720x480.txt"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.kind == Directory ? "directory at " : "read-only file ") + c.path);
        // chmod 0444 does not stop root from opening the file for writing, so that row is skipped
        // under root.
        if (c.kind == ReadOnlyFile && geteuid() == 0)
            continue;  // root may write any file
        // The defaults file is written for each row, so its value shows the other files are still
        // read.
        board.write("/qel/vid_enc_def_cfg.txt", "firmware_version = Rel_2.0\n");
        const std::string at = board.path(c.path);
        if (c.kind == Directory) {
            ASSERT_EQ(mkdir(at.c_str(), 0755), 0);
        } else {
            board.write(c.path, "i4_bit_rate = 1000000\n");
            ASSERT_EQ(chmod(at.c_str(), 0444), 0);
        }
        // The output is searched rather than compared, since the other files print their own lines
        // around the failure.
        std::string out = load();
        EXPECT_NE(out.find("Open configure file (" + std::string(c.path) + ") failed!\n"), std::string::npos)
            << out;
        // For the read-only row the file asks for 1000000, yet the default stays: the blocked file
        // is not read at all.
        EXPECT_EQ(i4_bit_rate, 5000000);
        EXPECT_STREQ(address, "192.168.1.100");
        EXPECT_STREQ(firmware_version, "Rel_2.0") << "the other files are still read";
        // TearDown restores only after every row, so firmware_version is reset here to keep the
        // next row's check meaningful.
        strcpy(firmware_version, "Rel_NONE-SD");
        // The blocker is removed so the next row starts with nothing at that path.
        ASSERT_EQ(c.kind == Directory ? rmdir(at.c_str()) : unlink(at.c_str()), 0);
    }
}

TEST_F(Cfg, GetAndSetById)
{
    int v = 0;
    // Id 160 is i4_bit_rate; the size argument says how many bytes to copy out.
    EXPECT_EQ(get_cfg_var(160, &v, 4), 0);
    EXPECT_EQ(v, 5000000);
    int nv = 42;
    EXPECT_EQ(set_cfg_var(167, &nv), 0);
    EXPECT_EQ(multicast_ttl, 42);

    char s[21];
    memset(s, 'q', sizeof s);  // no NUL: the stored string still ends in one
    // Id 163 is address, 21 bytes. The 21 q's keep 20, and the last byte becomes the terminator.
    EXPECT_EQ(set_cfg_var(163, s), 0);
    EXPECT_EQ(std::string(address), std::string(20, 'q'));
    char part[4];
    // A smaller size copies only the leading bytes, with no terminator added.
    EXPECT_EQ(get_cfg_var(163, part, 4), 0);
    EXPECT_EQ(std::string(part, 4), "qqqq");
    // 22 is more than address's 21 bytes, so the get is refused.
    EXPECT_EQ(get_cfg_var(163, s, 22), -1);  // more than the variable holds

    int r = 0;
    // Unknown ids print the same line and return -1 for both get and set. -1 marks the end of the
    // tables and is never found.
    EXPECT_EQ(stdout_of([&] { r = get_cfg_var(999, &v, 4); }), "Can't find varid (999)\n");
    EXPECT_EQ(r, -1);
    EXPECT_EQ(stdout_of([&] { r = set_cfg_var(-1, &v); }), "Can't find varid (-1)\n");
    EXPECT_EQ(r, -1);
}

TEST_F(Cfg, ExportWritesAlignedKeysAndReloads)
{
    EXPECT_EQ(export_vid_enc_cfg_file(), 0);
    // Each key is left-aligned in 25 columns, then "= " and the value, in table order. Integers
    // print in decimal.
    EXPECT_EQ(board.read("/qel/vid_enc_cfg_720x480.txt"),
              "i4_bit_rate              = 5000000\n"
              "u4_intra_prd             = 30\n"
              "multicast_address        = 239.255.42.44\n"
              "multicast_port           = 1234\n"
              "VidStd                   = __NTSC__\n"
              "multicast_ttl            = 64\n"
              "bob_alg_en               = 1\n"
              "enable_ntpdate           = 0\n"
              "ntp_server_address       = 192.168.1.1\n"
              "gmt_offset               = 0\n");
    EXPECT_EQ(export_vid_enc_def_file(), 0);
    EXPECT_EQ(board.read("/qel/vid_enc_def_cfg.txt"), "firmware_version         = Rel_NONE-SD\n");
    EXPECT_EQ(export_enc_sys_cfg_file(), 0);
    // enc_sys is written to its own .conf file, not to the interfaces file the loader reads.
    EXPECT_EQ(board.read("/qel/enc_sys_cfg.conf"),
              "address                  = 192.168.1.100\n"
              "netmask                  = 255.255.255.0\n"
              "gateway                  = 192.168.1.1\n");
    int r = 0;
    EXPECT_EQ(stdout_of([&] { r = export_cfg_file(vid_enc_cfg, "/nodir/x.txt"); }),
              "Open /nodir/x.txt for writing failed !\n");
    EXPECT_EQ(r, -1);
    // The threadsafe style re-runs the test binary for the death test, so the parent's open state
    // does not matter.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(export_cfg_file(nullptr, "/qel/x.txt"), "export_cfg_file\\(.*Assertion `it' failed");
    // The assertion fires before any file is opened, so no empty x.txt is left behind.
    EXPECT_FALSE(board.exists("/qel/x.txt")) << "nothing opened for a table that is not there";

    // What the export writes loads back unchanged.
    i4_bit_rate = 1;
    // The load reads back the encoder file just exported, so the bit rate returns from 1 to
    // 5000000.
    load();
    EXPECT_EQ(i4_bit_rate, 5000000);
}

TEST_F(Cfg, InterfacesFileStaticAndDhcp)
{
    write_interfaces_file();
    std::string text = board.read("/etc/network/interfaces");
    std::string rule = std::string(70, '#') + "\n";
    // The file opens with a line of 70 '#', 13 comment lines and a second such line, then the
    // static eth0 stanza built from address, netmask and gateway.
    ASSERT_EQ(text.substr(0, rule.size()), rule);
    size_t second = text.find(rule, rule.size());
    ASSERT_NE(second, std::string::npos);
    std::string comments = text.substr(rule.size(), second - rule.size());
    EXPECT_EQ(std::count(comments.begin(), comments.end(), '\n'), 13);
    EXPECT_EQ(text.substr(second + rule.size()),
              "\n"
              "auto eth0\n"
              "iface eth0 inet static\n"
              "     address 192.168.1.100\n"
              "     netmask 255.255.255.0\n"
              "     gateway 192.168.1.1\n\n");

    // The file written loads back: the loader reads address, netmask and gateway from it.
    strcpy(address, "0.0.0.0");
    load();
    EXPECT_STREQ(address, "192.168.1.100");

    // An address of dhcp switches to the dhcp stanza with no address lines. Its final 32
    // characters are the whole stanza.
    strcpy(address, "dhcp");
    write_interfaces_file();
    text = board.read("/etc/network/interfaces");
    EXPECT_EQ(text.substr(text.size() - 32), "\nauto eth0\niface eth0 inet dhcp\n");

    ScratchBoard no_etc;
    // With /etc/network removed the open fails; write_interfaces_file prints the line and returns
    // nothing.
    ASSERT_EQ(rmdir(no_etc.path("/etc/network").c_str()), 0);
    EXPECT_EQ(stdout_of([] { write_interfaces_file(); }), "open /etc/network/interfaces file failed!\n");
}

TEST_F(Cfg, ReadSingleKey)
{
    board.write("/qel/k.txt",
                "# address 1.1.1.1\n"
                "addressx 2.2.2.2\n"
                "address\n"
                "address #x\n"
                "address = 10.0.0.7#c more\n"
                "address 10.0.0.8\n");
    char dst[32];
    int r = -1;
    EXPECT_EQ(stdout_of([&] { r = read_cfg_value("/qel/k.txt", "address", dst, sizeof dst); }), "");
    EXPECT_EQ(r, 0);
    EXPECT_STREQ(dst, "10.0.0.7#c");  // only blank, tab, '=', CR and LF end the value here

    char small[5];
    // A 5-byte buffer keeps four characters and the terminator.
    EXPECT_EQ(read_cfg_value("/qel/k.txt", "address", small, sizeof small), 0);
    EXPECT_STREQ(small, "10.0");

    // A missing key runs to the end of the file and returns -1, while a missing file prints its
    // own different line.
    EXPECT_EQ(stdout_of([&] { r = read_cfg_value("/qel/k.txt", "gateway", dst, sizeof dst); }),
              "End of configuration file!\n");
    EXPECT_EQ(r, -1);
    EXPECT_EQ(stdout_of([&] { r = read_cfg_value("/qel/none.txt", "address", dst, sizeof dst); }),
              "Open configuration file failed!\n");
    EXPECT_EQ(r, -1);
}

TEST(CfgTables, NullEndedListsAndLookups)
{
    // Name lookups are exact and case-sensitive over the whole name, so a prefix finds nothing.
    EXPECT_EQ(find_cfg_var_by_name(vid_enc_cfg, "i4_bit_rate")->var_ptr, &i4_bit_rate);
    EXPECT_EQ(find_cfg_var_by_name(vid_enc_cfg, "I4_BIT_RATE"), nullptr);
    EXPECT_EQ(find_cfg_var_by_name(vid_enc_cfg, "i4_bit"), nullptr);
    EXPECT_EQ(find_cfg_var_by_id(enc_sys, 165)->var_ptr, gateway);
    // Id lookups search only the table given; 160 lives in vid_enc_cfg, not enc_sys.
    EXPECT_EQ(find_cfg_var_by_id(enc_sys, 160), nullptr);
    struct Entry {
        cfg_var *tab;
        const char *key;
        int id, type, size;
    } entries[] = {
        {vid_enc_def, "firmware_version", 150, 0, 41},  {enc_sys, "address", 163, 0, 21},
        {enc_sys, "netmask", 164, 0, 21},               {enc_sys, "gateway", 165, 0, 21},
        {vid_enc_cfg, "i4_bit_rate", 160, 1, 4},        {vid_enc_cfg, "u4_intra_prd", 161, 1, 4},
        {vid_enc_cfg, "multicast_address", 162, 0, 21}, {vid_enc_cfg, "multicast_port", 166, 1, 4},
        {vid_enc_cfg, "VidStd", 170, 0, 16},            {vid_enc_cfg, "multicast_ttl", 167, 1, 4},
        {vid_enc_cfg, "bob_alg_en", 171, 1, 4},         {vid_enc_cfg, "enable_ntpdate", 175, 1, 4},
        {vid_enc_cfg, "ntp_server_address", 176, 0, 16}, {vid_enc_cfg, "gmt_offset", 177, 1, 4},
    };
    // String sizes include the terminator: address at 21 holds 20 characters, as GetAndSetById
    // shows.
    for (const Entry &e : entries) {
        cfg_var *v = find_cfg_var_by_id(e.tab, e.id);
        ASSERT_NE(v, nullptr) << e.key;
        EXPECT_STREQ(v->var_name, e.key);
        EXPECT_EQ(v->var_type, e.type) << e.key;
        EXPECT_EQ(v->var_size, e.size) << e.key;
        EXPECT_EQ(v->var_reserved, 0) << e.key;
    }
    // These calls are only checked for returning 0.
    EXPECT_EQ(system_cfg_open(), 0);
    EXPECT_EQ(system_cfg_close(), 0);
}

}  // namespace
