// Frame ring: a bounded first-in-first-out queue of byte records between a
// writer thread and a reader thread. Fixed number of fixed-size slots, one
// entry per slot with its own length, one mutex and one condition variable.
//
// The module keeps no ring of its own: each ring's handle is a static object
// of the module that uses it, and every call takes the handle's address. The
// handle's lock is valid from construction (static or not), so the level query
// and the end of a ring are safe from any thread at any time:
//  - frm_buf_check on a ring never created, or freed, gives 0;
//  - frm_buf_free takes the ring's lock, releases the storage and wakes every
//    blocked reader; a read that finds the ring freed returns -1 at once.
// Reading a ring that was never created is a programming error (assertion).
#pragma once

#include <pthread.h>

#include <cstdint>

#include "core/pthread_lock.h"

struct frm_buf {
    int init_flag = 0;  // 1 after frm_buf_init, 0 after frm_buf_free
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;  // signalled per stored entry
    int frm_cnt = 0;    // entries held, 0 .. slot_cnt
    int slot_size = 0;  // bytes per slot: the longest entry
    int slot_cnt = 0;
    int rd_idx = 0;     // slot of the oldest entry
    int wr_idx = 0;     // slot the next entry goes to
    int32_t *len_tab = nullptr;  // one length per slot, at the start of the one allocation
    uint8_t *data = nullptr;     // slot i at data + i * slot_size
    int id = 0;                  // printed in the ring's messages
    int ended = 0;               // 1 once freed: readers get -1 instead of waiting

    // Priority-inheriting: the writer and the reader of a ring run at
    // different priorities with a thread in between (the FPGA audio reader
    // above the audio thread, the video thread between them; the caption
    // receiver below the video writer, the audio thread between them).
    frm_buf() { pi_mutex_init(&mutex); }
};

// 0, or -1 when the storage cannot be allocated ("malloc for buffer of size %d
// failed.\n") or the geometry is not positive.
int frm_buf_init(frm_buf *hdlr, int slot_size, int slot_cnt, int id);

// 0 when stored; -1 for a null handle, a ring not in use, or an entry longer
// than a slot (nothing changes); -2 when the ring was full: the whole ring is
// emptied and the new entry dropped as well.
int frm_buf_write(frm_buf *hdlr, const void *src, int len);

// Takes the oldest entry: its length (0 or more); -1 when the ring is empty
// and block is 0, when the entry does not fit into dst_len bytes (the entry
// stays), or when the ring was freed. With block non-zero it waits for an entry.
int frm_buf_read_data(frm_buf *hdlr, void *dst, int dst_len, int block);

// Reads an entry of a header (hdr_len bytes) and a payload whose length is the
// little-endian 32-bit value at entry bytes 16-19. Returns the payload length;
// -1 as frm_buf_read_data; -2 when the length word disagrees with the entry
// ("Frame size is not right (%d), reset buffer!\n"): the ring is emptied, and
// hdr holds the entry's header as far as the entry reaches.
int frm_buf_read_frame(frm_buf *hdlr, void *hdr, int hdr_len, void *payload, int payload_max, int block);

// Entries held; 0 for a ring not created or freed.
int frm_buf_check(frm_buf *hdlr);

// Releases the storage and sets init_flag to 0; wakes blocked readers.
void frm_buf_free(frm_buf *hdlr);
