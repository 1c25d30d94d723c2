// Stream set-up: addresses, the source-address key, the destination test and
// the failure rows of the set-up, the output context and its video stream.
#include "output/streamer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "core/shared_state.h"
#include "core/system_cfg.h"
#include "output/mpegts.h"
#include "output/udp.h"
#include "output/kudp_ioctl.h"
#include "platform/board/dev.h"
#include "platform/board/requests.h"
#include "platform/board/settings.h"
#include "platform/dmai/Rendezvous.h"
#include "tests/core/hung_dsp_call.h"
#include "tests/output/child_process.h"

using testing_child::Outcome;

// The watchdog's second (sleep): once a test arms it, the second ends when the
// quit flag is set, so that the test's worker, which moves the life counter
// and then sets the flag, is never too late for it, however long the machine
// keeps the worker waiting.
namespace {
std::atomic<bool> g_secondEndsAtQuit{false};
}  // namespace

extern "C" unsigned __real_sleep(unsigned seconds);
extern "C" unsigned __wrap_sleep(unsigned seconds)
{
    if (!g_secondEndsAtQuit)
        return __real_sleep(seconds);
    while (!gbl_get_quit())
        usleep(1000);
    return 0;
}
using testing_child::run_in_child;

namespace {

const char kBanner[] =
    "------------------------------------------------\n"
    "dest_ip:%s, dest_porit:%d\n"
    "encoder_ttl:%d, encoder_bit_rate:%d\n"
    "------------------------------------------------\n";

std::string banner(const char *dst, int port, int ttl, int rate)
{
    char text[512];
    snprintf(text, sizeof text, kBanner, dst, port, ttl, rate);
    return text;
}

// A scratch folder that is the working directory (for "./interfaces").
class ScratchDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        old_cwd_ = get_current_dir_name();
        dir_ = std::string(::testing::TempDir()) + "streamer-XXXXXX";
        ASSERT_NE(mkdtemp(dir_.data()), nullptr);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override
    {
        chdir(old_cwd_);
        free(old_cwd_);
        system(("rm -rf " + dir_).c_str());
    }
    void write_file(const std::string &name, const std::string &text)
    {
        std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
    }

    char *old_cwd_ = nullptr;
    std::string dir_;
};

// ---- parse_ip_address --------------------------------------------------------

