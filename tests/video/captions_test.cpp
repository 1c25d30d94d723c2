// Closed captions: caption SEI bytes, the caption message queue and the
// caption receiver thread.
//
// The queue tests run in a private System V IPC namespace, so key 2004 here is
// never the queue of an encoder running on the same machine.
#include "video/captions.h"

#include <sched.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/shared_state.h"
#include "tests/eventually.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- Caption SEI -----------------------------------------------------------

Bytes filler_sei_20()
{
    // The first 17 bytes are the same header that the n = 20 template must produce; twenty F8 80
    // 80 triples and FF 80 follow, giving 17 + 60 + 2 = 79 bytes.
    Bytes b = {0x00, 0x00, 0x00, 0x01, 0x06, 0x04, 0x47, 0xB5, 0x00, 0x31, 0x47, 0x41, 0x39, 0x34, 0x03, 0xD4, 0xFF};
    for (int k = 0; k < 20; ++k)
        b.insert(b.end(), {0xF8, 0x80, 0x80});
    b.insert(b.end(), {0xFF, 0x80});
    return b;
}

Bytes template_bytes()
{
    // This reads the template in place through the globals that cc_sei_init fills, so it shows the
    // current state, including triples put since the last copy.
    return Bytes(cc_sei_buf, cc_sei_buf + cc_sei_len);
}

TEST(CaptionSei, TemplateOfTwentyFillerTriplesEndsWithMarkerAndTrailingBits)
{
    // cc_sei_len counts the header, the triples and the two closing bytes: 17 + 3 * 20 + 2 = 79.
    // cc_sei_pos starts at the header length, 17, where the first triple goes.
    ASSERT_EQ(cc_sei_init(20), 0);
    const Bytes expected = {
        0x00, 0x00, 0x00, 0x01, 0x06, 0x04, 0x47, 0xB5, 0x00, 0x31, 0x47, 0x41, 0x39, 0x34, 0x03, 0xD4, 0xFF,
        0xF8, 0x80, 0x80, 0xF8, 0x80, 0x80, 0xF8, 0x80, 0x80, 0xF8, 0x80, 0x80, 0xF8, 0x80, 0x80,
        0xF8, 0x80, 0x80, 0xF8, 0x80, 0x80, 0xF8, 0x80, 0x80, 0xF8, 0x80, 0x80, 0xF8, 0x80, 0x80,
        0xF8, 0x80, 0x80, 0xF8, 0x80, 0x80, 0xF8, 0x80, 0x80, 0xF8, 0x80, 0x80, 0xF8, 0x80, 0x80,
        0xF8, 0x80, 0x80, 0xF8, 0x80, 0x80, 0xF8, 0x80, 0x80, 0xF8, 0x80, 0x80, 0xF8, 0x80, 0x80,
        0xFF, 0x80,
    };
    EXPECT_EQ(cc_sei_len, 79);
    EXPECT_EQ(cc_sei_hdr_len, 17);
    EXPECT_EQ(cc_sei_pos, 17);
    EXPECT_EQ(template_bytes(), expected);
}

TEST(CaptionSei, HeaderBytesFollowTheTripleCount)
{
    // Each case gives a triple count and the twelve bytes cc_sei_write_header must write for it.
    // Only the second and eleventh bytes change with the count.
    const struct {
        int n;
        Bytes header;
    } cases[] = {
        {20, {0x04, 0x47, 0xB5, 0x00, 0x31, 0x47, 0x41, 0x39, 0x34, 0x03, 0xD4, 0xFF}},
        {1, {0x04, 0x0E, 0xB5, 0x00, 0x31, 0x47, 0x41, 0x39, 0x34, 0x03, 0xC1, 0xFF}},
        {0, {0x04, 0x0B, 0xB5, 0x00, 0x31, 0x47, 0x41, 0x39, 0x34, 0x03, 0xC0, 0xFF}},
        // payloadSize keeps its low 8 bits, cc_count its low 6 bits.
        {100, {0x04, 0x37, 0xB5, 0x00, 0x31, 0x47, 0x41, 0x39, 0x34, 0x03, 0xE4, 0xFF}},
    };
    for (const auto &c : cases) {
        uint8_t out[14];
        // Filling the buffer with 0xAA first lets the check on out[12] show that the routine wrote
        // exactly twelve bytes.
        memset(out, 0xAA, sizeof out);
        EXPECT_EQ(cc_sei_write_header(out, c.n), 12);
        EXPECT_EQ(Bytes(out, out + 12), c.header) << "n = " << c.n;
        EXPECT_EQ(out[12], 0xAA) << "nothing written past the twelve bytes";
    }
}

