#include "video/captions.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/bytes.h"
#include "core/shared_state.h"

// ---- Caption message queue -------------------------------------------------

namespace {

int cc_mailbox_id = -1;

// The kernel's message record: a native long type, then the body.
struct KernelMsg {
    long mtype;
    uint8_t body[CC_MAILBOX_BODY_SIZE];
};

void body_put(uint8_t *body, const cc_mailbox_msg &msg, size_t len)
{
    uint8_t full[CC_MAILBOX_BODY_SIZE];
    memcpy(full, msg.cc_bytes, 4);
    bytes::put16le(full + 4, msg.seq);
    memcpy(full + 6, msg.unused, 2);
    memcpy(body, full, len);
}

// Fills the fields of msg that the len body bytes received cover.
void body_get(cc_mailbox_msg *msg, const uint8_t *body, size_t len)
{
    uint8_t full[CC_MAILBOX_BODY_SIZE];
    body_put(full, *msg, sizeof full);  // bytes not received keep their value
    memcpy(full, body, len);
    memcpy(msg->cc_bytes, full, 4);
    msg->seq = bytes::get16le(full + 4);
    memcpy(msg->unused, full + 6, 2);
}

// A queue that grants access to every local user lets anyone inject captions
// or remove the queue. One we own (a queue left by an older installation) is
// closed to owner and group; one of another user is refused.
bool queue_access_is_safe(int id)
{
    struct msqid_ds ds;
    if (msgctl(id, IPC_STAT, &ds) != 0)
        return false;
    if ((ds.msg_perm.mode & 0007) == 0)
        return true;
    if (ds.msg_perm.uid != geteuid())
        return false;
    ds.msg_perm.mode = CC_MAILBOX_PERMS;
    return msgctl(id, IPC_SET, &ds) == 0;
}

}  // namespace

int cc_mailbox_create()
{
    int id = msgget(CC_MAILBOX_KEY, IPC_CREAT | CC_MAILBOX_PERMS);
    if (id < 0 || !queue_access_is_safe(id))
        return -1;
    cc_mailbox_id = id;
    return 0;
}

int cc_mailbox_receive(cc_mailbox_msg *msg, int size, long type)
{
    if (cc_mailbox_id == -1)
        return -1;
    assert(msg != nullptr && size >= 4 && size <= CC_MAILBOX_MSG_SIZE);
    KernelMsg kmsg{};
    // MSG_NOERROR: a longer message is cut to the body and taken off the
    // queue, instead of staying at its head and failing every receive.
    ssize_t r = msgrcv(cc_mailbox_id, &kmsg, size_t(size - 4), type, MSG_NOERROR);
    if (r < 0)
        return -1;
    msg->mtype = int32_t(kmsg.mtype);
    body_get(msg, kmsg.body, size_t(r));
    return int(r);
}

int cc_mailbox_send(const cc_mailbox_msg *msg, int size)
{
    if (cc_mailbox_id == -1)
        return -1;
    assert(msg != nullptr && size >= 4 && size <= CC_MAILBOX_MSG_SIZE);
    KernelMsg kmsg{};
    kmsg.mtype = msg->mtype;
    body_put(kmsg.body, *msg, size_t(size - 4));
    return msgsnd(cc_mailbox_id, &kmsg, size_t(size - 4), 0);
}

int cc_mailbox_remove()
{
    if (cc_mailbox_id == -1)
        return -1;
    int r = msgctl(cc_mailbox_id, IPC_RMID, nullptr);
    cc_mailbox_id = -1;
    return r;
}

// ---- Caption receiver ------------------------------------------------------

frm_buf gblSdccb;

namespace {

constexpr const char *kCcLogPath = "/tmp/cc_log.txt";
constexpr int kCcLogCap = 51200;
constexpr int kDebugCcLog = 3008;

// The queue was removed (a sender that restarts may do so): while we waited
// on it, or before the receive, whose identifier then names no queue.
bool queue_was_removed(int err)
{
    return err == EIDRM || err == EINVAL;
}

// The queue is no longer ours to read: every further receive would fail at once.
bool queue_is_closed(int err)
{
    return err == EACCES || err == EFAULT;
}

}  // namespace

void *ccThrFxn(void *)
{
    if (cc_mailbox_create() != 0) {
        printf("cc_mailbox_create failed!\n");
        return nullptr;
    }
    if (frm_buf_init(&gblSdccb, CC_RING_SLOT_SIZE, CC_RING_SLOTS, 0) != 0) {
        printf("gblSdccb frm_buf_init() failed .exit.\n");
        return nullptr;
    }

    cc_mailbox_msg msg{};
    uint16_t last_seq = 0;
    while (!gbl_get_quit()) {
        int len = cc_mailbox_receive(&msg, CC_MAILBOX_MSG_SIZE, CC_MAILBOX_MSG_TYPE);
        int err = errno;
        if (global_debug == kDebugCcLog) {
            char line[64];
            int n = snprintf(line, sizeof line, "%d(%d), 0x%02x%02x%02x%02x\n", msg.seq,
                             int(msg.seq) - int(last_seq), msg.cc_bytes[0], msg.cc_bytes[1], msg.cc_bytes[2],
                             msg.cc_bytes[3]);
            last_seq = msg.seq;
            dump_debug_data(kCcLogPath, reinterpret_cast<const uint8_t *>(line), n, kCcLogCap);
        }
        if (len > 0) {
            frm_buf_write(&gblSdccb, msg.cc_bytes, 4);
        } else if (len < 0 && queue_was_removed(err)) {
            // Captions come back as soon as a sender uses the new queue.
            if (cc_mailbox_create() != 0) {
                printf("cc_mailbox_create failed!\n");
                break;
            }
            printf("cc_mailbox was removed, created again\n");
            fflush(stdout);
        } else if (len < 0 && queue_is_closed(err)) {
            break;
        }
    }
    frm_buf_free(&gblSdccb);
    return nullptr;
}