TEST(ParseIpAddress, DottedQuadsInNetworkOrderEverythingElseZero)
{
    const struct {
        const char *text;
        uint32_t host_order;
    } cases[] = {
        {"127.0.0.1", 0x7F000001},
        {"239.255.42.44", 0xEFFF2A2C},
        {"255.255.255.255", 0xFFFFFFFF},
        {"1.2.3.4", 0x01020304},
        {"001.02.3.004", 0x01020304},  // leading zeros are plain decimal digits
        {"0.0.0.0", 0},                // valid form, still counts as an error
        {"1.2.3", 0},
        {"1.2.3.4.5", 0},
        {"1.2.3.256", 0},
        {"1.2.3.4 ", 0},
        {" 1.2.3.4", 0},
        {"1..3.4", 0},
        {"1.2.3.", 0},
        {"1.2.3.-4", 0},
        {"ether", 0},
        {"", 0},
        {"99999999999.1.1.1", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse_ip_address(c.text), htonl(c.host_order)) << '"' << c.text << '"';
}

// ---- read_cfg_key --------------------------------------------------------------

class ReadCfgKey : public ScratchDir {};

TEST_F(ReadCfgKey, ValueOfTheLineWhoseKeywordIsTheKey)
{
    const struct {
        const char *file;
        char separator;
        int result;
        const char *value;  // buffer content afterwards ("-" when untouched)
        bool found;         // else "not found" on standard error
    } cases[] = {
        {"auto eth0\niface eth0 inet static\n     address 10.1.2.3\n     netmask 255.0.0.0\n", ' ', 8, "10.1.2.3",
         true},
        // The keyword is the line's first word: the letters inside a longer
        // word, later on a line or in a comment line do not count.
        {"iface eth0 inet static\n  hwaddress ether 00:11:22:33:44:55\n  address 10.0.0.5\n", ' ', 8, "10.0.0.5",
         true},
        {"addresses 10.0.0.9\naddress 10.0.0.5\n", ' ', 8, "10.0.0.5", true},
        {"iface eth0 inet static address 10.0.0.9\naddress 10.0.0.5\n", ' ', 8, "10.0.0.5", true},
        {"# address 10.0.0.9\n#address 10.0.0.8\n\taddress 10.0.0.5\n", ' ', 8, "10.0.0.5", true},
        {"hwaddress ether 00:11:22:33:44:55\n", ' ', 0, "-", false},
        {"xaddress", ' ', 0, "-", false},
        {"address=10.0.0.5 x\n", ' ', 0, "-", false},  // the first word is "address=10.0.0.5"
        // The first such line counts.
        {"address 10.0.0.5\naddress 10.0.0.6\n", ' ', 8, "10.0.0.5", true},
        // The value: after the separator and blanks, up to a blank, '#', CR or LF.
        {"address 10.0.0.5#main\n", ' ', 8, "10.0.0.5", true},
        {"address \t  10.0.0.5\r\n", ' ', 8, "10.0.0.5", true},
        {"address\t10.0.0.5\n", ' ', 8, "10.0.0.5", true},  // a tab separates like the blank
        {"address 10.0.0.5", ' ', 8, "10.0.0.5", true},     // value ends with the data
        // An empty value: none on the keyword's line, whatever the next one holds.
        {"address\n", ' ', 0, "-", true},
        {"address\n 10.0.0.5\n", ' ', 0, "-", true},
        {"address\r\n10.0.0.5\n", ' ', 0, "-", true},
        {"address #10.0.0.5\n", ' ', 0, "-", true},
        // Another separator: the keyword may end at it or at a blank.
        {"address=10.0.0.5 x\n", '=', 8, "10.0.0.5", true},
        {"  address = 10.0.0.5\n", '=', 8, "10.0.0.5", true},
        {"address 10.0.0.5\naddress=10.0.0.6\n", '=', 0, "-", true},  // no '=' on the first line
        {"address\t=\t10.0.0.5\n", '=', 8, "10.0.0.5", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.file << "\" separator '" << c.separator << "'");
        write_file("interfaces", c.file);
        char value[64] = "-";
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(read_cfg_key("./interfaces", "address", value, sizeof value, c.separator), c.result);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_STREQ(value, c.value);
        EXPECT_EQ(err, c.found ? "" : "Error: str address not found.\n");
    }
}

TEST_F(ReadCfgKey, AZeroByteEndsTheValue)
{
    using namespace std::string_literals;
    const struct {
        std::string file;
        int result;
        const char *value;  // buffer content afterwards ("-" when untouched)
    } cases[] = {
        {"address 1.2.3.4\0junk\n"s, 7, "1.2.3.4"},  // the length is the string's
        {"address \0 1.2.3.4\n"s, 0, "-"},           // empty value
        {"#\0\naddress 1.2.3.4\n"s, 7, "1.2.3.4"},  // the key is still found after one
    };
    for (const auto &c : cases) {
        write_file("interfaces", c.file);
        char value[64] = "-";
        EXPECT_EQ(read_cfg_key("./interfaces", "address", value, sizeof value, ' '), c.result) << c.file;
        EXPECT_STREQ(value, c.value) << c.file;
    }
}

TEST_F(ReadCfgKey, MissingKeyAndMissingFile)
{
    write_file("interfaces", "iface eth0 inet dhcp\n");
    char value[64] = "-";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(read_cfg_key("./interfaces", "address", value, sizeof value, ' '), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Error: str address not found.\n");
    EXPECT_STREQ(value, "-");

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(read_cfg_key("./nothing", "address", value, sizeof value, ' '), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Fail&Failed to open ./nothing (No such file or directory)\n");
}

TEST_F(ReadCfgKey, OnlyTheFirst16KiBAreSearchedAndLongValuesAreCut)
{
    // The key ends on the last byte read: nothing follows it there.
    write_file("interfaces", std::string(16384 - 8, '#') + "\naddress 1.2.3.4\n");
    char value[64] = "-";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(read_cfg_key("./interfaces", "address", value, sizeof value, ' '), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Error: str address not found.\n");
    // A value cut by the end of the data ends there.
    write_file("interfaces", std::string(16384 - 12, '#') + "\naddress 1.2.3.4\n");
    EXPECT_EQ(read_cfg_key("./interfaces", "address", value, sizeof value, ' '), 3);
    EXPECT_STREQ(value, "1.2");

    write_file("interfaces", "address " + std::string(100, '7') + "\n");
    EXPECT_EQ(read_cfg_key("./interfaces", "address", value, sizeof value, ' '), 63);
    EXPECT_EQ(std::string(value), std::string(63, '7'));

    // A buffer of one byte holds no character of the value: 0, untouched.
    EXPECT_EQ(read_cfg_key("./interfaces", "address", value, 1, ' '), 0);
    EXPECT_EQ(std::string(value), std::string(63, '7'));
    EXPECT_EQ(read_cfg_key("./interfaces", "address", value, 2, ' '), 1);
    EXPECT_STREQ(value, "7");
}

// ---- streamer_main: destination and source address ------------------------------

class StreamerSetUp : public ScratchDir {
protected:
    void SetUp() override
    {
        ScratchDir::SetUp();
        start_ = Rendezvous_create(1, &Rendezvous_Attrs_DEFAULT);
        stop_ = Rendezvous_create(1, &Rendezvous_Attrs_DEFAULT);
        env_ = {start_, stop_};
        gbl_quit_flag = 0;
        global_debug = 0;
    }
    void TearDown() override
    {
        Rendezvous_delete(start_);
        Rendezvous_delete(stop_);
        ScratchDir::TearDown();
    }
    void set_destination(const char *address, int port = 5000)
    {
        snprintf(multicast_address, sizeof multicast_address, "%s", address);
        multicast_port = port;
        multicast_ttl = 64;
        i4_bit_rate = 5000000;
    }

    Rendezvous_Handle start_ = nullptr;
    Rendezvous_Handle stop_ = nullptr;
    StreamerEnv env_{};
};

TEST_F(StreamerSetUp, DestinationWithoutADotAmongItsSecondToFourthCharacterFails)
{
    for (const char *address : {"1234.5.6.7", "", "abcd", "1"}) {
        set_destination(address);
        gbl_quit_flag = 0;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(streamer_main(&env_), -1) << address;
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  banner(address, 5000, 64, 5000000) + "Wrong Unicast/Multicast address '" + address + "', exit.\n");
        EXPECT_EQ(gbl_get_quit(), 1);
    }
}

TEST_F(StreamerSetUp, FirstOctetDecidesMulticastThenMissingSourceAddressFails)
{
    // No "./interfaces": the set-up stops at the source address, after the decision.
    const struct {
        const char *address;
        int multicast;
    } cases[] = {
        {"1.2.3.4", 0},          {"224.0.0.1", 1}, {"239.255.255.255", 1}, {"223.1.1.1", 0},
        {"240.0.0.1", 0},        {"12.1.1.1", 0},  {"127.0.0.1", 0},
    };
    for (const auto &c : cases) {
        set_destination(c.address);
        udp_is_multicast = -1;
        gbl_quit_flag = 0;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(streamer_main(&env_), -1);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  banner(c.address, 5000, 64, 5000000) + "Fail&Failed to open ./interfaces (No such file or directory)\n"
                      "multicast_address of encoder not defined in ./vid_enc_cfg_720x480.txt. exit.\n");
        EXPECT_EQ(udp_is_multicast, c.multicast) << c.address;
        EXPECT_EQ(udp_ttl, 64);
        EXPECT_EQ(gbl_get_quit(), 1);
    }
}

TEST_F(StreamerSetUp, SourceKeyMissingOrEmptyFails)
{
    set_destination("127.0.0.1");
    for (const char *file : {"iface eth0 inet dhcp\n", "address\n"}) {
        write_file("interfaces", file);
        gbl_quit_flag = 0;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(streamer_main(&env_), -1);
        std::string out = ::testing::internal::GetCapturedStdout();
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, banner("127.0.0.1", 5000, 64, 5000000) +
                           "multicast_address of encoder not defined in ./vid_enc_cfg_720x480.txt. exit.\n");
        EXPECT_EQ(err, std::string(file) == "address\n" ? "" : "Error: str address not found.\n");
    }
}

TEST_F(StreamerSetUp, DebugLevel2PrintsTheWorkingStrings)
{
    set_destination("239.1.2.3", 1234);
    global_debug = 2;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(streamer_main(&env_), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              banner("239.1.2.3", 1234, 64, 5000000) +
                  "Streamer: encoder multicast/unicast address=239.1.2.3, port=1234, ttl=64, bit_rate=5000000\n"
                  "To do rtp streaming, ip=239.1.2.3, port = 1234, multicast=1, ttl=64\n"
                  "Fail&Failed to open ./interfaces (No such file or directory)\n"
                  "multicast_address of encoder not defined in ./vid_enc_cfg_720x480.txt. exit.\n");
}

// ---- Output context -------------------------------------------------------

TEST(FindCodecOrDie, NamesTypesAndFailures)
{
    EXPECT_EQ(find_codec_or_die(nullptr, CODEC_TYPE_VIDEO, 1), CODEC_ID_NONE);
    EXPECT_EQ(find_codec_or_die("mpeg2video", CODEC_TYPE_VIDEO, 1), CODEC_ID_MPEG2VIDEO);
    EXPECT_EQ(find_codec_or_die("h264", CODEC_TYPE_VIDEO, 0), CODEC_ID_H264);
    EXPECT_EQ(find_codec_or_die("mp2", CODEC_TYPE_AUDIO, 1), CODEC_ID_MP2);

    const struct {
        const char *name;
        enum AVMediaType type;
        int encoder;
        const char *message;
    } failures[] = {
        {"no-such-codec", CODEC_TYPE_VIDEO, 1, "Unknown encoder 'no-such-codec'\n"},
        {"no-such-codec", CODEC_TYPE_VIDEO, 0, "Unknown decoder 'no-such-codec'\n"},
        {"mp2", CODEC_TYPE_VIDEO, 1, "Invalid encoder type 'mp2'\n"},
        {"h264", CODEC_TYPE_AUDIO, 0, "Invalid decoder type 'h264'\n"},
    };
    for (const auto &f : failures) {
        Outcome o = run_in_child([&] {
            av_log_set_level(1);
            find_codec_or_die(f.name, f.type, f.encoder);
            return 99;
        });
        EXPECT_TRUE(o.exited);
        EXPECT_EQ(o.status, 1) << f.message;
        EXPECT_EQ(o.err, f.message);
    }
}

AVFormatContext *mpegts_context()
{
    av_register_all();
    AVFormatContext *oc = av_alloc_format_context();
    oc->oformat = guess_format(nullptr, "zandor.ts", nullptr);
    snprintf(oc->filename, sizeof oc->filename, "udp:127.0.0.1:5000");
    return oc;
}

void free_context(AVFormatContext *oc)
{
    for (unsigned i = 0; i < oc->nb_streams; ++i) {
        avcodec_free_context(&oc->streams[i]->codec);
        av_free(oc->streams[i]);
    }
    av_free(oc);
}

TEST(NewVideoStream, DefaultVideoCodecOfTheFormatAtItsNearestRateTo25)
{
    AVFormatContext *oc = mpegts_context();
    ASSERT_NE(oc->oformat, nullptr);
    EXPECT_STREQ(oc->oformat->name, "mpegts");
    AVStream *st = new_video_stream(oc);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(oc->nb_streams, 1u);
    EXPECT_EQ(st->index, 0);
    EXPECT_EQ(st->id, 0);
    EXPECT_EQ(st->codec->codec_type, CODEC_TYPE_VIDEO);
    EXPECT_EQ(st->codec->codec_id, CODEC_ID_MPEG2VIDEO);
    EXPECT_EQ(st->codec->time_base.num, 1);
    EXPECT_EQ(st->codec->time_base.den, 25);
    EXPECT_EQ(st->codec->pix_fmt, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(st->codec->max_qdiff, 3);
    EXPECT_EQ(st->codec->thread_count, 1);
    AVStream *second = new_video_stream(oc);
    EXPECT_EQ(second->id, 1);
    free_context(oc);
}

TEST(NewVideoStream, NoRoomForAStreamEndsTheProcess)
{
    Outcome o = run_in_child([] {
        AVFormatContext *oc = mpegts_context();
        while (av_new_stream(oc, int(oc->nb_streams)) != nullptr) {
        }
        new_video_stream(oc);
        return 99;
    });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "Could not alloc stream\n");
}

// ---- Driver control (simulated kudp driver, each case in a child process) -----

board::Settings board_with(bool kudp_present, const std::string &capture = "")
{
    board::Settings s;
    s.kudp_present = kudp_present;
    s.kudp_capture = capture;
    return s;
}

TEST(KudpSetup, SetsEveryValueAndReadsItBack)
{
    Outcome o = run_in_child([] {
        board::power_up(board_with(true));
        global_debug = 2;
        int r = kudp_setup("10.0.0.5", "127.0.0.1", "5000", "64", "999999");
        printf("result %d rate %lld\n", r, (long long)ts_mux_rate);
        return 0;
    });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "open /dev/kudp ok\n"
                     "To set src_ip to 0x0500000a\n"
                     "src_ip read back: 0x0500000a\n"
                     "To set dst_ip to 0x0100007f\n"
                     "dst_ip read back: 0x0100007f\n"
                     "To set ttl to 64\n"
                     "ttl read back: 64\n"
                     "To set src_port to 1234\n"
                     "src_port read back: 1234\n"
                     "To set dst_port to 5000\n"
                     "dst_port read back: 5000\n"
                     "To set ts_bit_rate to 800000\n"
                     "ts_bit_rate read back: 800000\n"
                     "result 0 rate 800000\n");
}

