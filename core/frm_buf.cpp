#include "core/frm_buf.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/bytes.h"
#include "core/pthread_lock.h"

namespace {

// The length table takes 8 bytes per slot, so the slots behind it stay
// 8-byte aligned.
constexpr size_t len_stride = 8;

// Bytes 16-19 of an audio_frm_hdr hold the payload length.
constexpr int frame_len_offset = 16;

void reset(frm_buf *h)
{
    h->wr_idx = h->rd_idx = h->frm_cnt = 0;
}

uint8_t *slot(frm_buf *h, int i)
{
    return h->data + size_t(i) * size_t(h->slot_size);
}

void consume(frm_buf *h)
{
    h->len_tab[h->rd_idx] = 0;
    h->rd_idx = (h->rd_idx + 1) % h->slot_cnt;
    h->frm_cnt--;
}

// Waits (or not) for an entry under the held lock. false: no entry to take,
// because the ring is empty and the caller does not wait, or the ring ended.
// The callers assert on the handle themselves, so that a failed assertion
// names the read that was called.
bool wait_for_entry(frm_buf *hdlr, int block)
{
    while (hdlr->init_flag && hdlr->frm_cnt == 0 && block)
        pthread_cond_wait(&hdlr->cond, &hdlr->mutex);
    return hdlr->init_flag && hdlr->frm_cnt != 0;
}

}  // namespace

int frm_buf_init(frm_buf *hdlr, int slot_size, int slot_cnt, int id)
{
    assert(hdlr);
    void *block = nullptr;
    if (slot_size >= 0 && slot_cnt > 0)
        block = malloc(size_t(slot_cnt) * size_t(slot_size) + len_stride * size_t(slot_cnt));
    if (block == nullptr) {
        // The size of the slots alone (its low 32 bits for an impossible size).
        printf("malloc for buffer of size %d failed.\n", int(uint32_t(slot_size) * uint32_t(slot_cnt)));
        return -1;
    }
    PthreadLock g(hdlr->mutex);
    free(hdlr->len_tab);  // a ring created anew gives up its earlier storage
    hdlr->slot_size = slot_size;
    hdlr->slot_cnt = slot_cnt;
    reset(hdlr);
    hdlr->id = id;
    hdlr->len_tab = static_cast<int32_t *>(block);
    hdlr->data = static_cast<uint8_t *>(block) + len_stride * size_t(slot_cnt);
    hdlr->ended = 0;
    hdlr->init_flag = 1;
    return 0;
}

int frm_buf_write(frm_buf *hdlr, const void *src, int len)
{
    if (hdlr == nullptr) {
        printf("hdlr is NULL, failed!\n");
        return -1;
    }
    PthreadLock g(hdlr->mutex);
    if (!hdlr->init_flag || len < 0 || (src == nullptr && len > 0))
        return -1;
    if (len > hdlr->slot_size) {
        printf("frm_buf(%d) Toooooo big datasize(%d,%d)\n", hdlr->id, len, hdlr->slot_size);
        return -1;
    }
    if (hdlr->frm_cnt >= hdlr->slot_cnt) {
        reset(hdlr);
        return -2;
    }
    if (len > 0)
        memcpy(slot(hdlr, hdlr->wr_idx), src, size_t(len));
    hdlr->len_tab[hdlr->wr_idx] = len;
    hdlr->wr_idx = (hdlr->wr_idx + 1) % hdlr->slot_cnt;
    hdlr->frm_cnt++;
    pthread_cond_signal(&hdlr->cond);
    return 0;
}

int frm_buf_read_data(frm_buf *hdlr, void *dst, int dst_len, int block)
{
    assert(hdlr);
    PthreadLock g(hdlr->mutex);
    if (!hdlr->ended)  // a freed ring answers -1: its reader may still be on its way in
        assert(hdlr->init_flag);
    if (!wait_for_entry(hdlr, block))
        return -1;
    assert(hdlr->frm_cnt > 0);
    int len = hdlr->len_tab[hdlr->rd_idx];
    if (len > dst_len || len < 0) {
        printf("debug: frm_buf(%d) reading error, buffer is toooo small(%d,%d)\n", hdlr->id, dst_len, len);
        return -1;
    }
    if (len > 0)
        memcpy(dst, slot(hdlr, hdlr->rd_idx), size_t(len));
    consume(hdlr);
    return len;
}

int frm_buf_read_frame(frm_buf *hdlr, void *hdr, int hdr_len, void *payload, int payload_max, int block)
{
    assert(hdlr);
    PthreadLock g(hdlr->mutex);
    if (!hdlr->ended)
        assert(hdlr->init_flag);
    if (!wait_for_entry(hdlr, block))
        return -1;
    assert(hdlr->frm_cnt > 0);
    int len = hdlr->len_tab[hdlr->rd_idx];
    int room = hdr_len + payload_max;
    if (len > room || len < 0) {
        printf("debug: frm_buf(%d) reading error, buffer is toooo small(%d,%d)\n", hdlr->id, room, len);
        return -1;
    }
    const uint8_t *entry = slot(hdlr, hdlr->rd_idx);
    // The header first, also for an entry that is then refused; only bytes of
    // the entry itself, never what an earlier entry left in the slot.
    if (hdr_len > 0)
        memcpy(hdr, entry, size_t(std::min(hdr_len, len)));
    // An entry too short to hold the length word has no payload length.
    int p = len >= frame_len_offset + 4 ? int(bytes::get32le(entry + frame_len_offset)) : 0;
    if (p <= 0 || hdr_len < 0 || len - hdr_len != p) {
        printf("Frame size is not right (%d), reset buffer!\n", p);
        reset(hdlr);
        return -2;
    }
    memcpy(payload, entry + hdr_len, size_t(p));
    consume(hdlr);
    return p;
}

int frm_buf_check(frm_buf *hdlr)
{
    if (hdlr == nullptr)
        return 0;
    PthreadLock g(hdlr->mutex);
    return hdlr->init_flag ? hdlr->frm_cnt : 0;
}

void frm_buf_free(frm_buf *hdlr)
{
    if (hdlr == nullptr)
        return;
    PthreadLock g(hdlr->mutex);
    if (hdlr->init_flag || hdlr->len_tab != nullptr) {
        free(hdlr->len_tab);
        hdlr->len_tab = nullptr;
        hdlr->data = nullptr;
        hdlr->ended = 1;
    }
    hdlr->init_flag = 0;
    reset(hdlr);
    pthread_cond_broadcast(&hdlr->cond);
}
