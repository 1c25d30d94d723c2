// FPGA register access: the request record's exact bytes, and round trips
// through the board's FPGA register model behind the device seam.
#include "core/hal.h"

#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/board/requests.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the record's storage from begin() to end() into a byte vector, so one comparison checks
// every byte and its order.
Bytes bytes_of(const hal_reg_req &r)
{
    return Bytes(r.begin(), r.end());
}

// Traced from the cases. A long control word keeps the address's low 28 bits and puts flags in the
// top nibble: 0x20000000 marks the long form, 0x40000000 a read, 0x80000000 a block. For example,
// 0x10000001 as a block read gives 0x20000000|0x40000000|0x80000000|0x1 = 0xE0000001. A short
// control word keeps 13 address bits under 0x2000, adding 0x4000 for a read: 8191 read is
// 0x1FFF|0x2000|0x4000 = 0x7FFF.
TEST(HalRecord, ControlWordsOfEveryForm)
{
    struct Case {
        const char *rule;
        uint32_t ctrl, expected;
    } cases[] = {
        {"block read of the audio control register", hal_long_ctrl(0x10000000, true, true), 0xE0000000},
        {"block read of the audio FIFO data", hal_long_ctrl(0x10000001, true, true), 0xE0000001},
        {"block write of the audio control register", hal_long_ctrl(0x10000000, false, true), 0xA0000000},
        {"32-bit read of register 134 uses the long form", hal_long_ctrl(134, true, true), 0xE0000086},
        {"width code never travels: bit 28 stays 0", hal_long_ctrl(0x2FFFFFFF, false, true), 0xAFFFFFFF},
        {"single long read has no block flag", hal_long_ctrl(0x10010000, true, false), 0x60010000},
        {"single long write", hal_long_ctrl(0x2000, false, false), 0x20002000},
        {"short read of the last short register", hal_short_ctrl(8191, true), 0x00007FFF},
        {"short write", hal_short_ctrl(100, false), 0x00002064},
        {"short read of register 0", hal_short_ctrl(0, true), 0x00006000},
    };
    // Each case carries its rule as the failure message, so a mismatch names the form that broke.
    for (const Case &c : cases)
        EXPECT_EQ(c.ctrl, c.expected) << c.rule;
}

// Bytes 0-3 are zero, then ctrl, word count and value, each as four little-endian bytes. For
// example, 0xE0000001 lands as 01 00 00 E0, a count of 2048 (0x800) as 00 08 00 00, and 0x7F6A1000
// as 00 10 6A 7F.
TEST(HalRecord, SixteenLittleEndianBytes)
{
    EXPECT_EQ(bytes_of(hal_make_req(0xE0000001, 2048, 0x7F6A1000)),
              (Bytes{0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0xE0, 0x00, 0x08, 0x00, 0x00, 0x00, 0x10, 0x6A, 0x7F}));
    EXPECT_EQ(bytes_of(hal_make_req(0xE0000086, 2, 0x00401000)),
              (Bytes{0x00, 0x00, 0x00, 0x00, 0x86, 0x00, 0x00, 0xE0, 0x02, 0x00, 0x00, 0x00, 0x00, 0x10, 0x40, 0x00}));
    // A single word travels inline in bytes 12-13; bytes 14-15 carry nothing.
    EXPECT_EQ(bytes_of(hal_make_req(0x00002064, 1, 0xBEEF)),
              (Bytes{0x00, 0x00, 0x00, 0x00, 0x64, 0x20, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xEF, 0xBE, 0x00, 0x00}));
    // Both request codes are pinned exactly, so any change to the record's size or to the request
    // numbering fails here.
    EXPECT_EQ(HAL_IOC_SHORT, 0xc0102400ul);
    EXPECT_EQ(HAL_IOC_LONG, 0xc0102401ul);
}

// Every test in this fixture starts from hal_init; an ASSERT in SetUp skips the test body when it
// fails.
class Fpga : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(hal_init(), 0); }
};