TEST(KudpSetup, BitRatesBelowOneMillionBecome800000)
{
    const struct {
        const char *text;
        long long rate;
    } cases[] = {
        {"999999", 800000}, {"1000000", 1000000}, {"0", 800000}, {"5000000", 5000000},
        {"2147483647", 2147483647},
        // Negative as a signed 32-bit number: no rate.
        {"-1", 800000}, {"-5", 800000}, {"-2147483648", 800000}, {"4294967295", 800000},
    };
    for (const auto &c : cases) {
        Outcome o = run_in_child([&] {
            board::power_up(board_with(true));
            kudp_setup("10.0.0.5", "127.0.0.1", "5000", "64", c.text);
            printf("%lld %u", (long long)ts_mux_rate, unsigned(dev::ioctl(kudp_fd, KUDP_IOCT_GET_TS_BIT_RATE, 0ul)));
            return 0;
        });
        EXPECT_EQ(o.out, std::to_string(c.rate) + " " + std::to_string(uint32_t(c.rate))) << c.text;
    }
}

TEST(KudpSetup, AddressThatIsNotADottedQuadEndsTheProcessWithStatus1)
{
    for (auto addrs : {std::pair{"ether", "127.0.0.1"}, std::pair{"10.0.0.5", "1.2.3.256"},
                       std::pair{"10.0.0.5", "0.0.0.0"}}) {
        Outcome o = run_in_child([&] {
            board::power_up(board_with(true));
            kudp_setup(addrs.first, addrs.second, "5000", "64", "5000000");
            return 99;
        });
        EXPECT_TRUE(o.exited);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "ip address parsing error!\n");
    }
}

