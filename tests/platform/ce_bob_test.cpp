// "bob" through the generic remote-call layer: the 88-byte message with
// physical addresses, the fields it writes, and the message pool.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/ce/memory.h"
#include "platform/ce/visa.h"
#include "tests/platform/ce_test_util.h"

// The stub table that the bob extension of the program provides; here only
// its identity matters.
struct IBOB_Fxns {
    // The `ialg` member must stay first, because the creation test compares `VISA_getAlgFxns` with
    // `&BOB_STUBS.ialg`; `process` and `control` stay null since calls go through the message
    // layer.
    IALG_Fxns ialg;
    XDAS_Int32 (*process)(IALG_Handle);
    XDAS_Int32 (*control)(IALG_Handle);
};
extern IBOB_Fxns BOB_STUBS;
// The first member of `ialg` holds the table's own address, so the table identifies itself without
// any other static object.
IBOB_Fxns BOB_STUBS = {{&BOB_STUBS, {}}, nullptr, nullptr};

namespace {

// Each buffer holds two planes of `kChroma` bytes, luma at offset 0 and chroma at `kChroma`; at
// 720 bytes a line that is 600 lines per plane, so 576 fits and 700 does not.
constexpr unsigned kBufBytes = 864000;
constexpr int kChroma = 432000;
constexpr int kLine = 720;
// The first word is the parameter size in bytes (two 32-bit words, 8); creation refuses a mode of
// 2 or a size of 12.
constexpr int32_t kBobParams[2] = {8, 1};

// Stores `v` little-endian at byte offset 4 * `word`; word 10 fills bytes 40 to 43, and word 21,
// the last of the 88-byte message, fills bytes 84 to 87.
void put(VISA_Msg msg, int word, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        msg[4 * word + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Reverses `put`: reads four bytes at 4 * `word`, lowest byte first.
uint32_t get(const uint8_t *msg, int word)
{
    return uint32_t{msg[4 * word]} | uint32_t{msg[4 * word + 1]} << 8 | uint32_t{msg[4 * word + 2]} << 16 |
           uint32_t{msg[4 * word + 3]} << 24;
}

class Bob : public ::testing::Test {
protected:
    void SetUp() override
    {
        CERuntime_init();
        engine_ = Engine_open("encode1080p", nullptr, nullptr);
        ASSERT_NE(engine_, nullptr);
        keep_faults_visible();
        // The message size must be 88; the creation test shows 84 is refused.
        visa_ = VISA_create(engine_, "bob", kBobParams, 88, "ti.sdo.extensions.bob.IBOB");
        ASSERT_NE(visa_, nullptr);
        // `bufs_[0]` is the interlaced input; `bufs_[1]` and `bufs_[2]` receive the two fields.
        for (auto *&b : bufs_) {
            b = static_cast<uint8_t *>(Memory_contigAlloc(kBufBytes, -1));
            ASSERT_NE(b, nullptr);
        }
    }
    void TearDown() override
    {
        for (auto *b : bufs_)
            Memory_contigFree(b, kBufBytes);
        VISA_delete(visa_);
        Engine_close(engine_);
    }

    // One process request as the system's stub packs it; the reply's status.
    int32_t process(uint32_t in, uint32_t out1, uint32_t out2, int32_t vSize, int32_t topFldFirst,
                    int32_t *validBytes = nullptr)
    {
        VISA_Msg msg = VISA_allocMsg(visa_);
        EXPECT_NE(msg, nullptr);
        // The value -100 is not among the statuses the tests expect, so a failed allocation cannot
        // pass as a reply.
        if (msg == nullptr)
            return -100;
        // Word 10 selects the request, 0 for process and 1 for control; word 11 carries the
        // reply's status; words 12 to 14 carry physical addresses, not pointers.
        put(msg, 10, 0);
        put(msg, 12, in);
        put(msg, 13, out1);
        put(msg, 14, out2);
        const int32_t args[6] = {524880, 524880, 0, 720, vSize, topFldFirst};
        for (int i = 0; i < 6; ++i)
            put(msg, 15 + i, static_cast<uint32_t>(args[i]));
        // `msg` is passed by address because the reply may arrive in a different pool message, so
        // every read and the free below must use the updated `msg`.
        int32_t status = VISA_call(visa_, &msg);
        if (validBytes)
            *validBytes = static_cast<int32_t>(get(msg, 21));
        EXPECT_EQ(static_cast<int32_t>(get(msg, 11)), status) << "status word of the reply";
        VISA_freeMsg(visa_, msg);
        return status;
    }

    // Gives the physical address of buffer `i`'s start, the form words 12 to 14 need.
    uint32_t phys(int i) { return Memory_getBufferPhysicalAddress(bufs_[i], 524880, nullptr); }

    Engine_Handle engine_ = nullptr;
    VISA_Handle visa_ = nullptr;
    uint8_t *bufs_[3] = {};
};

// A byte that names its plane, line and column.
uint8_t luma_at(int line, int x) { return static_cast<uint8_t>(line * 7 + x); }
uint8_t chroma_at(int line, int x) { return static_cast<uint8_t>(line * 13 + x * 3 + 1); }

TEST_F(Bob, SplitsThePictureIntoTwoLineDoubledFields)
{
    struct Case {
        const char *rule;
        int vSize;
        int topFldFirst;
    } cases[] = {
        {"NTSC, top field first", 480, 1},
        {"PAL, top field first", 576, 1},
        {"NTSC, bottom field first", 480, 0},
    };
    // Only the picture's lines are written, so lines below `vSize` keep whatever an earlier case
    // left.
    for (const Case &c : cases) {
        for (int line = 0; line < c.vSize; ++line)
            for (int x = 0; x < kLine; ++x) {
                bufs_[0][line * kLine + x] = luma_at(line, x);
                bufs_[0][kChroma + line * kLine + x] = chroma_at(line, x);
            }
        // The 0xee fill makes any byte the call did not write stand out, including bytes below the
        // picture.
        std::memset(bufs_[1], 0xee, kBufBytes);
        std::memset(bufs_[2], 0xee, kBufBytes);
        int32_t valid = 0;
        ASSERT_EQ(process(phys(0), phys(1), phys(2), c.vSize, c.topFldFirst, &valid), 0) << c.rule;
        // One field picture is luma plus chroma at full height, so NTSC gives 2 * 720 * 480 =
        // 691200 bytes.
        EXPECT_EQ(valid, 2 * 720 * c.vSize) << c.rule;
        // With the bottom field first, the first output buffer takes the odd source lines.
        int firstParity = c.topFldFirst ? 0 : 1;
        for (int field = 0; field < 2; ++field) {
            const uint8_t *out = bufs_[1 + field];
            int parity = field == 0 ? firstParity : 1 - firstParity;
            for (int line = 0; line < c.vSize; ++line) {
                int source = (line & ~1) + parity;
                // Every 37th column is checked (0, 37, … 703), which keeps the loop short and
                // still covers the whole line width.
                for (int x = 0; x < kLine; x += 37) {
                    ASSERT_EQ(out[line * kLine + x], luma_at(source, x))
                        << c.rule << ": field " << field << " luma line " << line << " column " << x;
                    ASSERT_EQ(out[kChroma + line * kLine + x], chroma_at(source, x))
                        << c.rule << ": field " << field << " chroma line " << line << " column " << x;
                }
            }
            // The first byte after the last luma line must still hold the fill.
            EXPECT_EQ(out[c.vSize * kLine], 0xee) << c.rule << ": nothing below the picture";
        }
    }
}

TEST_F(Bob, RequestsTheDspCannotServeGetANegativeStatus)
{
    struct Case {
        const char *rule;
        uint32_t in;
        int vSize;
        int topFldFirst;
        int32_t status;
    } cases[] = {
        {"input address outside the memory map", 0x80001000u, 480, 1, -4},
        {"input address of no block", 0x1234u, 480, 1, -4},
        {"picture taller than the buffer's planes", 0, 700, 1, -4},
        {"odd picture height", 0, 481, 1, -3},
        {"field order other than 0 or 1", 0, 480, 2, -3},
    };
    for (const Case &c : cases)
        EXPECT_EQ(process(c.in ? c.in : phys(0), phys(1), phys(2), c.vSize, c.topFldFirst), c.status) << c.rule;

    // A control request: id 0 is answered, others are not known.
    for (auto [id, status] : {std::pair{0u, 0}, std::pair{7u, -5}}) {
        VISA_Msg msg = VISA_allocMsg(visa_);
        ASSERT_NE(msg, nullptr);
        // Word 10 = 1 makes this a control request, with the control id in word 12.
        put(msg, 10, 1);
        put(msg, 12, id);
        put(msg, 13, 8);
        EXPECT_EQ(VISA_call(visa_, &msg), status) << "control id " << id;
        VISA_freeMsg(visa_, msg);
    }
}

TEST_F(Bob, ReplyComesBackInAnotherMessageOfThePool)
{
    VISA_Msg held[VISA_MSGPOOLSIZE];
    for (auto &m : held) {
        m = VISA_allocMsg(visa_);
        ASSERT_NE(m, nullptr);
    }
    EXPECT_EQ(VISA_allocMsg(visa_), nullptr) << "pool exhausted";
    // Only `held[0]` stays taken, leaving `VISA_MSGPOOLSIZE - 1` messages free for the reply.
    for (int i = 1; i < VISA_MSGPOOLSIZE; ++i)
        VISA_freeMsg(visa_, held[i]);

    VISA_Msg msg = held[0];
    put(msg, 10, 1);
    put(msg, 12, 0);
    EXPECT_EQ(VISA_call(visa_, &msg), 0);
    EXPECT_NE(msg, held[0]) << "the reply replaced the message";
    EXPECT_EQ(get(msg, 10), 1u) << "the reply carries the request's words";
    // The message sent went back to the pool: all but the reply can be taken.
    int taken = 0;
    VISA_Msg more[VISA_MSGPOOLSIZE];
    while (taken < VISA_MSGPOOLSIZE && (more[taken] = VISA_allocMsg(visa_)) != nullptr)
        ++taken;
    // The reply still holds one message, so one fewer than the pool can be taken.
    EXPECT_EQ(taken, VISA_MSGPOOLSIZE - 1);
    // With no free message the reply comes back in place.
    VISA_Msg inPlace = msg;
    // The pool is now empty, so the reply must reuse the message that was sent.
    EXPECT_EQ(VISA_call(visa_, &inPlace), 0);
    EXPECT_EQ(inPlace, msg);
    for (int i = 0; i < taken; ++i)
        VISA_freeMsg(visa_, more[i]);
    VISA_freeMsg(visa_, inPlace);

    uint8_t foreign[88] = {};
    VISA_Msg f = foreign;
    // A buffer not allocated from this instance's pool is refused, as is a null message or a null
    // handle.
    EXPECT_EQ(VISA_call(visa_, &f), -1) << "a message not of this instance";
    VISA_Msg none = nullptr;
    EXPECT_EQ(VISA_call(visa_, &none), -1);
    EXPECT_EQ(VISA_call(nullptr, &f), -1);
}

TEST_F(Bob, CreationChecksInterfaceMessageSizeAndParameters)
{
    EXPECT_EQ(VISA_getAlgFxns(visa_), &BOB_STUBS.ialg);
    EXPECT_EQ(VISA_getAlgHandle(visa_), static_cast<IALG_Handle>(visa_));
    EXPECT_EQ(VISA_getAlgFxns(nullptr), nullptr);

    const int32_t mode2[2] = {8, 2};
    const int32_t size12[3] = {12, 1, 0};
    struct Case {
        const char *rule;
        const char *name;
        const void *params;
        int msgSize;
        const char *iface;
        bool created;
        Engine_Error error;
    } cases[] = {
        {"null parameters", "bob", nullptr, 88, "ti.sdo.extensions.bob.IBOB", true, Engine_EOK},
        {"message of 84 bytes", "bob", kBobParams, 84, "ti.sdo.extensions.bob.IBOB", false, Engine_ECODECCREATE},
        {"other interface", "bob", kBobParams, 88, "ti.sdo.ce.video1.IVIDENC1", false, Engine_ENOTFOUND},
        {"unknown algorithm", "weave", kBobParams, 88, "ti.sdo.extensions.bob.IBOB", false, Engine_ENOTFOUND},
        {"a video algorithm", "h264enc_1080p", kBobParams, 88, "ti.sdo.ce.video1.IVIDENC1", false, Engine_ENOTFOUND},
        {"mode 2", "bob", mode2, 88, "ti.sdo.extensions.bob.IBOB", false, Engine_ECODECCREATE},
        {"parameters of 12 bytes", "bob", size12, 88, "ti.sdo.extensions.bob.IBOB", false, Engine_ECODECCREATE},
    };
    for (const Case &c : cases) {
        VISA_Handle h = VISA_create(engine_, c.name, c.params, c.msgSize, c.iface);
        EXPECT_EQ(h != nullptr, c.created) << c.rule;
        EXPECT_EQ(Engine_getLastError(engine_), c.error) << c.rule;
        VISA_delete(h);
    }
}

TEST(BobServer, CallsFailWhenTheServerHasStopped)
{
    CERuntime_init();
    Engine_Handle engine = Engine_open("encode1080p", nullptr, nullptr);
    ASSERT_NE(engine, nullptr);
    VISA_Handle visa = VISA_create(engine, "bob", kBobParams, 88, "ti.sdo.extensions.bob.IBOB");
    ASSERT_NE(visa, nullptr);
    VISA_Msg msg = VISA_allocMsg(visa);
    // Closing the only engine handle stops the server, while the instance and the message it gave
    // out remain usable for the call and the free.
    Engine_close(engine);  // the last handle: the server stops
    put(msg, 10, 1);
    EXPECT_EQ(VISA_call(visa, &msg), -1);
    VISA_freeMsg(visa, msg);
    VISA_delete(visa);
}

}  // namespace