TEST(CaptionSei, TwoCaptionTriplesGoToTheFrontAndTheCopyResetsTheTemplate)
{
    cc_sei_init(20);
    const uint8_t field1[2] = {0x94, 0x2C};
    const uint8_t field2[2] = {0x80, 0x80};
    // Field 0 stores its two bytes after a 0xFC byte and field 1 after 0xFD. Each put returns the
    // position that follows: 17 + 3 = 20, then 23.
    EXPECT_EQ(cc_sei_put_cc(0, 1, field1), 20);
    EXPECT_EQ(cc_sei_put_cc(1, 1, field2), 23);

    uint8_t out[100];
    memset(out, 0xAA, sizeof out);
    // cc_sei_get returns the whole template length, 79, even though only two triples were put. The
    // unused triples keep their filler.
    ASSERT_EQ(cc_sei_get(out, sizeof out), 79);
    Bytes expected = filler_sei_20();
    const uint8_t triples[6] = {0xFC, 0x94, 0x2C, 0xFD, 0x80, 0x80};
    // The expected copy is the filler template with the first two triples replaced, at offsets 17
    // through 22.
    memcpy(expected.data() + 17, triples, 6);
    EXPECT_EQ(Bytes(out, out + 79), expected);
    EXPECT_EQ(out[79], 0xAA);

    // The copy restores filler into every triple and moves the put position back to 17, so the
    // next frame starts empty.
    EXPECT_EQ(template_bytes(), filler_sei_20()) << "all filler again after the copy";
    EXPECT_EQ(cc_sei_pos, 17);
}

TEST(CaptionSei, TooSmallDestinationIsRefusedAndKeepsTheTriples)
{
    cc_sei_init(20);
    const uint8_t data[2] = {0x14, 0x2C};
    cc_sei_put_cc(0, 1, data);
    uint8_t out[79];
    memset(out, 0xAA, sizeof out);
    // One byte short of cc_sei_len is refused with -1. Nothing is copied and no reset happens, so
    // the triple put before is still there for the retry with 79.
    EXPECT_EQ(cc_sei_get(out, 78), -1);
    EXPECT_EQ(out[0], 0xAA) << "nothing copied";
    EXPECT_EQ(cc_sei_pos, 20);
    ASSERT_EQ(cc_sei_get(out, 79), 79);
    EXPECT_EQ(out[17], 0xFC);
    EXPECT_EQ(out[18], 0x14);
    EXPECT_EQ(out[19], 0x2C);
}

TEST(CaptionSei, PutsStayWithinTheTemplateTriples)
{
    // Each case fills the template with puts of one triple, then tries one
    // more of each kind: the marker byte and the trailing bits stay in place.
    const struct {
        int n;
        // This count is also the number of triples expected to be 0xFC 11 22 in the template; the
        // rest stay filler.
        int accepted;  // puts taken before the first refusal
        int last_pos;
    } cases[] = {
        {20, 20, 77},  // the 21st triple would overwrite FF 80
        {1, 1, 20},
        {0, 0, 17},
        {40, 30, 107},  // a larger template: the put position limit still holds
    };
    const uint8_t data[2] = {0x11, 0x22};
    const uint8_t triple[3] = {0xFC, 0x33, 0x44};
    for (const auto &c : cases) {
        SCOPED_TRACE("n = " + std::to_string(c.n));
        cc_sei_init(c.n);
        int accepted = 0;
        int pos = 0;
        // cc_sei_put_cc returns -1 once the template is full. Every accepted put returns 17 + 3 *
        // (count so far).
        while ((pos = cc_sei_put_cc(0, 1, data)) != -1) {
            ++accepted;
            EXPECT_EQ(pos, 17 + 3 * accepted);
            ASSERT_LE(accepted, c.n);
        }
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(cc_sei_pos, c.last_pos) << "a refused put does not move";
        // With the position already at its last accepted value, even one more triple through
        // put_ccs is refused.
        EXPECT_EQ(cc_sei_put_ccs(triple, 1), -1);
        // A count of zero copies nothing and returns the current position, unless that position is
        // already beyond CC_SEI_POS_LIMIT.
        EXPECT_EQ(cc_sei_put_ccs(triple, 0), c.last_pos > CC_SEI_POS_LIMIT ? -1 : c.last_pos);

        // The header is taken from the buffer itself, because its bytes depend on c.n.
        Bytes expected(cc_sei_buf, cc_sei_buf + 17);
        for (int k = 0; k < c.n; ++k) {
            const Bytes triple_k = k < c.accepted ? Bytes{0xFC, 0x11, 0x22} : Bytes{0xF8, 0x80, 0x80};
            expected.insert(expected.end(), triple_k.begin(), triple_k.end());
        }
        expected.insert(expected.end(), {0xFF, 0x80});
        // The template length grows with the triple count: 19 + 3n, so 79 for n = 20.
        ASSERT_EQ(cc_sei_len, 19 + 3 * c.n);
        EXPECT_EQ(template_bytes(), expected);
        // The byte at cc_sei_len lies behind the FF 80, and the refused puts must leave it zero.
        EXPECT_EQ(cc_sei_buf[cc_sei_len], 0x00) << "nothing written behind the NAL unit";
    }
}

