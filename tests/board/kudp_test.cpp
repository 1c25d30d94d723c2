// The kudp streaming driver: control requests with their read-back, the
// 27 MHz counter, record checks, loopback-only sending, the PCR packets it
// puts into the stream, and the capture file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/board/clock.h"
#include "platform/board/kudp.h"
#include "tests/board/board_fixture.h"

namespace {

using boardtest::conf;
using boardtest::fresh_board;
namespace k = board::kudp;

// A board whose clock stands still for the length of a test.
const char *frozen = "time_scale = 0.000000001\n";

struct Receiver {
    int fd;
    uint16_t port;
    Receiver()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Receiver() { close(fd); }
    // The next datagram, or empty after `ms` without one.
    std::vector<uint8_t> next(int ms = 500)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return {};
        std::vector<uint8_t> d(2048);
        ssize_t n = recv(fd, d.data(), d.size(), 0);
        d.resize(n > 0 ? size_t(n) : 0);
        return d;
    }
};

struct Kudp {
    int fd = dev::open("/dev/kudp", O_RDWR);
    ~Kudp() { dev::close(fd); }
    int io(unsigned long request, unsigned long value = 0) { return dev::ioctl(fd, request, value); }
    void to(const char *ip, uint16_t port)
    {
        io(k::set_dst_ip, inet_addr(ip));
        io(k::set_dst_port, port);
    }
    uint64_t counter()
    {
        uint64_t high = uint32_t(io(k::get_pcr_high));
        uint64_t low = uint32_t(io(k::get_pcr_low));
        return high << 32 | low;
    }
    void set_counter(uint64_t v)
    {
        io(k::set_pcr_low, uint32_t(v));
        io(k::set_pcr_high, uint32_t(v >> 32));
    }
};

// A transport packet on `pid` with a payload and continuity counter `cc`.
std::array<uint8_t, 188> packet(uint16_t pid, unsigned cc, uint8_t fill)
{
    std::array<uint8_t, 188> p;
    p.fill(fill);
    p[0] = 0x47;
    p[1] = uint8_t(pid >> 8);
    p[2] = uint8_t(pid);
    p[3] = uint8_t(0x10 | cc);
    return p;
}

