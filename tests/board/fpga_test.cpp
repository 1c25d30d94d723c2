// The FPGA model: lock and line-count registers follow the video input and the
// fault settings; the audio FIFO delivers stamped packets at the board clock's
// pace, overflows when nobody reads, and restarts on the reset words.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/board/audio_capture.h"
#include "platform/board/clock.h"
#include "platform/board/pattern.h"
#include "platform/board/requests.h"
#include "platform/board/video_signal.h"
#include "tests/board/board_fixture.h"

namespace {

using boardtest::conf;
using boardtest::fresh_board;

TEST(FpgaVideoRegisters, LockAndLineCountsFollowTheInput)
{
    struct Case {
        const char *conf;
        uint32_t r134, r132, r130;
    } cases[] = {
        {"", 0x2, 240, 240},
        {"standard = PAL\n", 0x2, 288, 288},
        {"standard = 720p\n", 0x2, 720, 0},
        {"standard = 1080\n", 0x2, 540, 540},
        {"video_signal = absent\n", 0x0, 0, 0},
        {"active_lines = 440\n", 0x2, 220, 220},
        {"standard = PAL\nactive_lines = 589\n", 0x2, 295, 294},
        {"lock_lost_from = 0\n", 0x0, 240, 240},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.conf);
        fresh_board(conf(c.conf));
        boardtest::Fpga f;
        EXPECT_EQ(f.reg32(134), c.r134);
        EXPECT_EQ(f.reg32(132), c.r132);
        EXPECT_EQ(f.reg32(130), c.r130);
    }
}

TEST(FpgaVideoRegisters, LockIsLostAtTheConfiguredPicture)
{
    fresh_board(conf("time_scale = 5\nclock = stepped\nlock_lost_from = 3\n"));
    boardtest::Fpga f;
    bool saw_locked = false, saw_unlocked = false;
    for (uint64_t picture : {1, 2, 3, 4}) {
        board::clock_sleep_until(board::picture_start(picture));
        uint64_t before = board::clock_now();
        bool locked = f.reg32(134) & 2;
        uint64_t after = board::clock_now();
        // Judged only where the read lies wholly before or after the start of picture 3.
        EXPECT_EQ(before, after) << "a stepped clock stands still at a register read";
        if (board::picture_at(after) < 3) {
            EXPECT_TRUE(locked) << picture;
            saw_locked = true;
        } else if (board::picture_at(before) >= 3) {
            EXPECT_FALSE(locked) << picture;
            saw_unlocked = true;
        }
    }
    EXPECT_TRUE(saw_locked);
    EXPECT_TRUE(saw_unlocked);
}

TEST(FpgaVideoRegisters, LockGlitchesFailTheNextReadsAfterPowerUpAndEveryPicture)
{
    fresh_board(conf("lock_glitch = 3\n"));
    boardtest::Fpga f;
    auto reads = [&](int n) {
        std::string got;
        for (int i = 0; i < n; i++)
            got += f.reg32(134) & 2 ? 'L' : '-';
        return got;
    };
    EXPECT_EQ(reads(5), "---LL");
    board::lock_glitch_arm();  // what the capture device does with every picture it hands out
    EXPECT_EQ(reads(5), "---LL");
    // The line counts are not touched by a glitch.
    EXPECT_EQ(f.reg32(132) + f.reg32(130), 480u);

    fresh_board(conf("lock_glitch = 0\n"));
    board::lock_glitch_arm();
    EXPECT_EQ(reads(2), "LL");
}

// One raw request record through the seam.
int fpga_request(int fd, unsigned long request, uint32_t ctrl, uint32_t count, uint32_t value)
{
    uint8_t rec[16] = {};
    bytes::put32le(rec + 4, ctrl);
    bytes::put32le(rec + 8, count);
    bytes::put32le(rec + 12, value);
    return dev::ioctl(fd, request, rec);
}