TEST(KudpSetup, MissingDriverIsReportedAndEveryUseTriesAgain)
{
    Outcome o = run_in_child([] {
        board::power_up(board_with(false));
        printf("setup %d\n", kudp_setup("10.0.0.5", "1.2.3.256", "5000", "64", "5000000"));
        printf("pcr %llx\n", (unsigned long long)kudp_get_pcr());
        printf("set %d\n", kudp_set_pcr(27000000));
        printf("interval %d\n", kudp_get_pcr_interval());
        return 0;
    });
    EXPECT_EQ(o.out, "open /dev/kudp failed\nsetup -1\n"
                     "open /dev/kudp failed\npcr ffffffffffffffff\n"
                     "open /dev/kudp failed\nset -1\n"
                     "open /dev/kudp failed\ninterval -1\n");
}

TEST(KudpClock, SetInTwoHalvesAndReadBackWhole)
{
    Outcome o = run_in_child([] {
        // A stepped board clock that nothing steps: the driver's clock stands
        // where it was set, however long the requests take.
        board::Settings s = board_with(true);
        s.clock_stepped = true;
        board::power_up(s);
        // Both halves matter.
        const uint64_t set = 0x1ABCDEF01ull;
        kudp_set_pcr(set);
        printf("%llx %d\n", (unsigned long long)kudp_get_pcr(), kudp_get_pcr_interval());
        return 0;
    });
    EXPECT_EQ(o.out, "1abcdef01 40\n");
}