std::vector<uint8_t> record(const std::vector<std::array<uint8_t, 188>> &packets)
{
    std::vector<uint8_t> r = {0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    for (const auto &p : packets)
        r.insert(r.end(), p.begin(), p.end());
    return r;
}

uint64_t pcr_of(const uint8_t *p)
{
    uint64_t base = uint64_t(p[6]) << 25 | p[7] << 17 | p[8] << 9 | p[9] << 1 | p[10] >> 7;
    return base * 300 + ((p[10] & 1) << 8 | p[11]);
}

TEST(KudpDriver, ControlRequestsReadBackWhatWasSet)
{
    fresh_board();
    Kudp d;
    ASSERT_GE(d.fd, 0);
    struct Case {
        unsigned long set, get;
        unsigned long value;
    } cases[] = {
        {k::set_src_ip, k::get_src_ip, inet_addr("10.0.0.5")},
        {k::set_dst_ip, k::get_dst_ip, inet_addr("239.1.2.3")},
        {k::set_ttl, k::get_ttl, 16},
        {k::set_src_port, k::get_src_port, 1234},
        {k::set_dst_port, k::get_dst_port, 5000},
        {k::set_ts_bit_rate, k::get_ts_bit_rate, 4000000},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(d.io(c.set, c.value), 0) << std::hex << c.set;
        EXPECT_EQ(uint32_t(d.io(c.get)), c.value) << std::hex << c.get;
    }
    // Values out of range are refused and leave the setting as it was.
    EXPECT_EQ(d.io(k::set_ttl, 256), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(d.io(k::get_ttl), 16);
    EXPECT_EQ(d.io(k::set_dst_port, 70000), -1);
    EXPECT_EQ(d.io(k::get_dst_port), 5000);

    EXPECT_EQ(d.io(k::get_pcr_interval), 40);
    EXPECT_GE(d.io(k::get_mbp), 0);
    EXPECT_EQ(d.io(0x4B99), -1);
    EXPECT_EQ(errno, ENOTTY);

    fresh_board(conf("pcr_interval = 30\n"));
    Kudp e;
    EXPECT_EQ(e.io(k::get_pcr_interval), 30);
}

TEST(KudpDriver, CounterStartsOneSecondBehindTheBoardClockAndIsSettable)
{
    fresh_board(conf(frozen));
    Kudp d;
    EXPECT_EQ(d.counter(), board::clock_now() - 27000000);
    const uint64_t v = 0x1'2345'6789ull * 300 + 0x123;
    d.set_counter(v);
    EXPECT_EQ(d.counter(), v);

    // It runs with the board clock.
    fresh_board(conf("time_scale = 4\n"));
    Kudp r;
    uint64_t c0 = r.counter(), b0 = board::clock_now();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint64_t c1 = r.counter(), b1 = board::clock_now();
    EXPECT_NEAR(double(c1 - c0), double(b1 - b0), 27000.0);  // within 1 ms of board time
    EXPECT_NEAR(double(b1 - c1), 27000000.0, 27000.0);
}

TEST(KudpDriver, RecordsMustHoldAHeaderAndAtMost1316Bytes)
{
    fresh_board();
    Kudp d;
    std::vector<uint8_t> buf(1400, 0xFF);
    for (size_t n : {size_t(0), size_t(9), size_t(10), size_t(1327), size_t(1400)}) {
        EXPECT_EQ(dev::write(d.fd, buf.data(), n), -1) << n;
        EXPECT_EQ(errno, EINVAL) << n;
    }
    EXPECT_EQ(dev::write(d.fd, buf.data(), 1326), 1326);
    EXPECT_EQ(dev::write(d.fd, buf.data(), 11), 11);
    EXPECT_EQ(board::kudp_stats().records, 2u);
}

TEST(KudpDriver, SendsTheStreamOfEachRecordAsOneLoopbackDatagram)
{
    fresh_board(conf(frozen));
    Receiver rx;
    Kudp d;
    d.to("127.0.0.1", rx.port);
    d.set_counter(0x1'2345'6789ull * 300 + 0x123);
    // Video packet (CC 5), then a null packet that takes the first PCR, then one that stays.
    auto video = packet(0x100, 5, 0xAB), null = packet(0x1FFF, 0, 0xFF), audio = packet(0x200, 9, 0x11);
    std::vector<uint8_t> r = record({video, null, null, audio, audio, audio, audio});
    ASSERT_EQ(dev::write(d.fd, r.data(), r.size()), 1326);

    std::vector<uint8_t> got = rx.next();
    ASSERT_EQ(got.size(), 1316u);
    std::vector<uint8_t> expected(r.begin() + 10, r.end());
    // The first null packet became the PCR packet: PID 0x100, adaptation field only,
    // CC of the video packet before it, discontinuity (the counter was just set), PCR.
    const uint8_t pcr_head[12] = {0x47, 0x01, 0x00, 0x25, 183, 0x90, 0x91, 0xA2, 0xB3, 0xC4, 0xFF, 0x23};
    std::copy(std::begin(pcr_head), std::end(pcr_head), expected.begin() + 188);
    std::fill(expected.begin() + 188 + 12, expected.begin() + 376, 0xFF);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(board::kudp_stats().sent, 1u);
    EXPECT_EQ(board::kudp_stats().pcr_packets, 1u);

    // Not due again yet: the next record goes out unchanged.
    ASSERT_EQ(dev::write(d.fd, r.data(), r.size()), 1326);
    got = rx.next();
    EXPECT_EQ(got, std::vector<uint8_t>(r.begin() + 10, r.end()));
}

TEST(KudpDriver, DropsDatagramsForOtherDestinationsButCapturesThem)
{
    char dir[] = "/tmp/kudpXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    setenv("SIMBOARD", dir, 1);
    fresh_board(conf("kudp_capture = out.ts\n"));
    Receiver rx;
    Kudp d;
    d.to("10.1.2.3", rx.port);
    std::vector<uint8_t> r = record({packet(0x100, 0, 1), packet(0x100, 1, 2)});
    ASSERT_EQ(dev::write(d.fd, r.data(), r.size()), ssize_t(r.size()));
    d.to("239.0.0.1", rx.port);
    ASSERT_EQ(dev::write(d.fd, r.data(), r.size()), ssize_t(r.size()));
    board::KudpStats s = board::kudp_stats();
    // The first record finds a PCR overdue and no null packet to carry it: a PCR
    // datagram goes before it. The second is within the interval.
    EXPECT_EQ(s.dropped, 3u);
    EXPECT_EQ(s.sent, 0u);
    EXPECT_TRUE(rx.next(50).empty());

    // The capture file in the board folder holds the stream as it would have left.
    std::ifstream f(std::string(dir) + "/out.ts", std::ios::binary);
    std::vector<uint8_t> captured((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_EQ(captured.size(), 1316 + 2 * 376u);
    EXPECT_EQ(captured[1], 0x01);  // the PCR datagram first
    EXPECT_EQ(captured[3], 0x2F) << "adaptation field only, CC 15 before any video packet";
    EXPECT_TRUE(std::equal(r.begin() + 10, r.end(), captured.begin() + 1316));
    unsetenv("SIMBOARD");
    std::remove((std::string(dir) + "/out.ts").c_str());
    rmdir(dir);
}

TEST(KudpDriver, PcrPacketsComeAtTheIntervalAndCarryTheCounter)
{
    // A record every board millisecond, on a stepped clock: a loaded machine
    // cannot hold the writer up between them.
    fresh_board(conf("time_scale = 1\nclock = stepped\n"));
    Receiver rx;
    Kudp d;
    d.to("127.0.0.1", rx.port);
    auto null = packet(0x1FFF, 0, 0xFF);
    std::vector<uint8_t> r = record({packet(0x100, 3, 0), null, null, null, null, null, null});
    std::vector<uint64_t> pcrs, counters;
    const uint64_t end = board::clock_now() + 400 * 27000;
    while (board::clock_now() < end) {
        uint64_t before = d.counter();
        ASSERT_EQ(dev::write(d.fd, r.data(), r.size()), 1326);
        std::vector<uint8_t> got = rx.next();
        ASSERT_EQ(got.size(), 1316u);
        for (size_t i = 0; i < got.size(); i += 188) {
            if (got[i + 1] == 0x01 && got[i + 3] == 0x23) {
                pcrs.push_back(pcr_of(&got[i]));
                counters.push_back(before);
            }
        }
        board::clock_sleep_until(board::clock_now() + 27000);
    }
    ASSERT_GE(pcrs.size(), 5u);
    for (size_t i = 1; i < pcrs.size(); ++i) {
        uint64_t gap = pcrs[i] - pcrs[i - 1];
        EXPECT_GE(gap, 20u * 27000) << i;  // half the interval at least
        EXPECT_LE(gap, 40u * 27000) << i;  // never longer than the interval
        EXPECT_NEAR(double(pcrs[i]), double(counters[i]), 27000.0) << "the counter as the datagram left";
    }
}

TEST(KudpDriver, PcrMarksADiscontinuityOnlyWhenASetMovesTheClock)
{
    fresh_board();
    Receiver rx;
    Kudp d;
    d.to("127.0.0.1", rx.port);
    std::vector<uint8_t> r = record({packet(0x1FFF, 0, 0xFF)});
    // The flags byte of the PCR packet the next record carries (one is due 20 ms on).
    auto next_pcr_flags = [&]() -> int {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        EXPECT_EQ(dev::write(d.fd, r.data(), r.size()), ssize_t(r.size()));
        std::vector<uint8_t> got = rx.next();
        return got.size() == 188 && got[1] == 0x01 ? got[5] : -1;
    };
    const uint64_t wrap = 0x2'0000'0000ull;  // the low half wraps here
    d.set_counter(wrap - 2'000'000);  // far from where it ran
    EXPECT_EQ(next_pcr_flags(), 0x90);
    // A little ahead, across the wrap of the low half: the low half alone would
    // be a jump back of 159 s, but the pair moves the clock by less than 100 ms.
    ASSERT_LT(d.counter(), wrap - 300'000);
    d.set_counter(wrap + 200'000);
    EXPECT_EQ(next_pcr_flags(), 0x10);
    EXPECT_EQ(next_pcr_flags(), 0x10) << "no set since";
    d.set_counter(d.counter() + 5 * 27'000'000ull);
    EXPECT_EQ(next_pcr_flags(), 0x90);
}

TEST(KudpDriver, MissingDeviceCannotBeOpened)
{
    fresh_board(conf("kudp = absent\n"));
    EXPECT_EQ(dev::open("/dev/kudp", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