TEST(CaptionSei, PutCcsTakesOnlyWhatFitsBehindTheTriplesAlreadyPut)
{
    cc_sei_init(20);
    const uint8_t data[2] = {0x94, 0x2C};
    // Nineteen puts move the position to 17 + 57 = 74, leaving room for exactly one more triple
    // before the FF 80 at 77.
    for (int k = 0; k < 19; ++k)
        ASSERT_NE(cc_sei_put_cc(0, 1, data), -1);
    const uint8_t triples[6] = {0xFD, 0x01, 0x02, 0xFD, 0x03, 0x04};
    // put_ccs is all or nothing: a refused call copies neither triple and leaves the position at
    // 74.
    EXPECT_EQ(cc_sei_put_ccs(triples, 2), -1) << "the second triple would overwrite FF 80";
    EXPECT_EQ(cc_sei_pos, 74);
    // put_ccs copies the triples as given, keeping their first byte of 0xFD, and returns 74 + 3 =
    // 77.
    EXPECT_EQ(cc_sei_put_ccs(triples, 1), 77);
    uint8_t out[79];
    ASSERT_EQ(cc_sei_get(out, sizeof out), 79);
    // Bytes 71 to 73 are the nineteenth put_cc triple, 74 to 76 the put_ccs triple, and 77 to 78
    // the closing FF 80.
    EXPECT_EQ(Bytes(out + 71, out + 79), (Bytes{0xFC, 0x94, 0x2C, 0xFD, 0x01, 0x02, 0xFF, 0x80}));
}

TEST(CaptionSei, PutCcsCopiesCompleteTriplesUpToTheCount)
{
    // A two-triple template is 17 + 6 + 2 = 25 bytes long. Its header differs from the
    // twenty-triple one in the two count-dependent bytes.
    cc_sei_init(2);
    const uint8_t triples[9] = {0xFC, 0x94, 0x20, 0xFD, 0x94, 0x2C, 0xFC, 0x01, 0x02};
    EXPECT_EQ(cc_sei_put_ccs(triples, 3), -1) << "more triples than the template holds";
    EXPECT_EQ(cc_sei_pos, 17);
    EXPECT_EQ(cc_sei_put_ccs(triples, 2), 23);
    uint8_t out[25];
    ASSERT_EQ(cc_sei_get(out, sizeof out), 25);
    const Bytes expected = {0x00, 0x00, 0x00, 0x01, 0x06, 0x04, 0x11, 0xB5, 0x00, 0x31, 0x47, 0x41, 0x39,
                            0x34, 0x03, 0xC2, 0xFF, 0xFC, 0x94, 0x20, 0xFD, 0x94, 0x2C, 0xFF, 0x80};
    EXPECT_EQ(Bytes(out, out + 25), expected);
}

// ---- Caption message queue ---------------------------------------------------

