// Frame ring: order, full-ring reset, size limits, blocking reads, the
// header-and-payload read and the ring's end.
#include "core/frm_buf.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "tests/core/test_util.h"

// An impossible allocation must fail with a null result under the sanitizers too.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
// Both sanitizers read these hooks at start-up, so a failed allocation comes back as a null
// pointer. That lets AllocationFailureIsReported see init return -1.
extern "C" const char *__tsan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using core_test::stdout_of;

// Bytes count up from seed and wrap at 256, so entries with a different seed or length differ and
// a wrong read shows.
std::vector<uint8_t> entry(size_t len, uint8_t seed)
{
    std::vector<uint8_t> v(len);
    for (size_t i = 0; i < len; i++)
        v[i] = uint8_t(seed + i);
    return v;
}

// Returns frm_buf_write's code: 0 when stored, -1 when refused, -2 when a full ring was reset.
int write(frm_buf *r, const std::vector<uint8_t> &e)
{
    return frm_buf_write(r, e.data(), int(e.size()));
}

// A non-blocking read into room bytes prefilled with 0xEE. The result is cut to the returned
// length, and a negative return fails the test and yields an empty vector.
std::vector<uint8_t> read(frm_buf *r, int room = 64)
{
    std::vector<uint8_t> v(size_t(room), 0xEE);
    int n = frm_buf_read_data(r, v.data(), room, 0);
    EXPECT_GE(n, 0);
    v.resize(n < 0 ? 0 : size_t(n));
    return v;
}

class Ring : public ::testing::Test {
protected:
    frm_buf ring;
    // Four slots of 16 bytes, with 7 as the number that the ring's messages show in frm_buf(7).
    void SetUp() override { ASSERT_EQ(frm_buf_init(&ring, 16, 4, 7), 0); }
    void TearDown() override { frm_buf_free(&ring); }
};

TEST_F(Ring, EntriesComeOutInOrderAcrossTheWrap)
{
    uint8_t seed = 0;
    // Ten rounds of three entries in, three out: the indices wrap several times.
    for (int round = 0; round < 10; round++) {
        for (int i = 0; i < 3; i++)
            ASSERT_EQ(write(&ring, entry(size_t(1 + (seed + i) % 16), uint8_t(seed + i))), 0);
        EXPECT_EQ(frm_buf_check(&ring), 3);
        // seed advances after each comparison, so the expected entries rebuild the written ones in
        // turn.
        for (int i = 0; i < 3; i++, seed++)
            EXPECT_EQ(read(&ring), entry(size_t(1 + seed % 16), seed)) << "entry " << int(seed);
    }
    EXPECT_EQ(frm_buf_check(&ring), 0);
}

