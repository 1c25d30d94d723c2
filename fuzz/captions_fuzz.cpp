// Caption messages through the message queue and the caption ring into the
// caption SEI, as the receiver thread and the video writer move them.
//
// The queue (key 2004) is the machine's, so the target runs in an IPC
// namespace of its own (it makes one at start, as root or as a user namespace);
// where it cannot, it holds the machine-wide lock that every user of the key
// takes (/tmp/encode-e2e.lock) for as long as it runs.
//
// Input: a list of steps, each one byte and its fields:
//   0, 1: a sender puts a message on the queue: type (1..3), body length
//         (0..12; the receiver asks for 8 and cuts a longer body), body bytes
//   2:    the receiver takes one message of type 1, if one waits, and writes
//         its four caption bytes into the caption ring
//   3:    the video writer takes one ring entry, if one waits, into the SEI
// (at most 256 steps). At the end the receiver and the writer take what is left. Every SEI must be
// the exact bytes of the entry's four caption bytes, taken in the order they
// were sent (a ring found full is emptied and the new entry dropped).
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "video/captions.h"

namespace {

int queue_id = -1;

struct Model {
    uint8_t msg[4] = {};  // the receiver's message record carries over between receives
    int waiting = 0;      // type-1 messages on the queue
    std::deque<std::array<uint8_t, 4>> queue_bodies;  // their first four body bytes (and length)
    std::deque<int> queue_lengths;
    std::deque<std::array<uint8_t, 4>> ring;
};

void receive(Model &m)
{
    if (m.waiting == 0)
        return;
    cc_mailbox_msg msg{};
    memcpy(msg.cc_bytes, m.msg, 4);
    const int r = cc_mailbox_receive(&msg, CC_MAILBOX_MSG_SIZE, CC_MAILBOX_MSG_TYPE);
    const int sent = m.queue_lengths.front();
    const auto body = m.queue_bodies.front();
    m.queue_lengths.pop_front();
    m.queue_bodies.pop_front();
    m.waiting--;
    if (r != (sent < CC_MAILBOX_BODY_SIZE ? sent : CC_MAILBOX_BODY_SIZE))
        abort();
    // Bytes the message did not carry keep the record's earlier value.
    for (int i = 0; i < 4 && i < sent; i++)
        m.msg[i] = body[size_t(i)];
    if (memcmp(msg.cc_bytes, m.msg, 4) != 0)
        abort();
    if (r > 0) {
        const int w = frm_buf_write(&gblSdccb, msg.cc_bytes, 4);
        if (m.ring.size() == CC_RING_SLOTS) {
            m.ring.clear();
            if (w != -2)
                abort();
        } else {
            std::array<uint8_t, 4> e;
            memcpy(e.data(), msg.cc_bytes, 4);
            m.ring.push_back(e);
            if (w != 0)
                abort();
        }
    }
}

void write_access_unit(Model &m)
{
    uint8_t cc[4] = {0x80, 0x80, 0x80, 0x80};
    if (frm_buf_check(&gblSdccb) <= 0 || frm_buf_read_data(&gblSdccb, cc, sizeof cc, 0) < 0) {
        if (!m.ring.empty())
            abort();
        return;
    }
    if (m.ring.empty() || memcmp(cc, m.ring.front().data(), 4) != 0)
        abort();  // not the oldest entry
    m.ring.pop_front();

    cc_sei_put_cc(0, 1, cc);
    cc_sei_put_cc(1, 1, cc + 2);
    uint8_t sei[CC_SEI_BUF_SIZE];
    const int len = cc_sei_get(sei, sizeof sei);

    std::vector<uint8_t> want = {0x00, 0x00, 0x00, 0x01, 0x06, 0x04, 0x47, 0xB5, 0x00, 0x31, 0x47, 0x41,
                                 0x39, 0x34, 0x03, 0xD4, 0xFF, 0xFC, cc[0], cc[1], 0xFD, cc[2], cc[3]};
    for (int k = 2; k < 20; k++)
        want.insert(want.end(), {0xF8, 0x80, 0x80});
    want.push_back(0xFF);
    if (len < int(want.size()) || memcmp(sei, want.data(), want.size()) != 0)
        abort();
    // No start code inside the NAL unit, whatever the caption bytes.
    for (int i = 4; i + 2 < len; i++)
        if (sei[i] == 0 && sei[i + 1] == 0 && sei[i + 2] <= 3)
            abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (unshare(CLONE_NEWIPC) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWIPC) != 0) {
        const int lock = open("/tmp/encode-e2e.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (lock < 0 || flock(lock, LOCK_EX) != 0) {
            perror("captions_fuzz: neither an IPC namespace of its own nor /tmp/encode-e2e.lock");
            exit(1);
        }
        // The descriptor stays open: the lock lasts as long as the process.
    }
    fuzz::make_board_folder();
    if (cc_mailbox_create() != 0 || frm_buf_init(&gblSdccb, CC_RING_SLOT_SIZE, CC_RING_SLOTS, 0) != 0) {
        fprintf(stderr, "captions_fuzz: cannot set up the queue and the ring\n");
        exit(1);
    }
    queue_id = msgget(CC_MAILBOX_KEY, 0);
    cc_sei_init(20);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input in(data, size);
    Model m;
    for (int steps = 0; steps < 256 && !in.empty(); steps++) {
        switch (in.u8() & 3) {
        case 0:
        case 1: {
            struct {
                long mtype;
                uint8_t body[12];
            } msg{};
            msg.mtype = 1 + in.u8() % 3;
            const int len = in.u8() % 13;
            for (int i = 0; i < len; i++)
                msg.body[i] = in.u8();
            if (m.waiting + (msg.mtype == 1) > 64)
                break;  // the queue stays small
            if (msgsnd(queue_id, &msg, size_t(len), IPC_NOWAIT) != 0)
                break;
            if (msg.mtype == 1) {
                std::array<uint8_t, 4> b;
                memcpy(b.data(), msg.body, 4);
                m.queue_bodies.push_back(b);
                m.queue_lengths.push_back(len);
                m.waiting++;
            }
            break;
        }
        case 2:
            receive(m);
            break;
        case 3:
            write_access_unit(m);
            break;
        }
    }
    while (m.waiting > 0) {
        receive(m);
        write_access_unit(m);
    }
    while (!m.ring.empty())
        write_access_unit(m);
    // Messages of other types stay on the queue: take them off for the next input.
    struct {
        long mtype;
        uint8_t body[16];
    } other;
    while (msgrcv(queue_id, &other, sizeof other.body, 0, IPC_NOWAIT | MSG_NOERROR) >= 0) {
    }
    return 0;
}