TEST(KudpClock, HalvesReachTheDriverLowThenHighAndAreReadHighThenLow)
{
    // The driver sees the requests in the order sent: setting low then high
    // (bits 31-0, then 63-32), reading high then low.
    Outcome o = run_in_child([] {
        board::power_up(board_with(true));
        kudp_get_pcr_interval();  // the device is open before the log starts
        board::request_log_clear();
        kudp_set_pcr(0x00000002ABCDEF01ull);
        kudp_get_pcr();
        for (const board::DeviceRequest &r : board::request_log())
            printf("%d %lx %x\n", int(r.device), r.request, unsigned(r.value));
        return 0;
    });
    const int kudp = int(board::RequestDevice::kudp);
    char expected[200];
    snprintf(expected, sizeof expected, "%d 4b15 abcdef01\n%d 4b13 2\n%d 4b14 0\n%d 4b16 0\n", kudp, kudp, kudp,
             kudp);
    EXPECT_EQ(o.out, expected);
}

// ---- streamer_main: the whole set-up (child processes) ----------------------

class StreamerRun : public StreamerSetUp {
protected:
    void SetUp() override
    {
        StreamerSetUp::SetUp();
        write_file("interfaces", "auto eth0\niface eth0 inet static\n  address 127.0.0.1\n");
        // A receiver on a free loopback port stands for the network.
        sock_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(sock_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(sock_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        // The datagrams are sent before the child ends; the wait is a hang guard.
        timeval tv{60, 0};
        setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void TearDown() override
    {
        close(sock_);
        StreamerSetUp::TearDown();
    }
    std::string receive()
    {
        char buf[2048];
        ssize_t n = recv(sock_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    }

    int sock_ = -1;
    int port_ = 0;
};

const std::string kUdpOpen = "udp_open(): qel_dbg s->is_multicast=0 s->ttl=64\n";

std::string hex(const std::string &bytes)
{
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        snprintf(b, sizeof b, "%02X", c);
        out += b;
    }
    return out;
}

TEST_F(StreamerRun, HeaderGoesOutThenTheWatchdogEndsAStoppedEncoder)
{
    set_destination("127.0.0.1", port_);
    Outcome o = run_in_child([&] {
        board::power_up(board_with(true));
        return streamer_main(&env_) == 0 ? 10 : 11;
    });
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.status, 255) << o.out;
    EXPECT_EQ(o.out, banner("127.0.0.1", port_, 64, 5000000) + kUdpOpen + "encoder is stopped, check if video is present !\n");

    // The first datagram: PAT, PMT of one H.264 stream, one audio and the
    // private-data entry; then null packets (the driver puts its PCR into one).
    std::string dgram = receive();
    ASSERT_EQ(dgram.size(), 1316u);
    const std::string pat = "474000110000B00D0001C100000001EFFF3690E23D";
    const std::string pmt = "474FFF110002B0280001C10000E100F0001BE100F00004E200F0060A04454E470006E264F0060A04454E4700AC1E09F4";
    EXPECT_EQ(hex(dgram.substr(0, 21)), pat);
    EXPECT_EQ(dgram.substr(21, 167), std::string(167, '\xFF'));
    EXPECT_EQ(hex(dgram.substr(188, 48)), pmt);
    EXPECT_EQ(dgram.substr(236, 140), std::string(140, '\xFF'));
    for (int i = 2; i < 7; ++i)
        EXPECT_TRUE(dgram.compare(size_t(i) * 188, 3, "\x47\x1F\xFF") == 0 ||
                    dgram.compare(size_t(i) * 188, 3, std::string("\x47\x01\x00", 3)) == 0)
            << "packet " << i << " is a null packet or the driver's PCR";
}

// The watchdog's exit says it alone. The worker that stopped the pictures is
// inside a call of a hung DSP, which outlasts the exit's wait and fails as the
// exit releases the DSP; the exit has set the quit flag first, so that failure
// is the stop's, not news.
TEST_F(StreamerRun, TheWatchdogsExitOverAHungCallSaysItAlone)
{
    set_destination("127.0.0.1", port_);
    Outcome o = run_in_child([&] {
        // A fresh start in the child, whatever earlier tests of this process left.
        gbl_quit_flag = 0;
        gbl_quit_cause = GBL_QUIT_NONE;
        board::power_up(board_with(true));
        if (dsp_lock_init() != 0)
            return 12;
        hung_dsp_call::start("Error: Failed to encode video buffer\n");
        return streamer_main(&env_) == 0 ? 10 : 11;
    });
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.status, 255) << o.out;
    EXPECT_EQ(o.out, banner("127.0.0.1", port_, 64, 5000000) + kUdpOpen + "encoder is stopped, check if video is present !\n");
    EXPECT_EQ(o.err, "");
}

// streamer_main with one worker beside it, as the encoder runs it: the
// worker starts at the start point, does its part, gives up (sets the quit
// flag) and meets the stop point. The watchdog's second ends at the quit.
int run_with_worker(const std::function<void()> &work)
{
    life_cnt_init();
    g_secondEndsAtQuit = true;
    Rendezvous_Handle start = Rendezvous_create(2, &Rendezvous_Attrs_DEFAULT);
    Rendezvous_Handle stop = Rendezvous_create(2, &Rendezvous_Attrs_DEFAULT);
    StreamerEnv env{start, stop};
    std::thread worker([&] {
        Rendezvous_meet(start);
        work();
        gbl_set_quit();
        Rendezvous_meet(stop);
    });
    int r = streamer_main(&env);
    worker.join();
    return r;
}

TEST_F(StreamerRun, QuitFlagEndsTheWatchdogThroughTheStopPoint)
{
    // The quit comes after a picture, or with none in the watchdog's last
    // second (an operator's stop between two pictures): both end with 0.
    for (bool picture : {true, false}) {
        SCOPED_TRACE(picture ? "a picture before the quit" : "no picture before the quit");
        char stale[2048];
        while (recv(sock_, stale, sizeof stale, MSG_DONTWAIT) > 0) {
        }
        set_destination("127.0.0.1", port_);
        Outcome o = run_in_child([&] {
            board::power_up(board_with(true));
            int r = run_with_worker([&] {
                printf("worker started\n");  // only after the set-up
                fflush(stdout);
                if (picture)
                    life_cnt_inc();
            });
            printf("result %d\n", r);
            return 0;
        });
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, banner("127.0.0.1", port_, 64, 5000000) + kUdpOpen + "worker started\nresult 0\n");
        EXPECT_EQ(receive().size(), 1316u);
    }
}