TEST(FpgaRequests, ShortFormCarriesOneOrTwoWordsTheLongFormBlocks)
{
    fresh_board();
    int fd = dev::open("/dev/fpga-reg", O_RDWR);
    ASSERT_GE(fd, 0);
    void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    const uint32_t words = uint32_t(reinterpret_cast<uintptr_t>(p));
    constexpr unsigned long S = 0xc0102400, L = 0xc0102401;
    struct Case {
        const char *rule;
        unsigned long request;
        uint32_t ctrl, count, value;
        int result, error;
    } cases[] = {
        {"short, one word inline", S, 0x6000 | 8191, 1, 0, 0, 0},
        {"short, two words of a 32-bit register", S, 0x6000 | 8191, 2, words, 0, 0},
        {"short, two words need their array", S, 0x6000 | 5, 2, 0, -1, EFAULT},
        {"short, no block of three", S, 0x6000 | 5, 3, words, -1, EINVAL},
        {"short, block flag set", S, 0xE000 | 5, 2, words, -1, EINVAL},
        {"short, bit 13 clear", S, 0x4000 | 5, 1, 0, -1, EINVAL},
        {"short, no words", S, 0x6000 | 5, 0, 0, -1, EINVAL},
        {"long block of 2048 words", L, 0xE0001000, 2048, words, 0, 0},
        {"long, bit 29 clear", L, 0xC0001000, 2, words, -1, EINVAL},
        {"another request", 0xc0102402, 0xE0001000, 2, words, -1, ENOTTY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        board::request_log_clear();
        errno = 0;
        EXPECT_EQ(fpga_request(fd, c.request, c.ctrl, c.count, c.value), c.result);
        if (c.result != 0) {
            EXPECT_EQ(errno, c.error);
        }
        // Refused or not, the request was received as sent.
        const std::vector<board::DeviceRequest> expected = {
            {board::RequestDevice::fpga, c.request, c.ctrl, c.count, c.value}};
        EXPECT_TRUE(board::request_log() == expected);
    }
    munmap(p, 4096);
    dev::close(fd);
}

TEST(RequestLog, KeepsTheLatestRequestsOfBothDevicesAndPowerUpEmptiesIt)
{
    fresh_board();
    boardtest::Fpga f;
    int kudp = dev::open("/dev/kudp", O_RDWR);
    ASSERT_GE(kudp, 0);
    f.reg32(134);
    EXPECT_EQ(dev::ioctl(kudp, 0x4B15ul, 0x89ABCDEFul), 0);  // the clock's low half
    std::vector<board::DeviceRequest> log = board::request_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].device, board::RequestDevice::fpga);
    EXPECT_EQ(log[0].ctrl, 0xE0000086u);
    EXPECT_TRUE((log[1] == board::DeviceRequest{board::RequestDevice::kudp, 0x4B15, 0, 0, 0x89ABCDEF}));

    // Bounded: the oldest requests go first.
    for (uint32_t i = 0; i < board::request_log_capacity + 10; i++)
        dev::ioctl(kudp, 0x4B1Bul, (unsigned long)(1 + i % 255));
    log = board::request_log();
    ASSERT_EQ(log.size(), board::request_log_capacity);
    EXPECT_EQ(log.front().value, 1 + 10u % 255);
    EXPECT_EQ(log.back().value, 1 + (board::request_log_capacity + 9) % 255);
    dev::close(kudp);

    fresh_board();
    EXPECT_TRUE(board::request_log().empty());
}

// Splits FIFO entries into packets; returns the stamps of the packets that
// begin with a sync word and are whole.
struct Packets {
    std::vector<uint64_t> stamps;
    std::vector<uint64_t> first_entry;  // index of each packet's sync entry
};
Packets parse_packets(const std::vector<uint32_t> &e)
{
    Packets p;
    for (size_t i = 0; i + 200 <= e.size(); ++i) {
        if (e[i] >> 16 != 0xA5A5)
            continue;
        p.stamps.push_back(boardtest::decode_audio_stamp(e[i], e[i + 1]));
        p.first_entry.push_back(i);
        i += 199;
    }
    return p;
}

TEST(FpgaAudio, PacketsCarryConsecutiveStampsAndTheTones)
{
    fresh_board(conf("time_scale = 2\nclock = stepped\ntone_left = 1000\ntone_right = 250\n"));
    boardtest::Fpga f;
    uint64_t before = board::clock_now();
    f.write32(0x10000000, 0);
    f.write32(0x10000000, 1);
    uint64_t after = board::clock_now();
    uint32_t level = f.reg32(0x10000000);
    // The reset empties the FIFO: what is there now arrived after it (entries come at
    // 200 per 198 sample frames of 48 kHz; a packet's sync and stamp entries arrive
    // with its first sample frame, so up to two ahead of that average).
    double arrived = double(board::clock_now() - before) / 27e6 * 48000 * 200 / 198;
    EXPECT_LE(level, uint32_t(arrived) + 2) << "the reset empties the FIFO";

    std::vector<uint32_t> entries;
    while (entries.size() < 1000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto more = f.read_audio();
        entries.insert(entries.end(), more.begin(), more.end());
    }
    Packets p = parse_packets(entries);
    ASSERT_GE(p.stamps.size(), 4u);
    // Packets follow each other without a gap, the first starting at the reset.
    for (size_t k = 0; k < p.stamps.size(); ++k)
        EXPECT_EQ(p.first_entry[k], 200 * k);
    EXPECT_GE(p.stamps[0] + 1, before);
    EXPECT_LE(p.stamps[0], after + 1);
    // 198 sample frames at 48 kHz apart: 111375 ticks, give or take the one tick
    // by which a stamp may move so that its extension and base bit agree.
    for (size_t k = 1; k < p.stamps.size(); ++k) {
        int64_t step = int64_t(p.stamps[k] - p.stamps[k - 1]);
        EXPECT_GE(step, 111374);
        EXPECT_LE(step, 111376);
    }
    // Word 0 the left channel, word 1 the right, frame after frame.
    for (unsigned j = 0; j < 198; ++j) {
        uint32_t e = entries[200 + 2 + j];
        EXPECT_EQ(int16_t(e >> 16), board::tone_sample(1000, 198 + j));
        EXPECT_EQ(int16_t(e & 0xFFFF), board::tone_sample(250, 198 + j));
    }
}