// A fresh IPC namespace for this test process (own user namespace when the
// process may not make one alone).
bool enter_private_ipc_namespace()
{
    // The result is kept in a static variable, so the process unshares at most once. Every later
    // call returns the first outcome.
    static int entered = -1;
    if (entered >= 0)
        return entered == 1;
    entered = 0;
    if (unshare(CLONE_NEWIPC) == 0) {
        entered = 1;
    } else {
        // The effective ids are read before the unshare, because the map files need the ids from
        // the parent namespace.
        uid_t uid = geteuid();
        gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWIPC) == 0) {
            // Linux requires setgroups to be denied before an unprivileged process may write
            // gid_map. Mapping each id to itself keeps the queue owned by the same uid and gid.
            std::ofstream("/proc/self/setgroups") << "deny";
            std::ofstream("/proc/self/uid_map") << uid << ' ' << uid << " 1";
            std::ofstream("/proc/self/gid_map") << gid << ' ' << gid << " 1";
            entered = 1;
        }
    }
    return entered == 1;
}

int queue_id()
{
    // With flags 0, msgget only looks up an existing queue and returns -1 when none has the key.
    return msgget(CC_MAILBOX_KEY, 0);
}

unsigned queue_mode(int id)
{
    struct msqid_ds ds;
    EXPECT_EQ(msgctl(id, IPC_STAT, &ds), 0);
    // Only the permission bits are compared; the higher mode bits are masked off.
    return ds.msg_perm.mode & 0777;
}

size_t queue_count(int id)
{
    struct msqid_ds ds;
    EXPECT_EQ(msgctl(id, IPC_STAT, &ds), 0);
    return ds.msg_qnum;
}

// What another process on the device sends: type, four caption bytes, seq.
struct RawMsg {
    long mtype;
    // The body is eight bytes: four caption bytes, the sequence number low byte first, then two
    // zero bytes. msgsnd's size counts only this body, not mtype.
    uint8_t body[8];
};

void send_raw(long type, const uint8_t (&cc)[4], uint16_t seq)
{
    RawMsg m{type, {cc[0], cc[1], cc[2], cc[3], uint8_t(seq), uint8_t(seq >> 8), 0, 0}};
    ASSERT_EQ(msgsnd(queue_id(), &m, sizeof m.body, 0), 0) << strerror(errno);
}

class CaptionQueue : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!enter_private_ipc_namespace())
            GTEST_SKIP() << "no private IPC namespace on this machine; key 2004 is shared";
        // The library routine forgets its own queue, and the direct IPC_RMID removes any queue
        // still under the key, so each test starts with none.
        cc_mailbox_remove();
        int id = queue_id();
        if (id >= 0)
            msgctl(id, IPC_RMID, nullptr);
    }
};

TEST_F(CaptionQueue, RoutinesRefuseUntilTheQueueIsOpenAndAfterItIsRemoved)
{
    cc_mailbox_msg msg{1, {1, 2, 3, 4}, 9, {0, 0}};
    // Before cc_mailbox_create, send, receive and remove all refuse with -1.
    EXPECT_EQ(cc_mailbox_send(&msg, CC_MAILBOX_MSG_SIZE), -1);
    EXPECT_EQ(cc_mailbox_receive(&msg, CC_MAILBOX_MSG_SIZE, 1), -1);
    EXPECT_EQ(cc_mailbox_remove(), -1);
    ASSERT_EQ(cc_mailbox_create(), 0);
    ASSERT_GE(queue_id(), 0);
    EXPECT_EQ(cc_mailbox_remove(), 0);
    EXPECT_LT(queue_id(), 0) << "the queue is gone";
    EXPECT_EQ(cc_mailbox_receive(&msg, CC_MAILBOX_MSG_SIZE, 1), -1);
}

TEST_F(CaptionQueue, CreatedForOwnerAndGroupOnly)
{
    ASSERT_EQ(cc_mailbox_create(), 0);
    EXPECT_EQ(queue_mode(queue_id()), 0660u);
}

TEST_F(CaptionQueue, OwnQueueOpenToEveryoneIsClosedToOwnerAndGroup)
{
    // The test itself creates the queue, world-readable and world-writable, so it has the same
    // owner as the library.
    int id = msgget(CC_MAILBOX_KEY, IPC_CREAT | 0666);
    ASSERT_GE(id, 0);
    ASSERT_EQ(cc_mailbox_create(), 0);
    EXPECT_EQ(queue_mode(id), 0660u);
}