TEST_F(Ring, WriteToAFullRingEmptiesItAndDropsTheEntry)
{
    for (uint8_t i = 0; i < 4; i++)
        ASSERT_EQ(write(&ring, entry(4, i)), 0);
    // The fifth write into four full slots returns -2 and prints nothing. The ring is left empty,
    // so the four stored entries are lost along with the new one.
    std::string out = stdout_of([&] { EXPECT_EQ(write(&ring, entry(4, 9)), -2); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(frm_buf_check(&ring), 0);
    uint8_t dst[16];
    // On an empty ring, a non-blocking read returns -1 at once.
    EXPECT_EQ(frm_buf_read_data(&ring, dst, 16, 0), -1);
    // The ring works on from empty.
    ASSERT_EQ(write(&ring, entry(3, 40)), 0);
    EXPECT_EQ(read(&ring), entry(3, 40));
}

TEST_F(Ring, SizeLimitsOfWriteAndRead)
{
    ASSERT_EQ(write(&ring, entry(2, 1)), 0);
    // Exactly a slot is stored; one byte more is refused and the ring keeps its entries.
    EXPECT_EQ(write(&ring, entry(16, 2)), 0);
    // The message for 17 bytes names the ring, the size asked for and the slot size.
    std::string out = stdout_of([&] { EXPECT_EQ(write(&ring, entry(17, 3)), -1); });
    EXPECT_EQ(out, "frm_buf(7) Toooooo big datasize(17,16)\n");
    // A negative length is refused the same way, and the two entries stored before it stay.
    EXPECT_EQ(frm_buf_write(&ring, "x", -1), -1);
    EXPECT_EQ(frm_buf_check(&ring), 2);

    // A destination too small keeps the entry for the next read.
    EXPECT_EQ(read(&ring), entry(2, 1));
    uint8_t small[15];
    // With 15 bytes of room for a 16-byte entry, the read returns -1 and the message gives the
    // room and the entry length; the entry stays for the next read.
    out = stdout_of([&] { EXPECT_EQ(frm_buf_read_data(&ring, small, 15, 0), -1); });
    EXPECT_EQ(out, "debug: frm_buf(7) reading error, buffer is toooo small(15,16)\n");
    EXPECT_EQ(read(&ring), entry(16, 2));

    // An empty entry is stored and read back with length 0.
    EXPECT_EQ(frm_buf_write(&ring, nullptr, 0), 0);
    uint8_t dst[1];
    // A zero-length entry needs no room, so a read with room 0 takes it.
    EXPECT_EQ(frm_buf_read_data(&ring, dst, 0, 0), 0);
    EXPECT_EQ(frm_buf_check(&ring), 0);
}

TEST(RingHandle, NullHandleAndRingsNotInUse)
{
    std::string out = stdout_of([] { EXPECT_EQ(frm_buf_write(nullptr, "x", 1), -1); });
    EXPECT_EQ(out, "hdlr is NULL, failed!\n");

    frm_buf never_created;
    EXPECT_EQ(frm_buf_check(&never_created), 0);
    EXPECT_EQ(frm_buf_write(&never_created, "x", 1), -1);

    frm_buf ring;
    ASSERT_EQ(frm_buf_init(&ring, 8, 2, 0), 0);
    ASSERT_EQ(frm_buf_write(&ring, "abc", 3), 0);
    frm_buf_free(&ring);
    // frm_buf_free clears init_flag; after that, check reports 0 and reads and writes fail.
    EXPECT_EQ(ring.init_flag, 0);
    EXPECT_EQ(frm_buf_check(&ring), 0);
    uint8_t dst[8];
    EXPECT_EQ(frm_buf_read_data(&ring, dst, 8, 0), -1);
    EXPECT_EQ(frm_buf_read_data(&ring, dst, 8, 1), -1);  // an ended ring never blocks
    EXPECT_EQ(frm_buf_write(&ring, "abc", 3), -1);

    // A freed ring can be created again.
    ASSERT_EQ(frm_buf_init(&ring, 8, 2, 0), 0);
    ASSERT_EQ(frm_buf_write(&ring, "de", 2), 0);
    // This blocking read returns at once because an entry is already waiting.
    EXPECT_EQ(frm_buf_read_data(&ring, dst, 8, 1), 2);
    frm_buf_free(&ring);
}

TEST(RingHandle, ReadingARingNeverCreatedIsAProgrammingError)
{
    // The threadsafe style starts the child from a fresh run of the test binary, so threads in
    // this process do not disturb it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    frm_buf never_created;
    uint8_t dst[4];
    uint8_t hdr[20];
    // The assertion names the read that was called and the broken condition.
    const struct {
        const char *function;
        std::function<void()> call;
        const char *text;
    } cases[] = {
        {"frm_buf_read_data", [&] { frm_buf_read_data(&never_created, dst, 4, 0); }, "hdlr->init_flag"},
        {"frm_buf_read_data", [&] { frm_buf_read_data(nullptr, dst, 4, 0); }, "hdlr"},
        {"frm_buf_read_frame", [&] { frm_buf_read_frame(&never_created, hdr, 20, dst, 4, 0); }, "hdlr->init_flag"},
        {"frm_buf_read_frame", [&] { frm_buf_read_frame(nullptr, hdr, 20, dst, 4, 1); }, "hdlr"},
    };
    for (const auto &c : cases)
        EXPECT_DEATH(c.call(), std::string(c.function) + "\\(.*Assertion `" + c.text + "' failed") << c.function;
}

TEST(RingHandle, AllocationFailureIsReported)
{
    frm_buf ring;
    // The expected size is slot size times count in 32-bit unsigned arithmetic, taken as int, the
    // same way the ring prints it.
    std::string out = stdout_of([&] { EXPECT_EQ(frm_buf_init(&ring, 4000, 1 << 30, 0), -1); });
    EXPECT_EQ(out, "malloc for buffer of size " + std::to_string(int(4000u << 30)) + " failed.\n");
    // A count of 0 asks for a zero-size buffer, and that is reported as a failure too.
    out = stdout_of([&] { EXPECT_EQ(frm_buf_init(&ring, 16, 0, 0), -1); });
    EXPECT_EQ(out, "malloc for buffer of size 0 failed.\n");
    // After a failed init, the ring reports no entries.
    EXPECT_EQ(frm_buf_check(&ring), 0);
}

TEST(RingThreads, BlockingReadReturnsWhenAnEntryArrives)
{
    frm_buf ring;
    ASSERT_EQ(frm_buf_init(&ring, 64, 6, 0), 0);
    // -2 marks that the read has not yet returned, since a read returns either a length or -1.
    std::atomic<int> got{-2};
    std::atomic<pid_t> tid{0};
    uint8_t dst[64];
    std::thread reader([&] {
        // The reader publishes its kernel thread id so that the main thread can check it sleeps on
        // a futex, rather than guessing how long to wait.
        tid = core_test::thread_id();
        got = frm_buf_read_data(&ring, dst, 64, 1);
    });
    while (tid == 0)
        std::this_thread::yield();
    EXPECT_TRUE(core_test::blocked_on_futex(tid)) << "the read waits for an entry";
    // Still -2: the read did not return before anything was written.
    EXPECT_EQ(got.load(), -2);
    ASSERT_EQ(frm_buf_write(&ring, "\x01\x02\x03\x04", 4), 0);
    reader.join();
    EXPECT_EQ(got.load(), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(dst), 4), "\x01\x02\x03\x04");
    frm_buf_free(&ring);
}

TEST(RingThreads, FreeReleasesABlockedReader)
{
    frm_buf ring;
    ASSERT_EQ(frm_buf_init(&ring, 64, 6, 0), 0);
    std::atomic<int> got{-2};
    std::atomic<pid_t> tid{0};
    std::thread reader([&] {
        tid = core_test::thread_id();
        uint8_t dst[64];
        got = frm_buf_read_data(&ring, dst, 64, 1);
    });
    while (tid == 0)
        std::this_thread::yield();
    EXPECT_TRUE(core_test::blocked_on_futex(tid)) << "the read waits for an entry";
    // Freeing the ring while the read waits wakes the reader, which then returns -1.
    frm_buf_free(&ring);
    reader.join();
    EXPECT_EQ(got.load(), -1);
}

TEST(RingThreads, LevelQueriesAndReadsRaceSafelyWithTheEnd)
{
    // The caption ring's pattern: its owner writes and then frees it while the
    // video writer polls the level and reads whenever it sees an entry.
    frm_buf ring;
    ASSERT_EQ(frm_buf_init(&ring, 64, 6, 0), 0);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        uint8_t dst[4];
        while (!stop) {
            // The ring may be freed between the check and the read, so the non-blocking read must
            // cope with an ended ring. The test passes when this runs with no crash and no
            // reported race.
            if (frm_buf_check(&ring) >= 1)
                frm_buf_read_data(&ring, dst, 4, 0);
        }
    });
    // With 6 slots and a reader that may lag behind, some writes meet a full ring and reset it;
    // their results are ignored.
    for (int i = 0; i < 2000; i++)
        frm_buf_write(&ring, "abcd", 4);
    frm_buf_free(&ring);
    // Keeps the reader polling the freed ring for a while before it is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
    reader.join();
    EXPECT_EQ(frm_buf_check(&ring), 0);
}