// Register 134 is below the short space's limit, yet hal_reg32_read sends it in the long form
// (ctrl 0xE0000086 in RequestsAsTheDeviceReceivesThem).
TEST_F(Fpga, VideoInputRegistersReadThroughTheLongForm)
{
    // Register 134 of the long space carries the lock bit; the short space's 134 is empty.
    EXPECT_EQ(hal_reg32_read(134), 0x2u);
    EXPECT_EQ(hal_reg32_read(130) + hal_reg32_read(132), 480u);  // NTSC: 240 + 240 lines
}

TEST_F(Fpga, ThirtyTwoBitValuesTravelHighWordFirst)
{
    ASSERT_EQ(hal_reg32_write(0x10000040, 0x12345678), 0);
    EXPECT_EQ(hal_reg32_read(0x10000040), 0x12345678u);
    // A two-word block read of the register just written shows the split: the high half comes back
    // in words[0] and the low half in words[1].
    uint16_t words[2] = {0, 0};
    ASSERT_EQ(hal_block_read(0x10000040, words, 2), 0);
    EXPECT_EQ(words[0], 0x1234);
    EXPECT_EQ(words[1], 0x5678);

    // Four words cover two registers as (high, low) pairs.
    const uint16_t four[4] = {0xA1A2, 0xB1B2, 0xC1C2, 0xD1D2};
    ASSERT_EQ(hal_block_write(0x10000050, four, 4), 0);
    EXPECT_EQ(hal_reg32_read(0x10000050), 0xA1A2B1B2u);
    EXPECT_EQ(hal_reg32_read(0x10000051), 0xC1C2D1D2u);
}

TEST_F(Fpga, LargeBlocksRoundTrip)
{
    // The audio reader's largest read: a full FIFO of 1024 entries, two words each.
    std::vector<uint16_t> out(2048), in(2048, 0);
    // The words are i*7+1, truncated to 16 bits, so neighbouring words differ and a shifted or
    // reordered copy would not compare equal.
    for (size_t i = 0; i < out.size(); i++)
        out[i] = uint16_t(i * 7 + 1);
    ASSERT_EQ(hal_block_write(0x10001000, out.data(), 2048), 0);
    ASSERT_EQ(hal_block_read(0x10001000, in.data(), 2048), 0);
    EXPECT_EQ(in, out);
    // A zero word count is rejected with -1.
    EXPECT_EQ(hal_block_read(0x10001000, in.data(), 0), -1);
}