TEST_F(StreamerRun, NegativeRateGivesTheDriverAndThePsiPeriodTheLowestRate)
{
    set_destination("127.0.0.1", port_);
    i4_bit_rate = -1;
    Outcome o = run_in_child([&] {
        board::power_up(board_with(true));
        int r = run_with_worker([] {
            printf("driver %u mux %lld period %d\n", unsigned(dev::ioctl(kudp_fd, KUDP_IOCT_GET_TS_BIT_RATE, 0ul)),
                   (long long)ts_mux_rate, static_cast<MpegTSWrite *>(output_ctx->priv_data)->pat_packet_freq);
            fflush(stdout);
            life_cnt_inc();
        });
        return r == 0 ? 0 : 1;
    });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, banner("127.0.0.1", port_, 64, -1) + kUdpOpen + "driver 800000 mux 800000 period 26\n");
}

TEST_F(StreamerRun, MissingDriverIsReportedAndTheSetUpGoesOn)
{
    set_destination("127.0.0.1", port_);
    Outcome o = run_in_child([&] {
        board::power_up(board_with(false));
        printf("result %d\n", run_with_worker([] { life_cnt_inc(); }));
        return 0;
    });
    // The driver set-up and the header record both try the device.
    EXPECT_EQ(o.out, banner("127.0.0.1", port_, 64, 5000000) + "open /dev/kudp failed\n" + kUdpOpen +
                         "open /dev/kudp failed\nresult 0\n");
}