TEST_F(CaptionQueue, ForeignQueueOpenToEveryoneIsRefused)
{
    int id = msgget(CC_MAILBOX_KEY, IPC_CREAT | 0666);
    ASSERT_GE(id, 0);
    struct msqid_ds ds;
    ASSERT_EQ(msgctl(id, IPC_STAT, &ds), 0);
    // Handing the queue to another uid makes it foreign. Setting the owner needs a privilege the
    // test may lack, and then the test skips.
    ds.msg_perm.uid = geteuid() + 1;
    if (msgctl(id, IPC_SET, &ds) != 0)
        GTEST_SKIP() << "cannot give the queue to another user here: " << strerror(errno);
    EXPECT_EQ(cc_mailbox_create(), -1);
    cc_mailbox_msg msg{};
    // A receive that fails here shows that the refused create left the library without a queue id.
    EXPECT_EQ(cc_mailbox_receive(&msg, CC_MAILBOX_MSG_SIZE, 1), -1) << "the queue was not taken";
}

TEST_F(CaptionQueue, SendAndReceiveCarryTheBody)
{
    ASSERT_EQ(cc_mailbox_create(), 0);
    const cc_mailbox_msg sent{1, {0x94, 0x2C, 0x80, 0x80}, 0x1234, {0, 0}};
    ASSERT_EQ(cc_mailbox_send(&sent, CC_MAILBOX_MSG_SIZE), 0);
    // The body on the queue is the sender's layout: caption bytes, seq little-endian.
    RawMsg raw{};
    // Type 0 with IPC_NOWAIT takes the first message without blocking; the result is the body
    // length, 8.
    ASSERT_EQ(msgrcv(queue_id(), &raw, sizeof raw.body, 0, IPC_NOWAIT), 8);
    EXPECT_EQ(raw.mtype, 1);
    // The sequence 0x1234 appears as 34 12, low byte first.
    EXPECT_EQ(Bytes(raw.body, raw.body + 8), (Bytes{0x94, 0x2C, 0x80, 0x80, 0x34, 0x12, 0x00, 0x00}));

    send_raw(1, {0x14, 0x20, 0x14, 0x2C}, 0xFFFE);
    cc_mailbox_msg got{};
    ASSERT_EQ(cc_mailbox_receive(&got, CC_MAILBOX_MSG_SIZE, 1), 8);
    EXPECT_EQ(got.mtype, 1);
    EXPECT_EQ(Bytes(got.cc_bytes, got.cc_bytes + 4), (Bytes{0x14, 0x20, 0x14, 0x2C}));
    EXPECT_EQ(got.seq, 0xFFFE);
}

TEST_F(CaptionQueue, OversizedMessageIsTakenCutInsteadOfBlockingTheQueue)
{
    ASSERT_EQ(cc_mailbox_create(), 0);
    struct {
        long mtype;
        uint8_t body[16];
    } big{1, {0x11, 0x22, 0x33, 0x44, 0x05, 0x00, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9}};
    ASSERT_EQ(msgsnd(queue_id(), &big, sizeof big.body, 0), 0);
    send_raw(1, {0x94, 0x2C, 0x80, 0x80}, 6);

    cc_mailbox_msg got{};
    // The receive keeps the first eight bytes of the oversized message, and the next message is
    // still delivered after it.
    ASSERT_EQ(cc_mailbox_receive(&got, CC_MAILBOX_MSG_SIZE, 1), 8);
    EXPECT_EQ(got.cc_bytes[0], 0x11);
    EXPECT_EQ(got.seq, 5);
    ASSERT_EQ(cc_mailbox_receive(&got, CC_MAILBOX_MSG_SIZE, 1), 8);
    EXPECT_EQ(got.cc_bytes[0], 0x94);
    EXPECT_EQ(got.seq, 6);
}

// ---- Caption receiver ------------------------------------------------------

using testwait::eventually;