TEST_F(Fpga, EachThreadStagesItsOwnWords)
{
    std::vector<std::thread> threads;
    // Each thread writes only its own slot of bad, so the counts need no lock and are read only
    // after every join.
    std::vector<int> bad(4, 0);
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t, &bad] {
            std::vector<uint16_t> out(64 + 32 * t), in(out.size());
            // The blocks are 0x100 registers apart. The largest block, 64+32*3 = 160 words, covers
            // 80 registers (two words each), so no two threads touch the same register.
            uint32_t reg = 0x10002000 + uint32_t(t) * 0x100;
            for (int round = 0; round < 300; round++) {
                for (size_t i = 0; i < out.size(); i++)
                    out[i] = uint16_t(t << 12 | round << 4 | (i & 15));
                if (hal_block_write(reg, out.data(), int(out.size())) != 0 ||
                    hal_block_read(reg, in.data(), int(in.size())) != 0 || in != out)
                    bad[size_t(t)]++;
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    // A single failed round in any thread makes its count nonzero; all four must stay at 0.
    EXPECT_EQ(bad, std::vector<int>(4, 0));
}

// The first argument selects the direction, 0 writing and 1 reading. Only addresses below 8192
// belong to the short space.
TEST_F(Fpga, ShortSpaceAndWidthCodedAccess)
{
    uint32_t v = 0xABCDBEEF;
    ASSERT_EQ(hal_short_reg_access(0, 8191, &v), 0);
    // The all-ones fill proves that the read replaces all 32 bits, not just the low 16.
    uint32_t back = 0xFFFFFFFF;
    ASSERT_EQ(hal_short_reg_access(1, 8191, &back), 0);
    EXPECT_EQ(back, 0xBEEFu);  // 16 bits, zero-extended
    // Address 8192 is one past the short space, and a null value pointer is refused; both return
    // -1.
    EXPECT_EQ(hal_short_reg_access(1, 8192, &back), -1);
    EXPECT_EQ(hal_short_reg_access(1, 0, nullptr), -1);

    // Width code 1: one inline word, short or long space by address.
    ASSERT_EQ(hal_reg_write(0x10000000 | 77, 0x1234), 0);
    ASSERT_EQ(hal_reg_read(0x10000000 | 77, &back), 0);
    EXPECT_EQ(back, 0x1234u);
    uint32_t s = 0;
    ASSERT_EQ(hal_short_reg_access(1, 77, &s), 0);
    EXPECT_EQ(s, 0x1234u);  // the same short register
    ASSERT_EQ(hal_reg_write(0x10000000 | 0x9000, 0x5678), 0);
    ASSERT_EQ(hal_reg_read(0x10000000 | 0x9000, &back), 0);
    EXPECT_EQ(back, 0x5678u);

    // Width code 2 in the long space: two words, high first.
    ASSERT_EQ(hal_reg_write(0x20000000 | 0x9100, 0xCAFEF00D), 0);
    ASSERT_EQ(hal_reg_read(0x20000000 | 0x9100, &back), 0);
    EXPECT_EQ(back, 0xCAFEF00Du);
    // The width-2 write and hal_reg32_read reach the same long register, so both paths agree on
    // word order.
    EXPECT_EQ(hal_reg32_read(0x9100), 0xCAFEF00Du);

    // Other width codes issue nothing.
    EXPECT_EQ(hal_reg_read(0x9100, &back), -1);
    EXPECT_EQ(hal_reg_write(0x30000000 | 5, 1), -1);
}

TEST_F(Fpga, ThirtyTwoBitRegistersOfTheShortSpace)
{
    // Width code 2 below 8192: two words through HAL_IOC_SHORT, high word first.
    for (uint32_t addr : {0u, 77u, 4096u, 8191u}) {
        SCOPED_TRACE(addr);
        // Each address gets its own value whose low half is the address: 8191 writes 0xC0DE1FFF.
        uint32_t v = 0xC0DE0000u | addr;
        // Clearing the log leaves exactly the write and the read to count.
        board::request_log_clear();
        ASSERT_EQ(hal_reg_write(0x20000000 | addr, v), 0);
        uint32_t back = 0;
        ASSERT_EQ(hal_reg_read(0x20000000 | addr, &back), 0);
        EXPECT_EQ(back, v);
        std::vector<board::DeviceRequest> log = board::request_log();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0].request, HAL_IOC_SHORT);
        // For addr 8191 the write's ctrl is 0x3FFF and the read's 0x7FFF, with no block flag in
        // either short form.
        EXPECT_EQ(log[0].ctrl, 0x2000 | addr);
        EXPECT_EQ(log[0].word_cnt, 2u);
        EXPECT_EQ(log[1].ctrl, 0x6000 | addr);
        EXPECT_EQ(log[1].word_cnt, 2u);
        // A 16-bit access reaches the low half of the same register.
        uint32_t low = 0;
        ASSERT_EQ(hal_short_reg_access(1, addr, &low), 0);
        EXPECT_EQ(low, v & 0xFFFF);
        // ... and a 16-bit write leaves nothing in the high half.
        ASSERT_EQ(hal_reg_write(0x10000000 | addr, 0xBEEF), 0);
        ASSERT_EQ(hal_reg_read(0x20000000 | addr, &back), 0);
        EXPECT_EQ(back, 0xBEEFu);
    }
}

