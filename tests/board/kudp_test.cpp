// The kudp streaming driver: control requests with their read-back, the
// 27 MHz counter, record checks, loopback-only sending, the PCR packets it
// puts into the stream, and the capture file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "platform/board/clock.h"
#include "platform/board/kudp.h"
#include "tests/board/board_fixture.h"
#include "tests/eventually.h"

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

    // It runs with the board clock: each reading lies between the board
    // clock's readings taken around it, less one second, however long the
    // thread is held up in between.
    fresh_board(conf("time_scale = 4\n"));
    Kudp r;
    uint64_t last = 0;
    for (int i = 0; i < 3; ++i) {
        const uint64_t before = board::clock_now();
        const uint64_t c = r.counter();
        const uint64_t after = board::clock_now();
        EXPECT_GE(c, before - 27000000) << i;
        EXPECT_LE(c, after - 27000000) << i;
        EXPECT_GT(c, last) << i;
        last = c;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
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
    fresh_board(conf(std::string("kudp_capture = out.ts\n") + frozen));  // no PCR falls due while it runs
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

TEST(KudpDriver, RecordLogHoldsEveryRecordTakenWithItsLength)
{
    char dir[] = "/tmp/kudpXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    setenv("SIMBOARD", dir, 1);
    fresh_board(conf("kudp_records = records.bin\n"));
    Receiver rx;
    Kudp d;
    d.to("127.0.0.1", rx.port);
    std::vector<uint8_t> full = record({packet(0x100, 0, 1), packet(0x100, 1, 2), packet(0x100, 2, 3),
                                        packet(0x1FFF, 0, 4), packet(0x1FFF, 0, 5), packet(0x1FFF, 0, 6),
                                        packet(0x1FFF, 0, 7)});
    full[0] = 2;   // kind
    full[1] = 7;   // seq
    std::vector<uint8_t> one = record({packet(0x200, 5, 9)});
    std::vector<uint8_t> too_long(10 + 1317, 0x47);
    ASSERT_EQ(dev::write(d.fd, full.data(), full.size()), 1326);
    ASSERT_EQ(dev::write(d.fd, too_long.data(), too_long.size()), -1);
    ASSERT_EQ(dev::write(d.fd, one.data(), one.size()), 198);

    // The records as the system wrote them (the PCR the driver put into the
    // first one's null packet is not in the log); the refused one is not there.
    std::vector<uint8_t> expected = {0x2E, 0x05};  // 1326
    expected.insert(expected.end(), full.begin(), full.end());
    expected.insert(expected.end(), {0xC6, 0x00});  // 198
    expected.insert(expected.end(), one.begin(), one.end());
    std::ifstream f(std::string(dir) + "/records.bin", std::ios::binary);
    std::vector<uint8_t> logged((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(logged, expected);
    std::vector<uint8_t> sent = rx.next();
    ASSERT_EQ(sent.size(), 1316u);
    EXPECT_EQ(sent[3 * 188 + 1], 0x01) << "the first null packet carries a PCR on the wire";
    unsetenv("SIMBOARD");
    std::remove((std::string(dir) + "/records.bin").c_str());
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

// A stepped board with a 20 ms interval: its clock moves only as the test
// moves it, so a busy machine can make neither the test nor the driver's timer
// late in board time.
const char *stepped = "clock = stepped\npcr_interval = 20\n";
constexpr uint64_t interval = 20 * 27000;
constexpr uint64_t board_ms = 27000;

TEST(KudpDriver, PcrMarksADiscontinuityOnlyWhenASetMovesTheClock)
{
    fresh_board(conf(stepped));
    Receiver rx;
    Kudp d;
    d.to("127.0.0.1", rx.port);
    std::vector<uint8_t> r = record({packet(0x1FFF, 0, 0xFF)});
    // The flags byte of the first PCR packet that leaves with a value of at least
    // `from`: the one the next record carries, five eighths of an interval after
    // the last (from half an interval on a record takes one; the timer's own is
    // not due before three quarters). Earlier ones are older than `from`.
    auto next_pcr_flags = [&](uint64_t from) -> int {
        board::clock_sleep_until(board::clock_now() + interval * 5 / 8);
        EXPECT_EQ(dev::write(d.fd, r.data(), r.size()), ssize_t(r.size()));
        int flags = -1;
        for (bool ours = false; !ours;) {  // up to the record's own datagram
            std::vector<uint8_t> got = rx.next();
            if (got.empty())
                break;
            ours = got.size() == 188;
            for (size_t i = 0; i + 188 <= got.size(); i += 188)
                if (flags < 0 && got[i + 1] == 0x01 && got[i + 3] & 0x20 && pcr_of(&got[i]) >= from)
                    flags = got[i + 5];
        }
        return flags;
    };
    const uint64_t wrap = 0x2'0000'0000ull;  // the low half wraps here
    d.set_counter(wrap - 2'000'000);  // far from where it ran
    EXPECT_EQ(next_pcr_flags(wrap - 2'000'000), 0x90);
    // A little ahead, across the wrap of the low half: the low half alone would
    // be a jump back of 159 s, but the pair moves the clock by less than 100 ms.
    ASSERT_EQ(d.counter(), wrap - 2'000'000 + interval * 5 / 8);
    d.set_counter(wrap + 200'000);
    EXPECT_EQ(next_pcr_flags(wrap + 200'000), 0x10);
    EXPECT_EQ(next_pcr_flags(d.counter()), 0x10) << "no set since";
    uint64_t ahead = d.counter() + 5 * 27'000'000ull;
    d.set_counter(ahead);
    EXPECT_EQ(next_pcr_flags(ahead), 0x90);
}

// The PCR packets of a datagram: value, flags byte, continuity counter.
struct Pcr {
    uint64_t value;
    uint8_t flags;
    unsigned cc;
};
std::vector<Pcr> pcrs_in(const std::vector<uint8_t> &datagram)
{
    std::vector<Pcr> out;
    for (size_t i = 0; i + 188 <= datagram.size(); i += 188) {
        const uint8_t *p = &datagram[i];
        if ((p[1] & 0x1F) == 0x01 && p[2] == 0x00 && (p[3] & 0x20) && p[4] > 0 && (p[5] & 0x10))
            out.push_back({pcr_of(p), p[5], p[3] & 0x0Fu});
    }
    return out;
}

// The stream of a stepped board whose clock the test moves on as a consumer
// that waits, a board millisecond at a time, taking the datagrams as they come.
// While PCRs are expected, the clock is never moved past an interval after the
// last one received: there the test waits for the next one (the wall-clock
// deadline only guards against a hang), as a real clock waits for nobody but a
// kernel timer is never late.
class SteppedStream {
public:
    explicit SteppedStream(Receiver &rx) : rx_(rx) {}

    // Moves the clock on to `tick`.
    void advance_to(uint64_t tick, bool pcrs_expected = true)
    {
        take_waiting();
        while (!failed_ && board::clock_now() < tick) {
            uint64_t next = std::min(tick, board::clock_now() + board_ms);
            if (pcrs_expected && have_pcr_ && next > last_pcr_ + interval) {
                wait_for_pcr(next - interval);
                continue;
            }
            board::clock_sleep_until(next);
            take_waiting();
        }
    }
    // The next datagram, the clock moved on as far as it takes; empty on a failure.
    std::vector<uint8_t> next()
    {
        take_waiting();
        while (!failed_ && read_ == datagrams_.size())
            advance_to(board::clock_now() + board_ms);
        return failed_ ? std::vector<uint8_t>() : datagrams_[read_++];
    }
    // Every datagram taken so far, in the order it left.
    const std::vector<std::vector<uint8_t>> &datagrams() { take_waiting(); return datagrams_; }

private:
    void take(std::vector<uint8_t> d)
    {
        for (const Pcr &p : pcrs_in(d)) {
            last_pcr_ = p.value + 27000000;  // the counter runs a second behind the clock (nothing sets it here)
            have_pcr_ = true;
        }
        datagrams_.push_back(std::move(d));
    }
    void take_waiting()
    {
        for (std::vector<uint8_t> d = rx_.next(0); !d.empty(); d = rx_.next(0))
            take(std::move(d));
    }
    // Waits for a PCR that leaves at `tick` or later.
    void wait_for_pcr(uint64_t tick)
    {
        const bool got = testwait::eventually(
            [&] {
                if (last_pcr_ >= tick)
                    return true;
                std::vector<uint8_t> d = rx_.next(100);
                if (!d.empty())
                    take(std::move(d));
                return last_pcr_ >= tick;
            },
            std::chrono::microseconds(0));
        if (!got) {
            ADD_FAILURE() << "no PCR within an interval of board time";
            failed_ = true;
        }
    }

    Receiver &rx_;
    std::vector<std::vector<uint8_t>> datagrams_;
    size_t read_ = 0;
    uint64_t last_pcr_ = 0;  // the board tick of the last PCR received
    bool have_pcr_ = false;
    bool failed_ = false;
};

TEST(KudpDriver, TimerCarriesTheClockFromTheFirstRecordWhileNothingIsWritten)
{
    fresh_board(conf(stepped));
    Receiver rx;
    auto d = std::make_unique<Kudp>();
    d->to("127.0.0.1", rx.port);
    SteppedStream stream(rx);
    stream.advance_to(board::clock_now() + 2 * interval);
    EXPECT_TRUE(stream.datagrams().empty() && rx.next(50).empty()) << "nothing leaves before the first record";

    // The stream header, as the system's first record: PAT, PMT, a video packet (CC 7), null packets.
    auto null = packet(0x1FFF, 0, 0xFF);
    std::vector<uint8_t> header = record({packet(0, 0, 1), packet(0xFFF, 0, 2), packet(0x100, 7, 3), null, null, null, null});
    uint64_t written = d->counter();
    ASSERT_EQ(dev::write(d->fd, header.data(), header.size()), 1326);

    // Then nothing is written: PCR datagrams of the driver's own, seven packets
    // long (the PCR packet, adaptation field only with the video CC, and six
    // null packets), at least every interval, carrying the counter as they leave.
    std::vector<uint8_t> own(1316, 0xFF);
    const uint8_t pcr_head[6] = {0x47, 0x01, 0x00, 0x27, 183, 0x10};
    std::copy(std::begin(pcr_head), std::end(pcr_head), own.begin());
    for (unsigned i = 1; i < 7; ++i) {
        own[i * 188] = 0x47;
        own[i * 188 + 1] = 0x1F;
        own[i * 188 + 2] = 0xFF;
        own[i * 188 + 3] = 0x10;
    }
    std::vector<uint64_t> values;
    for (int n = 0; n < 9; ++n) {
        std::vector<uint8_t> got = stream.next();
        uint64_t after = d->counter();
        ASSERT_EQ(got.size(), 1316u) << n;
        std::vector<Pcr> pcrs = pcrs_in(got);
        ASSERT_EQ(pcrs.size(), 1u) << n;
        if (n == 0) {
            // The header itself took the first PCR, into its first null packet.
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + 3 * 188, header.begin() + 10));
            EXPECT_EQ(got[3 * 188 + 3], 0x27);
            EXPECT_EQ(pcrs[0].value, written);
        } else {
            std::vector<uint8_t> expected = own;
            std::copy(&got[6], &got[12], expected.begin() + 6);  // the PCR itself, checked below
            EXPECT_EQ(got, expected) << n;
            uint64_t gap = pcrs[0].value - values.back();
            EXPECT_GE(gap, interval / 2) << n;
            EXPECT_LE(gap, interval) << n;
        }
        EXPECT_LE(pcrs[0].value, after) << "the counter when it left, not later: " << n;
        values.push_back(pcrs[0].value);
    }

    // The timer stops when the device closes: nothing more leaves.
    d.reset();
    uint64_t sent = board::kudp_stats().pcr_packets;
    stream.advance_to(board::clock_now() + 3 * interval, false);
    EXPECT_EQ(stream.datagrams().size(), 9u);
    EXPECT_TRUE(rx.next(50).empty());
    EXPECT_EQ(board::kudp_stats().pcr_packets, sent);

    // Opened and written again, the driver carries the clock again.
    Kudp e;
    e.to("127.0.0.1", rx.port);
    std::vector<uint8_t> r = record({packet(0x100, 8, 4)});
    ASSERT_EQ(dev::write(e.fd, r.data(), r.size()), ssize_t(r.size()));
    std::vector<uint8_t> ahead = stream.next(), ours = stream.next(), timer = stream.next();
    ASSERT_EQ(pcrs_in(ahead).size(), 1u) << "overdue and no null packet: a PCR datagram ahead";
    EXPECT_EQ(ours, std::vector<uint8_t>(r.begin() + 10, r.end()));
    ASSERT_EQ(pcrs_in(timer).size(), 1u);
    EXPECT_EQ(pcrs_in(timer)[0].cc, 8u);
    EXPECT_GE(pcrs_in(timer)[0].value - pcrs_in(ahead)[0].value, interval / 2);
    EXPECT_LE(pcrs_in(timer)[0].value - pcrs_in(ahead)[0].value, interval);
}

TEST(KudpDriver, TimerDatagramsKeepTheirPlaceAmongTheRecords)
{
    fresh_board(conf(stepped));
    Receiver rx;
    int size = 1 << 20;
    setsockopt(rx.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    Kudp d;
    d.to("127.0.0.1", rx.port);
    SteppedStream stream(rx);
    // Records with one video packet each (CC 0, 1, ...) and no null packet, some
    // closer together than the interval and some further apart (board milliseconds).
    const uint64_t pause_ms[] = {1, 15, 1, 1, 35, 4, 25, 1, 50, 1, 12, 0};
    for (unsigned i = 0; i < std::size(pause_ms); ++i) {
        std::vector<uint8_t> r = record({packet(0x100, i, uint8_t(i)), packet(0x200, i, uint8_t(i))});
        ASSERT_EQ(dev::write(d.fd, r.data(), r.size()), ssize_t(r.size()));
        stream.advance_to(board::clock_now() + pause_ms[i] * board_ms);
    }
    std::vector<std::vector<uint8_t>> got = stream.datagrams();
    for (std::vector<uint8_t> g = rx.next(50); !g.empty(); g = rx.next(50))
        got.push_back(g);

    // Every record arrives once, in the order written, and every PCR packet
    // carries the CC of the video packet before it; the PCRs step
    // forward by half an interval to an interval.
    unsigned next_record = 0;
    std::vector<uint64_t> values;
    for (const auto &g : got) {
        if (g.size() == 376) {
            EXPECT_EQ(g[3], 0x10 | next_record) << "record order";
            ++next_record;
            continue;
        }
        std::vector<Pcr> pcrs = pcrs_in(g);
        ASSERT_EQ(pcrs.size(), 1u);
        // The first goes ahead of the first record, before any video packet (CC 15).
        EXPECT_EQ(pcrs[0].cc, (next_record + 15) % 16) << "the CC of the last video packet";
        if (!values.empty()) {
            EXPECT_GE(pcrs[0].value - values.back(), interval / 2) << values.size();
            EXPECT_LE(pcrs[0].value - values.back(), interval) << values.size();
        }
        values.push_back(pcrs[0].value);
    }
    EXPECT_EQ(next_record, std::size(pause_ms));
    // 146 ms of board time from the first PCR, the next 15 to 20 ms after each: 8 to 10 PCRs.
    EXPECT_GE(values.size(), 8u);
    EXPECT_LE(values.size(), 10u);
}

TEST(KudpDriver, TimerSleepsWhileASteppedClockStandsStill)
{
    // The timer's next PCR is due 15 board ms after the record's, and a real
    // clock is there long before the stepped one, which stands still: the timer
    // waits without taking the CPU, sends nothing, and sends as soon as the
    // clock gets there.
    fresh_board(conf(stepped));
    Receiver rx;
    Kudp d;
    d.to("127.0.0.1", rx.port);
    std::vector<uint8_t> r = record({packet(0x1FFF, 0, 0xFF)});
    ASSERT_EQ(dev::write(d.fd, r.data(), r.size()), ssize_t(r.size()));
    const uint64_t written = board::clock_now();
    ASSERT_EQ(pcrs_in(rx.next()).size(), 1u);
    // The timer thread's scheduling statistics (its CPU time in ns, its time
    // waiting for a CPU, the times it ran), once it has named itself.
    std::string timer_stat;
    ASSERT_TRUE(testwait::eventually([&] {
        for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name == "kudp PCR timer")
                timer_stat = (task.path() / "schedstat").string();
        }
        return !timer_stat.empty();
    })) << "the timer runs from the first record on";
    struct Use {
        uint64_t cpu_ns = 0, waited_ns = 0, runs = 0;
    };
    auto timer_use = [&] {
        std::ifstream f(timer_stat);
        Use u;
        f >> u.cpu_ns >> u.waited_ns >> u.runs;
        return u;
    };
    // While the clock stands still the timer looks every millisecond and sleeps
    // in between: it runs at most once a millisecond, for the few tens of
    // microseconds a look takes (measured: about 40 us, 65 us in a
    // ThreadSanitizer build). A timer that spins runs for whole time slices;
    // one that looks more often runs more often. The bounds leave room for a
    // sanitizer build on a machine whose every core is busy.
    constexpr uint64_t kLookNsMax = 250'000;
    const Use before = timer_use();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    const Use after = timer_use();
    const uint64_t runs = after.runs - before.runs, cpu_ns = after.cpu_ns - before.cpu_ns;
    EXPECT_LE(runs, uint64_t(ms.count()) + 10) << "the timer looked more often than once a millisecond";
    EXPECT_LE(cpu_ns, runs * kLookNsMax) << "the timer spun while the clock stood still: " << cpu_ns << " ns in "
                                         << runs << " runs";
    EXPECT_EQ(board::clock_now(), written);
    EXPECT_TRUE(rx.next(0).empty()) << "nothing is due while the clock stands still";

    board::clock_sleep_until(written + interval);
    std::vector<uint8_t> timer = rx.next(30000);
    ASSERT_EQ(pcrs_in(timer).size(), 1u);
    EXPECT_EQ(pcrs_in(timer)[0].value, written + interval - 27000000);
}

TEST(KudpDriver, PowerUpWithTheFileOpenStopsTheTimerFirst)
{
    // A test may power the board up again while the driver's file is open
    // and its PCR timer runs. The timer reads the settings (the interval, the
    // capture file) and the clock, so the power-up stops it before it changes
    // either (a ThreadSanitizer build reports the race otherwise: the timer's
    // last read is no way ordered before the new settings). The next record
    // starts the timer again, on the new settings.
    const std::string capture = testing::TempDir() + "kudp-power-up-capture-" + std::to_string(getpid());
    Receiver rx;
    std::unique_ptr<Kudp> d;
    const unsigned intervals_ms[] = {20, 30, 50, 20};
    for (size_t n = 0; n < std::size(intervals_ms); ++n) {
        const uint64_t ticks = uint64_t(intervals_ms[n]) * 27000;
        SCOPED_TRACE("interval " + std::to_string(intervals_ms[n]) + " ms");
        const std::string name = capture + "-" + std::to_string(n) + ".ts";
        fresh_board(conf("clock = stepped\npcr_interval = " + std::to_string(intervals_ms[n]) +
                         "\nkudp_capture = " + name + "\n"));
        if (d == nullptr)
            d = std::make_unique<Kudp>();  // opened once; powered up under it from then on
        d->to("127.0.0.1", rx.port);
        std::vector<uint8_t> r = record({packet(0x1FFF, 0, 0xFF)});
        ASSERT_EQ(dev::write(d->fd, r.data(), r.size()), ssize_t(r.size()));
        const uint64_t written = board::clock_now();
        ASSERT_EQ(pcrs_in(rx.next(30000)).size(), 1u) << "the record's own PCR";
        board::clock_sleep_until(written + ticks);
        std::vector<uint8_t> timer = rx.next(30000);
        ASSERT_EQ(pcrs_in(timer).size(), 1u) << "the timer's PCR";
        EXPECT_EQ(pcrs_in(timer)[0].value, written + ticks - 27000000) << "on this board's interval";
        std::error_code ec;
        EXPECT_EQ(std::filesystem::file_size(name, ec), 8 * 188u)
            << "the record and the timer's datagram, in this board's capture file";
        std::filesystem::remove(name, ec);
    }
    d.reset();
}

// As the process exits, its files are closed: the timer sends nothing more,
// although the exit handlers that run first may hold the process up (a
// sanitizer's leak check does).
TEST(KudpDriverExit, TimerSendsNothingOnceTheProcessExits)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Registered before the driver's own exit hook, so it runs after it.
            std::atexit([] {
                uint64_t before = board::kudp_stats().pcr_packets;
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                fprintf(stderr, "PCR datagrams while exiting: %llu\n",
                        static_cast<unsigned long long>(board::kudp_stats().pcr_packets - before));
            });
            fresh_board();
            Receiver rx;
            Kudp d;
            d.to("127.0.0.1", rx.port);
            std::vector<uint8_t> r = record({packet(0x100, 0, 1)});
            if (dev::write(d.fd, r.data(), r.size()) != ssize_t(r.size()))
                _exit(3);
            std::exit(0);  // the file still open, as a process that ends leaves it
        },
        testing::ExitedWithCode(0), "PCR datagrams while exiting: 0\n");
}

TEST(KudpDriver, MissingDeviceCannotBeOpened)
{
    fresh_board(conf("kudp = absent\n"));
    EXPECT_EQ(dev::open("/dev/kudp", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