class CaptionReceiver : public CaptionQueue {
protected:
    void SetUp() override
    {
        CaptionQueue::SetUp();
        if (IsSkipped())
            return;
        // mkdtemp replaces the XXXXXX in place, so the string's own buffer is passed.
        board_ = std::string(::testing::TempDir()) + "captions-board-XXXXXX";
        ASSERT_NE(mkdtemp(board_.data()), nullptr);
        // The tmp directory is where the receiver writes cc_log.txt when debug level 3008 is set.
        ASSERT_EQ(system(("mkdir -p " + board_ + "/tmp").c_str()), 0);
        setenv("SIMBOARD", board_.c_str(), 1);
        // These globals outlive each test, so they are reset before the thread starts.
        gbl_quit_flag = 0;
        global_debug = 0;
        ASSERT_EQ(pthread_create(&thread_, nullptr, ccThrFxn, nullptr), 0);
        running_ = true;
        // The receiver thread creates the queue itself, so sends wait until the key exists.
        ASSERT_TRUE(eventually([] { return queue_id() >= 0; })) << "the receiver opens the queue";
    }

    void TearDown() override
    {
        if (running_)
            stop();
        global_debug = 0;
        if (!board_.empty())
            system(("rm -rf " + board_).c_str());
    }

    // Sets the quit flag; the receiver sees it after the next message.
    void stop()
    {
        gbl_set_quit();
        // The receiver is blocked waiting for a message, so a zero message wakes it. At level 3008
        // this message is also logged.
        if (queue_id() >= 0)
            send_raw(1, {0, 0, 0, 0}, 0);
        pthread_join(thread_, nullptr);
        running_ = false;
    }

    // The number of entries in the caption ring that the receiver fills.
    int level() { return frm_buf_check(&gblSdccb); }

    std::string board_;
    pthread_t thread_{};
    bool running_ = false;
};

TEST_F(CaptionReceiver, MessagesOfTypeOneFillTheRingInOrder)
{
    // The receiver only takes type 1, so this message stays queued while the two after it reach
    // the ring.
    send_raw(2, {0xAA, 0xAA, 0xAA, 0xAA}, 1);
    send_raw(1, {0x94, 0x20, 0x94, 0x2C}, 2);
    send_raw(1, {0x80, 0x80, 0x14, 0x2C}, 3);
    ASSERT_TRUE(eventually([&] { return level() == 2; }));
    EXPECT_EQ(queue_count(queue_id()), 1u) << "the type-2 message stays on the queue";

    uint8_t entry[64];
    // Each read returns one entry of four caption bytes, oldest first.
    ASSERT_EQ(frm_buf_read_data(&gblSdccb, entry, sizeof entry, 0), 4);
    EXPECT_EQ(Bytes(entry, entry + 4), (Bytes{0x94, 0x20, 0x94, 0x2C}));
    ASSERT_EQ(frm_buf_read_data(&gblSdccb, entry, sizeof entry, 0), 4);
    EXPECT_EQ(Bytes(entry, entry + 4), (Bytes{0x80, 0x80, 0x14, 0x2C}));
}

TEST_F(CaptionReceiver, SeventhMessageBeforeAnyReadEmptiesTheRingAndIsLost)
{
    for (uint8_t i = 1; i <= 6; ++i)
        send_raw(1, {i, i, i, i}, i);
    ASSERT_TRUE(eventually([&] { return level() == 6; }));
    // The ring holds six entries. This seventh message empties it and is not stored, so the level
    // drops to 0.
    send_raw(1, {7, 7, 7, 7}, 7);
    ASSERT_TRUE(eventually([] { return queue_count(queue_id()) == 0; }));
    ASSERT_TRUE(eventually([&] { return level() == 0; }));
    send_raw(1, {8, 8, 8, 8}, 8);
    ASSERT_TRUE(eventually([&] { return level() == 1; }));
    uint8_t entry[64];
    ASSERT_EQ(frm_buf_read_data(&gblSdccb, entry, sizeof entry, 0), 4);
    EXPECT_EQ(entry[0], 8);
}