// An audio_frm_hdr of 20 bytes: PTS (64-bit LE), 8 zero bytes, payload length (32-bit LE).
std::vector<uint8_t> audio_entry(uint64_t pts, uint32_t stated_len, size_t payload_len)
{
    // Payload bytes start at offset 20 and count up from 0x80. stated_len is written separately so
    // that cases can make it disagree with payload_len.
    std::vector<uint8_t> e(20 + payload_len, 0);
    bytes::put64le(e.data(), pts);
    bytes::put32le(e.data() + 16, stated_len);
    for (size_t i = 0; i < payload_len; i++)
        e[20 + i] = uint8_t(0x80 + i);
    return e;
}

TEST(RingFrame, HeaderAndPayloadRead)
{
    frm_buf ring;
    ASSERT_EQ(frm_buf_init(&ring, 64, 4, 3), 0);
    ASSERT_EQ(write(&ring, audio_entry(0x0102030405, 5, 5)), 0);
    uint8_t hdr[20], payload[40];
    EXPECT_EQ(frm_buf_read_frame(&ring, hdr, 20, payload, 40, 0), 5);
    // PTS 0x0102030405 appears little-endian in the first bytes and the length 5 at offset 16, so
    // the header is copied exactly as stored.
    EXPECT_EQ(std::vector<uint8_t>(hdr, hdr + 20),
              (std::vector<uint8_t>{0x05, 0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(payload, payload + 5), (std::vector<uint8_t>{0x80, 0x81, 0x82, 0x83, 0x84}));
    EXPECT_EQ(frm_buf_check(&ring), 0);
    // The frame read emptied the slot, so a second non-blocking read finds nothing and returns -1.
    EXPECT_EQ(frm_buf_read_frame(&ring, hdr, 20, payload, 40, 0), -1);

    // Too little room keeps the entry.
    ASSERT_EQ(write(&ring, audio_entry(1, 30, 30)), 0);
    std::string out = stdout_of([&] { EXPECT_EQ(frm_buf_read_frame(&ring, hdr, 20, payload, 29, 0), -1); });
    // The message gives totals: 20 + 29 = 49 bytes of room against 20 + 30 = 50 bytes in the
    // entry.
    EXPECT_EQ(out, "debug: frm_buf(3) reading error, buffer is toooo small(49,50)\n");
    EXPECT_EQ(frm_buf_read_frame(&ring, hdr, 20, payload, 30, 0), 30);
    frm_buf_free(&ring);
}

TEST(RingFrame, WrongLengthWordResetsTheRing)
{
    struct Case {
        const char *rule;
        std::vector<uint8_t> bad;
        int printed;
    } cases[] = {
        {"length word disagrees with the entry", audio_entry(1, 7, 6), 7},
        {"zero length word", audio_entry(1, 0, 6), 0},
        {"negative length word", audio_entry(1, 0xFFFFFFFF, 6), -1},
        {"entry shorter than the header", std::vector<uint8_t>(12, 0), 0},
    };
    // In the printed values, a length word of 0xFFFFFFFF reads as -1. A 12-byte entry, too short
    // to hold the word, prints 0 rather than anything from the 0x55 bytes the slot held before.
    for (const Case &c : cases) {
        frm_buf ring;
        ASSERT_EQ(frm_buf_init(&ring, 64, 4, 0), 0);
        // Every slot once held a long entry, and the indices are back at slot 0.
        for (int i = 0; i < 4; ++i) {
            // 64 bytes of 0x55 fill each slot to its full size, so stale bytes would show in a
            // header copied past the end of a short entry.
            ASSERT_EQ(write(&ring, std::vector<uint8_t>(64, 0x55)), 0);
            ASSERT_EQ(read(&ring).size(), 64u);
        }
        // The bad entry comes first, so the frame read meets it. The good entry behind it is
        // dropped by the reset, as the later check of 0 shows.
        ASSERT_EQ(write(&ring, c.bad), 0);
        ASSERT_EQ(write(&ring, audio_entry(2, 4, 4)), 0);
        std::vector<uint8_t> hdr(20, 0xEE);
        uint8_t payload[40];
        int r = 0;
        std::string out = stdout_of([&] { r = frm_buf_read_frame(&ring, hdr.data(), 20, payload, 40, 0); });
        // -2 tells a reset apart from the -1 of an empty ring or of too little room.
        EXPECT_EQ(r, -2) << c.rule;
        EXPECT_EQ(out, "Frame size is not right (" + std::to_string(c.printed) + "), reset buffer!\n") << c.rule;
        EXPECT_EQ(frm_buf_check(&ring), 0) << c.rule;
        // The header was copied before the length word was judged: as far as
        // the entry reaches, never from what the slot held before.
        std::vector<uint8_t> expected_hdr(c.bad.begin(), c.bad.begin() + std::min<size_t>(20, c.bad.size()));
        // Header bytes beyond a short entry stay 0xEE, so they were left untouched.
        expected_hdr.resize(20, 0xEE);
        EXPECT_EQ(hdr, expected_hdr) << c.rule;
        frm_buf_free(&ring);
    }
}

}  // namespace