TEST_F(StreamerRun, OutputThatCannotBeOpenedFailsTheSetUp)
{
    // A TTL the socket refuses makes the multicast output fail to open.
    set_destination("239.1.1.1", 5000);
    multicast_ttl = 300;
    Outcome o = run_in_child([&] {
        board::power_up(board_with(true));
        int r = streamer_main(&env_);
        printf("result %d quit %d\n", r, gbl_get_quit());
        return 0;
    });
    EXPECT_EQ(o.out, banner("239.1.1.1", 5000, 300, 5000000) + "udp_open(): qel_dbg s->is_multicast=1 s->ttl=300\n"
                                                                "Could not open 'udp:239.1.1.1:5000'\n"
                                                                "result -1 quit 1\n");
    EXPECT_EQ(o.err, "setsockopt(IP_MULTICAST_TTL): Invalid argument\n");
}

TEST_F(StreamerRun, HardwareAddressLineBeforeTheAddressIsNoSourceAddress)
{
    write_file("interfaces", "iface eth0 inet static\n  hwaddress ether 00:11:22:33:44:55\n  address 127.0.0.1\n");
    set_destination("127.0.0.1", port_);
    Outcome o = run_in_child([&] {
        board::power_up(board_with(true));
        printf("result %d\n", run_with_worker([] { life_cnt_inc(); }));
        return 0;
    });
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, banner("127.0.0.1", port_, 64, 5000000) + kUdpOpen + "result 0\n");
}

TEST_F(StreamerRun, SourceAddressNotADottedQuadEndsTheProcessWithStatus1)
{
    write_file("interfaces", "iface eth0 inet static\n  address 10.0.0.256\n");
    set_destination("127.0.0.1", port_);
    Outcome o = run_in_child([&] {
        board::power_up(board_with(true));
        streamer_main(&env_);
        return 99;
    });
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, banner("127.0.0.1", port_, 64, 5000000) + "ip address parsing error!\n");
}

}  // namespace