TEST_F(CaptionReceiver, DebugLevel3008LogsEveryMessageWithItsSequenceStep)
{
    global_debug = 3008;
    global_debug_changed = 1;
    send_raw(1, {0x94, 0x2C, 0x80, 0x80}, 7);  // first: step from 0
    // Each line logs the sequence number, its step from the previous one in parentheses, then the
    // four bytes in hex. Here 4 - 7 = -3.
    send_raw(1, {0x14, 0x20, 0x00, 0x01}, 4);  // backwards: negative step
    send_raw(1, {0x94, 0x2C, 0x80, 0x80}, 5);
    ASSERT_TRUE(eventually([&] { return level() == 3; }));
    stop();
    std::ifstream log(board_ + "/tmp/cc_log.txt");
    std::stringstream text;
    text << log.rdbuf();
    // The last line is the zero message sent by stop(): sequence 0 after 5 gives a step of -5.
    EXPECT_EQ(text.str(), "7(7), 0x942c8080\n"
                          "4(-3), 0x14200001\n"
                          "5(1), 0x942c8080\n"
                          "0(-5), 0x00000000\n");
}

TEST_F(CaptionReceiver, QuitFlagEndsTheReceiverAfterTheNextMessageAndFreesTheRing)
{
    send_raw(1, {1, 2, 3, 4}, 1);
    ASSERT_TRUE(eventually([&] { return level() == 1; }));
    stop();
    // After the quit, the ring is released, its init flag is cleared and its level reads 0.
    EXPECT_EQ(gblSdccb.init_flag, 0);
    EXPECT_EQ(level(), 0);
}

TEST_F(CaptionReceiver, RemovedQueueIsCreatedAgainAndCaptionsGoOn)
{
    send_raw(1, {1, 1, 1, 1}, 1);
    ASSERT_TRUE(eventually([&] { return level() == 1; }));
    const std::string removed = "cc_mailbox was removed, created again\n";
    for (uint8_t n = 2; n <= 3; ++n) {
        SCOPED_TRACE("removal " + std::to_string(n - 1));
        const int old_id = queue_id();
        testing::internal::CaptureStdout();
        // Removing the queue under the receiver makes it print the notice once and create a new
        // queue with a new id.
        ASSERT_EQ(msgctl(old_id, IPC_RMID, nullptr), 0);
        // A sender finds a queue again, closed to other users as the first was.
        const bool again = eventually([&] { return queue_id() >= 0 && queue_id() != old_id; });
        if (!again) {
            EXPECT_EQ(testing::internal::GetCapturedStdout(), removed);
            FAIL() << "no queue after the removal";
        }
        // The new queue gets the same 0660 mode as the first.
        EXPECT_EQ(queue_mode(queue_id()), 0660u);
        send_raw(1, {n, n, n, n}, n);
        ASSERT_TRUE(eventually([&] { return level() == n; }));
        // Taken off the new queue: the receiver waits on it, having said so once.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), removed);
    }
    // The ring went on through both: every caption in order.
    uint8_t entry[64];
    // Captions 1, 2 and 3 are read in order, across two queue replacements.
    for (uint8_t n = 1; n <= 3; ++n) {
        ASSERT_EQ(frm_buf_read_data(&gblSdccb, entry, sizeof entry, 0), 4);
        EXPECT_EQ(entry[0], n);
    }
}

TEST(CaptionReceiverStart, ForeignQueueLeavesTheSystemWithoutCaptions)
{
    if (!enter_private_ipc_namespace())
        GTEST_SKIP() << "no private IPC namespace on this machine";
    // A queue an earlier receiver test left would be ours, not a foreign one.
    if (queue_id() >= 0) {
        ASSERT_EQ(msgctl(queue_id(), IPC_RMID, nullptr), 0);
    }
    int id = msgget(CC_MAILBOX_KEY, IPC_CREAT | 0666);
    ASSERT_GE(id, 0);
    struct msqid_ds ds;
    ASSERT_EQ(msgctl(id, IPC_STAT, &ds), 0);
    ds.msg_perm.uid = geteuid() + 1;
    if (msgctl(id, IPC_SET, &ds) != 0)
        GTEST_SKIP() << "cannot give the queue to another user here";
    // The receiver function runs on this thread. It returns at once because cc_mailbox_create
    // refuses the foreign queue.
    gbl_quit_flag = 0;
    ::testing::internal::CaptureStdout();
    ccThrFxn(nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "cc_mailbox_create failed!\n");
    // No ring was set up, so the check reports zero entries.
    EXPECT_EQ(frm_buf_check(&gblSdccb), 0) << "no ring: the writer sees no captions";
    // The foreign queue is removed so that later tests in this namespace do not find it.
    msgctl(id, IPC_RMID, nullptr);
}

}  // namespace
