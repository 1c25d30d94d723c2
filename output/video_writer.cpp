#include "output/video_writer.h"

#include <cassert>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/frm_buf.h"
#include "core/shared_state.h"
#include "output/kudp_ioctl.h"
#include "output/mpegts.h"
#include "output/mux_locks.h"
#include "output/status_xml.h"
#include "output/streamer.h"
#include "output/udp.h"
#include "platform/board/dev.h"
#include "video/captions.h"

// The audio thread's output ring, owned by the audio module; only its level is
// printed here. Weak: without the audio module the ring does not exist.
extern frm_buf audio_out_frm_buf __attribute__((weak));

namespace {

constexpr const char *kH264DumpPath = "/tmp/video_h264_data.mp4";
constexpr int kH264DumpCap = 4194304;
constexpr int kMbpCongested = 1009;  // MBP figures above count as KBB
constexpr uint64_t kFirstDtsLead = 3003;  // one NTSC frame, 90 kHz

// Writer state, used by the video thread only.
uint32_t au_count = 0;
uint64_t prev_pts = 0;
bool have_prev_pts = false;
uint32_t byte_sum = 0;
uint32_t max_au = 0;
int mbp = 0;
int kbb = 0;

uint8_t work_buf[VIDEO_WRITER_WORK_BUF_SIZE];
char status_buf[VIDEO_WRITER_STATUS_BUF_SIZE];

constexpr uint8_t kNalTypeMask = 0x1F;
constexpr uint8_t kNalSps = 7;
constexpr uint8_t kNalPps = 8;
constexpr uint8_t kNalAccessUnitDelimiter = 9;

// Whether a start code prefix 00 00 01 begins at p[i].
bool start_code_at(const uint8_t *p, int len, int i)
{
    return i + 2 < len && p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1;
}

// The NAL unit whose start code (with its leading zero bytes) begins at `at`:
// its header byte's position, or -1 when no start code begins there.
int nal_header_at(const uint8_t *au, int len, int at)
{
    int zeros = at;
    while (zeros < len && au[zeros] == 0)
        ++zeros;
    if (zeros - at < 2 || zeros + 1 >= len || au[zeros] != 1)
        return -1;
    return zeros + 1;
}

// Where the NAL unit whose header byte is at hdr ends: where the next start
// code, with its leading zero bytes, begins, or with the access unit.
int nal_end(const uint8_t *au, int len, int hdr)
{
    int end = hdr + 1;
    while (end < len && !start_code_at(au, len, end))
        ++end;
    while (end > hdr + 1 && au[end - 1] == 0)
        --end;
    return end;
}

}  // namespace

int caption_sei_offset(const uint8_t *au, int len)
{
    int at = 0;
    int hdr = nal_header_at(au, len, at);
    if (hdr >= 0 && (au[hdr] & kNalTypeMask) == kNalAccessUnitDelimiter) {
        at = nal_end(au, len, hdr);
        hdr = nal_header_at(au, len, at);
    }
    while (hdr >= 0 && ((au[hdr] & kNalTypeMask) == kNalSps || (au[hdr] & kNalTypeMask) == kNalPps)) {
        at = nal_end(au, len, hdr);
        hdr = nal_header_at(au, len, at);
    }
    return at;
}

namespace {

int audio_out_level()
{
    return &audio_out_frm_buf != nullptr ? frm_buf_check(&audio_out_frm_buf) : 0;
}

// Every 200th access unit: driver figures, statistics and the clock re-seed.
void statistics_point(uint64_t pts)
{
    // The descriptor is not opened here: on one never opened the request fails.
    mbp = dev::ioctl(kudp_fd, KUDP_IOCT_GET_MBP, 0ul);
    if (mbp > kMbpCongested)
        ++kbb;
    uint64_t clock = kudp_get_pcr();
    int64_t diff = int64_t(pts - ((clock / 300) & PTS_MASK_33));
    int interval = kudp_get_pcr_interval();

    if (global_debug == 3) {
        printf("UPTS: %" PRIu64 ", FPTS: %" PRIu64 ",DIFF = %" PRId64 ", PCRINTV:%u, ABUF_LVL: %d\n", clock / 300,
               pts, diff, unsigned(interval), audio_out_level());
        double rate = double(uint32_t(byte_sum * 8u)) * 59.54;
        printf("AVG_BRT:%u, MAX_PIC:%u, AVG_PIC:%u,  MBP:%d, KBB:%d\n", uint32_t(uint64_t(rate)) / 100u, max_au,
               byte_sum / 100u, mbp, kbb);
    }
    byte_sum = 0;
    max_au = 0;

    if (video_pcr_reseed_due(diff, pts)) {
        uint64_t new_clock = pts * 300 - 27000000;  // one second behind the PTS
        kudp_set_pcr(new_clock);
        printf("diff=%" PRId64 " Set pcr from %" PRIu64 " to %" PRIu64 "\n", diff, clock, new_clock);
    }
}

}  // namespace