TEST(FpgaAudio, PacketOpensWithSyncAndStampWords)
{
    // Capture running since power-up at 1620000291: base 0x5265C0, extension 291.
    // The extension is odd and base bit 32 is 0, so the stamp moves on a tick: 292.
    fresh_board(conf("time_scale = 4\nclock = stepped\nclock_start = 1620000291\ntone_left = 0\ntone_right = 0\n"));
    boardtest::Fpga f;
    std::vector<uint32_t> e;
    while (e.size() < 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto more = f.read_audio();
        e.insert(e.end(), more.begin(), more.end());
    }
    EXPECT_EQ(e[0], 0xA5A50124u);
    EXPECT_EQ(e[1], 0x005265C0u);
    EXPECT_EQ(e[2], 0x00000000u) << "silence";
}

TEST(FpgaAudio, StampsAreReadBackExactlyAcrossTheBaseBit32)
{
    // The reader takes bit 0 of the extension word as bit 32 of the base too:
    // every stamp the capture makes must decode to itself.
    const uint64_t bit32 = (uint64_t(1) << 32) * 300;
    for (uint64_t t : {uint64_t(0), uint64_t(1620000001), bit32 - 2, bit32 - 1, bit32, bit32 + 1,
                       (uint64_t(300) << 33) - 1, (uint64_t(300) << 33) + 5}) {
        uint64_t s = board::audio_stamp(t);
        uint32_t e0 = 0xA5A5u << 16 | uint32_t(s % 300);
        uint64_t base = s / 300;
        uint32_t e1 = uint32_t(base >> 16 & 0xFFFF) << 16 | uint32_t(base & 0xFFFF);
        EXPECT_EQ(boardtest::decode_audio_stamp(e0, e1), s) << t;
        // ... and lies at most two ticks after the clock it stands for.
        EXPECT_LE((s + (uint64_t(300) << 33) - t % (uint64_t(300) << 33)) % (uint64_t(300) << 33), 2u) << t;
    }
}

TEST(FpgaAudio, FifoOverflowsWhenNobodyReadsAndStalls)
{
    fresh_board(conf("time_scale = 10\nclock = stepped\n"));
    boardtest::Fpga f;
    f.write32(0x10000000, 0);
    f.write32(0x10000000, 1);
    // 1024 entries take about 21 ms of board time; nobody reads for ten times that.
    board::clock_sleep_until(board::clock_now() + 210 * 27000);
    EXPECT_EQ(f.reg32(0x10000000), 1024u);
    std::vector<uint32_t> first = f.read_audio();
    ASSERT_EQ(first.size(), 1024u);
    Packets p1 = parse_packets(first);
    ASSERT_EQ(p1.stamps.size(), 5u);  // 5 whole packets, then 24 entries of the sixth

    std::vector<uint32_t> later;
    while (later.size() < 600) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto more = f.read_audio();
        later.insert(later.end(), more.begin(), more.end());
    }
    Packets p2 = parse_packets(later);
    ASSERT_FALSE(p2.stamps.empty());
    // What arrived at the full FIFO is lost: the next packet read is many packets on.
    EXPECT_GT(p2.stamps[0] - p1.stamps[4], 10 * 111375u);

    fresh_board(conf("time_scale = 10\nclock = stepped\naudio_stall_from = 2\n"));
    boardtest::Fpga g;
    board::clock_sleep_until(board::clock_now() + 100 * 27000);
    EXPECT_EQ(g.reg32(0x10000000), 400u) << "two packets, then nothing";
    // A reader that empties the FIFO then waits in vain: the stepped clock moves on, nothing comes.
    EXPECT_EQ(g.read_audio().size(), 400u);
    EXPECT_EQ(g.reg32(0x10000000), 0u);
}

}  // namespace
