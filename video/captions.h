// Closed captions: the caption message queue, the caption receiver thread and
// the caption SEI builder.
//
// Another process on the device sends CEA-608 caption bytes through a System V
// message queue (key 2004). The receiver thread ccThrFxn moves the four caption
// bytes of every message into the caption ring gblSdccb. The video writer takes
// at most one entry per access unit, puts its bytes into the SEI template and
// sends the finished H.264 SEI NAL unit (ATSC A/53 caption data) with the
// access unit, right behind its access unit delimiter.
#pragma once

#include <cstdint>

#include "core/frm_buf.h"

// ---- Caption message queue -------------------------------------------------

constexpr int CC_MAILBOX_KEY = 2004;
// Queue permissions: owner and group read and write; other users have no access.
constexpr int CC_MAILBOX_PERMS = 0660;
constexpr long CC_MAILBOX_MSG_TYPE = 1;

// One caption message as the sender builds it: the message type, then an
// 8-byte body of four caption bytes (field 1 pair, field 2 pair), a 16-bit
// little-endian sequence number and two bytes that are not read.
struct cc_mailbox_msg {
    int32_t mtype;
    uint8_t cc_bytes[4];
    uint16_t seq;
    uint8_t unused[2];
};
constexpr int CC_MAILBOX_MSG_SIZE = 12;  // the whole record; the body is 8 bytes
constexpr int CC_MAILBOX_BODY_SIZE = CC_MAILBOX_MSG_SIZE - 4;
static_assert(sizeof(cc_mailbox_msg) == CC_MAILBOX_MSG_SIZE);

// Opens or creates the queue and keeps its identifier; 0, or -1 when the system
// refuses or the queue is open to every local user and not ours to close.
int cc_mailbox_create();
// Waits for one message of the type into msg, asking for size - 4 body bytes;
// returns the body length received, or -1.
int cc_mailbox_receive(cc_mailbox_msg *msg, int size, long type);
// Sends msg with a body of size - 4 bytes, waiting while the queue is full;
// 0 or -1.
int cc_mailbox_send(const cc_mailbox_msg *msg, int size);
// Removes the queue; 0 or -1.
int cc_mailbox_remove();

// ---- Caption receiver ------------------------------------------------------

// The caption ring: 6 slots of 64 bytes, id 0; each entry is the four caption
// bytes of one message. Written by ccThrFxn only, read by the video writer.
constexpr int CC_RING_SLOT_SIZE = 64;
constexpr int CC_RING_SLOTS = 6;
extern frm_buf gblSdccb;

// Thread entry of the caption receiver; the argument is not read. A queue
// removed under it (a sender restarting) is created again, with the line
// "cc_mailbox was removed, created again"; a queue that can no longer be
// created or read ends the receiver.
void *ccThrFxn(void *arg);

// ---- Caption SEI builder (video thread only) -------------------------------

constexpr int CC_SEI_BUF_SIZE = 512;
// cc_sei_put_cc and cc_sei_put_ccs refuse to write at a position above this,
// and any triple beyond the template's cc_count triples.
constexpr int CC_SEI_POS_LIMIT = 106;

extern uint8_t cc_sei_buf[CC_SEI_BUF_SIZE];
extern uint8_t cc_count;   // caption triples per NAL unit
extern int cc_sei_hdr_len; // offset of the first triple
extern int cc_sei_len;     // length of the finished NAL unit
extern int cc_sei_pos;     // where the next triple goes

// Builds the template for n triples (all filler); returns 0.
int cc_sei_init(int n);
// Writes the twelve SEI header bytes (payload type .. em_data) for n triples at
// dst; returns 12.
int cc_sei_write_header(uint8_t *dst, int n);
// Writes one triple at cc_sei_pos; returns the new position, or -1 (nothing
// written) when the template's triples are all taken.
int cc_sei_put_cc(uint8_t cc_type, uint8_t cc_valid, const uint8_t *data);
// Copies count complete triples at cc_sei_pos; returns the new position, or -1
// (nothing written) when they do not all fit among the template's triples.
int cc_sei_put_ccs(const uint8_t *triples, int count);
// Copies the finished NAL unit to dst and resets the template; returns its
// length, or -1 (nothing changed) when size is too small.
int cc_sei_get(uint8_t *dst, int size);
// Refills the triples with filler and starts again at the first triple.
void cc_sei_reset();