int mux_write_packet(AVPacket *pkt)
{
    return output_ctx->oformat->write_packet(output_ctx, pkt);
}

void mux_write_audio(uint8_t index, const uint8_t *data, int len, uint64_t pts)
{
    pthread_mutex_lock(&mux_mutex);
    mpegts_write_audio_pes(output_ctx, index, data, len, int64_t(pts));
    pthread_mutex_unlock(&mux_mutex);
}

void mux_write_tables()
{
    assert(output_ctx != nullptr);
    pthread_mutex_lock(&mux_mutex);
    mpegts_write_tables(output_ctx);
    pthread_mutex_unlock(&mux_mutex);
}

int video_write(Buffer_Handle hBuf, uint64_t pts)
{
    uint8_t cc[4] = {0x80, 0x80, 0x80, 0x80};
    bool cc_taken = false;
    if (global_debug == 3003)
        printf("frame_pts = %" PRIu64 "\n", pts);

    pthread_mutex_lock(&mux_mutex);
    pts &= PTS_MASK_33;

    int32_t len = Buffer_getNumBytesUsed(hBuf);
    uint8_t *au = reinterpret_cast<uint8_t *>(Buffer_getUserPtr(hBuf));
    // An empty access unit is dumped too (nothing written, its line printed);
    // a negative count is no length to write.
    if (global_debug == 3001 && len >= 0)
        dump_debug_data(kH264DumpPath, au, len, kH264DumpCap);
    if (len < 0) {
        printf("Error when reading video buffer. exit.");
        pthread_mutex_unlock(&mux_mutex);
        return -1;
    }
    if (len == 0) {
        printf("Frame dropped because size is %d\n", len);
        pthread_mutex_unlock(&mux_mutex);
        return 0;
    }

    output_pkt.data = au;
    output_pkt.size = len;

    // Caption SEI, behind the access unit delimiter and the parameter sets
    // that follow it: one ring entry per access unit.
    int waiting = frm_buf_check(&gblSdccb);
    if (waiting > 0 && frm_buf_read_data(&gblSdccb, cc, sizeof cc, 0) >= 0) {
        cc_taken = true;
        cc_sei_put_cc(0, 1, cc);
        cc_sei_put_cc(1, 1, cc + 2);
        if (global_debug == 3007)
            printf("cc_num=%d, CC:[%02x][%02x][%02x][%02x]\n", waiting, cc[0], cc[1], cc[2], cc[3]);
        int s = cc_sei_get(work_buf, sizeof work_buf);
        if (s > 0 && len < VIDEO_WRITER_WORK_BUF_SIZE - s) {
            int at = caption_sei_offset(au, len);
            if (at > 0) {
                memmove(work_buf + at, work_buf, size_t(s));
                memcpy(work_buf, au, size_t(at));
            }
            memcpy(work_buf + at + s, au + at, size_t(len - at));
            output_pkt.data = work_buf;
            output_pkt.size = s + len;
        }
    }

    ++au_count;
    byte_sum += uint32_t(len);
    if (uint32_t(len) > max_au)
        max_au = uint32_t(len);
    if (au_count % VIDEO_WRITER_STATS_PERIOD == 0)
        statistics_point(pts);

    uint64_t step = (pts - prev_pts) & PTS_MASK_33;
    if (step > 6006)
        printf("PTS ERROR, last(%" PRIu64 "), current(%" PRIu64 "), diff(%" PRIu64 ")\n", prev_pts, pts,
               pts - prev_pts);
    // DTS is the PTS of the previous access unit. The first one has none: it
    // is decoded one frame before it is shown, so DTS rises from the start
    // instead of jumping from 0 to the running clock.
    output_pkt.pts = int64_t(pts);
    output_pkt.dts = have_prev_pts ? int64_t(prev_pts) : int64_t((pts - kFirstDtsLead) & PTS_MASK_33);
    prev_pts = pts;
    have_prev_pts = true;

    mux_write_packet(&output_pkt);

    if (cc_taken) {
        for (uint8_t &b : cc)
            b &= 0x7F;
        status_update_faults();
        status_update_cc(0, cc[0], cc[1]);
        status_update_cc(1, cc[2], cc[3]);
    } else {
        status_update_faults();
    }
    status_update_rec_start(1);
    status_update_rec_stop(1);
    status_update_ntp_time();
    status_update_pts(int64_t(pts));

    int xml_len = status_xml_write(status_buf, sizeof status_buf);
    if (global_debug == 3006)
        printf("XML(%d bytes)\n%s\n", xml_len, status_buf);
    mpegts_write_private_pes(output_ctx, reinterpret_cast<const uint8_t *>(status_buf), xml_len, int64_t(pts));

    pthread_mutex_unlock(&mux_mutex);
    return 0;
}