// ---- Caption SEI builder ---------------------------------------------------

uint8_t cc_sei_buf[CC_SEI_BUF_SIZE];
uint8_t cc_count;
int cc_sei_hdr_len;
int cc_sei_len;
int cc_sei_pos;

namespace {

constexpr uint8_t kStartAndNalHeader[5] = {0x00, 0x00, 0x00, 0x01, 0x06};  // start code, SEI
constexpr uint8_t kFiller[3] = {0xF8, 0x80, 0x80};  // cc_valid 0, cc_type 0, data 0x80 0x80
constexpr uint8_t kMarkerBits = 0xFF;
constexpr uint8_t kRbspTrailingBits = 0x80;
// Start code and NAL header, the twelve SEI header bytes, the marker byte and
// the RBSP trailing bits.
constexpr int kSeiOverhead = 5 + 12 + 2;

// Filler triples, the marker and the trailing bits after the header.
void fill_triples()
{
    uint8_t *p = cc_sei_buf + cc_sei_hdr_len;
    for (int k = 0; k < cc_count; ++k, p += 3)
        memcpy(p, kFiller, 3);
    p[0] = kMarkerBits;
    p[1] = kRbspTrailingBits;
}

// Whether count more triples fit from cc_sei_pos on among the template's
// cc_count triples, so that a put never reaches the marker byte and the
// trailing bits behind them.
bool triples_fit(int count)
{
    return cc_sei_pos + 3 * count <= cc_sei_hdr_len + 3 * int(cc_count);
}

}  // namespace

int cc_sei_write_header(uint8_t *dst, int n)
{
    assert(dst != nullptr);
    const uint8_t header[12] = {
        0x04,                          // payloadType: user data registered by ITU-T T.35
        uint8_t(3 * n + 11),           // payloadSize: up to and including the marker byte
        0xB5,                          // itu_t_t35_country_code
        0x00, 0x31,                    // itu_t_t35_provider_code
        'G', 'A', '9', '4',            // ATSC user identifier
        0x03,                          // user_data_type_code: caption data
        uint8_t(0xC0 | (n & 0x3F)),    // process_cc_data_flag, cc_count
        0xFF,                          // em_data
    };
    memcpy(dst, header, sizeof header);
    return int(sizeof header);
}

int cc_sei_init(int n)
{
    assert(n >= 0 && kSeiOverhead + 3 * n <= CC_SEI_BUF_SIZE);
    memset(cc_sei_buf, 0, sizeof cc_sei_buf);
    cc_count = uint8_t(n);
    memcpy(cc_sei_buf, kStartAndNalHeader, sizeof kStartAndNalHeader);
    cc_sei_write_header(cc_sei_buf + sizeof kStartAndNalHeader, n);
    cc_sei_hdr_len = 17;
    fill_triples();
    cc_sei_len = kSeiOverhead + 3 * n;
    cc_sei_pos = cc_sei_hdr_len;
    return 0;
}

int cc_sei_put_cc(uint8_t cc_type, uint8_t cc_valid, const uint8_t *data)
{
    assert(data != nullptr);
    if (cc_sei_pos > CC_SEI_POS_LIMIT || !triples_fit(1))
        return -1;
    uint8_t *p = cc_sei_buf + cc_sei_pos;
    p[0] = uint8_t(0xF8 | (cc_valid << 2) | cc_type);
    p[1] = data[0];
    p[2] = data[1];
    cc_sei_pos += 3;
    return cc_sei_pos;
}

int cc_sei_put_ccs(const uint8_t *triples, int count)
{
    assert(triples != nullptr || count == 0);
    if (cc_sei_pos > CC_SEI_POS_LIMIT || count < 0 || count > cc_count || !triples_fit(count))
        return -1;
    memcpy(cc_sei_buf + cc_sei_pos, triples, size_t(count) * 3);
    cc_sei_pos += 3 * count;
    return cc_sei_pos;
}

int cc_sei_get(uint8_t *dst, int size)
{
    assert(dst != nullptr);
    if (size < cc_sei_len)
        return -1;
    memcpy(dst, cc_sei_buf, size_t(cc_sei_len));
    cc_sei_reset();
    return cc_sei_len;
}

void cc_sei_reset()
{
    fill_triples();
    cc_sei_pos = cc_sei_hdr_len;
}