TEST_F(Fpga, RequestsAsTheDeviceReceivesThem)
{
    // What each routine sends: the ioctl, ctrl with its form, read and block
    // flags, word_cnt, and the value field where it carries the word itself.
    struct Sent {
        unsigned long request;
        uint32_t ctrl, word_cnt, value;
    };
    // The word array's address is not known in advance, so this sentinel only demands a nonzero
    // value field.
    constexpr uint32_t kAddr = 0xFFFFFFFF;  // value field holds the word array's address
    uint16_t words[8] = {0, 1, 0, 0, 0, 0, 0, 0};
    uint32_t v = 0xBEEF;
    struct Case {
        const char *what;
        std::function<int()> call;
        std::vector<Sent> sent;
    } cases[] = {
        {"audio FIFO level", [&] { return hal_block_read(0x10000000, words, 2); },
         {{HAL_IOC_LONG, 0xE0000000, 2, kAddr}}},
        {"audio FIFO data, 4 entries", [&] { return hal_block_read(0x10000001, words, 8); },
         {{HAL_IOC_LONG, 0xE0000001, 8, kAddr}}},
        {"audio capture control", [&] { return hal_block_write(0x10000000, words, 2); },
         {{HAL_IOC_LONG, 0xA0000000, 2, kAddr}}},
        {"32-bit read of the lock register", [&] { return int(hal_reg32_read(134)) * 0; },
         {{HAL_IOC_LONG, 0xE0000086, 2, kAddr}}},
        {"32-bit write", [&] { return hal_reg32_write(0x10000040, 7); }, {{HAL_IOC_LONG, 0xA0000040, 2, kAddr}}},
        {"short read of the last short register", [&] { return hal_short_reg_access(1, 8191, &v); },
         {{HAL_IOC_SHORT, 0x7FFF, 1, 0}}},
        {"short write", [&] { v = 0xBEEF; return hal_short_reg_access(0, 100, &v); },
         {{HAL_IOC_SHORT, 0x2064, 1, 0xBEEF}}},
        {"short access beyond the short space", [&] { return hal_short_reg_access(1, 8192, &v) + 1; }, {}},
        {"width 1, short space", [&] { return hal_reg_read(0x10000000 | 77, &v); }, {{HAL_IOC_SHORT, 0x604D, 1, 0}}},
        {"width 2, short space", [&] { return hal_reg_write(0x20000000 | 77, 5); },
         {{HAL_IOC_SHORT, 0x204D, 2, kAddr}}},
        {"width 1, long space: no block flag", [&] { return hal_reg_write(0x10000000 | 0x9000, 5); },
         {{HAL_IOC_LONG, 0x20009000, 1, 5}}},
        {"width 2, long space: no block flag", [&] { return hal_reg_read(0x20000000 | 0x9100, &v); },
         {{HAL_IOC_LONG, 0x60009100, 2, kAddr}}},
        {"no width code", [&] { return hal_reg_read(0x9100, &v) + 1; }, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        board::request_log_clear();
        // Every call must yield 0. The calls expected to fail add 1 to their -1, and the 32-bit
        // read multiplies its value by 0, so only the log decides those cases.
        EXPECT_EQ(c.call(), 0);
        std::vector<board::DeviceRequest> log = board::request_log();
        // An empty expected list checks that a refused call sends nothing at all.
        ASSERT_EQ(log.size(), c.sent.size());
        for (size_t i = 0; i < log.size(); i++) {
            EXPECT_EQ(log[i].device, board::RequestDevice::fpga);
            EXPECT_EQ(log[i].request, c.sent[i].request);
            EXPECT_EQ(log[i].ctrl, c.sent[i].ctrl) << std::hex << log[i].ctrl;
            EXPECT_EQ(log[i].word_cnt, c.sent[i].word_cnt);
            // An inline word is compared exactly, as with 5 in the width-1 long write (ctrl
            // 0x20009000, one word). A pointer is only required to be set.
            if (c.sent[i].value != kAddr)
                EXPECT_EQ(log[i].value, c.sent[i].value);
            else
                EXPECT_NE(log[i].value, 0u);
        }
    }
}

}  // namespace
