// The system's MPEG-2 transport-stream multiplexer (ISO/IEC 13818-1): one
// program with its PAT and PMT, one PES per access unit, audio frame and
// status document, each ending its own datagram. No PCR is written: the
// kernel streaming driver carries the clock.
#include "output/mpegts.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "base/bytes.h"

namespace {

constexpr int TS_PACKET_SIZE = 188;
constexpr int PAT_PID = 0x0000;
constexpr int PMT_PID = 0x0FFF;
constexpr int FIRST_STREAM_PID = 0x100;
constexpr int NO_PCR_PID = 0x1FFF;
constexpr int PROGRAM_NUMBER = 1;
constexpr int TRANSPORT_STREAM_ID = 1;
constexpr int PAT_TID = 0x00;
constexpr int PMT_TID = 0x02;
constexpr int SECTION_MAX_SIZE = 1024;
constexpr int SECTION_OVERHEAD = 12;  // 8 header bytes and the CRC_32
constexpr int PSI_PERIOD_MIN_RATE = 8192;
constexpr int PSI_PERIOD_DIVISOR = 30080;
constexpr int64_t PTS_MASK = (int64_t(1) << 33) - 1;

constexpr int STREAM_ID_VIDEO = 0xE0;
constexpr int STREAM_ID_AUDIO = 0xC0;
constexpr int STREAM_ID_PRIVATE_1 = 0xBD;

constexpr uint8_t ENG_LANGUAGE_DESCRIPTOR[6] = {0x0A, 0x04, 'E', 'N', 'G', 0x00};

// ------------------------------------------------------------ byte layouts

// Transport packet header: sync, PUSI, PID, payload only, continuity counter.
void ts_header_put(uint8_t *q, int pid, bool unit_start, int cc)
{
    q[0] = 0x47;
    q[1] = uint8_t(((pid >> 8) & 0x1F) | (unit_start ? 0x40 : 0x00));
    q[2] = uint8_t(pid & 0xFF);
    q[3] = uint8_t(0x10 | (cc & 0x0F));
}

// A 33-bit timestamp in 5 bytes behind a 4-bit prefix, with marker bits.
void ts_timestamp_put(uint8_t *q, int prefix, int64_t ts)
{
    uint64_t v = uint64_t(ts);
    q[0] = uint8_t((prefix << 4) | (((v >> 30) & 0x07) << 1) | 1);
    bytes::put16be(q + 1, uint16_t((((v >> 15) & 0x7FFF) << 1) | 1));
    bytes::put16be(q + 3, uint16_t(((v & 0x7FFF) << 1) | 1));
}

struct PesHeader {
    int stream_id;
    int packet_length;    // PES_packet_length (0: unbounded, video)
    bool data_alignment;  // data_alignment_indicator (subtitles)
    int64_t pts;          // AV_NOPTS_VALUE for none
    int64_t dts;          // AV_NOPTS_VALUE for none
    bool subtitle;        // one more byte 0x20 after the header
};

// PES header bytes: start code, stream_id, length, flags, timestamps.
// Returns the number of bytes written (at most 20).
int pes_header_put(uint8_t *q, const PesHeader &h)
{
    const bool has_pts = h.pts != AV_NOPTS_VALUE;
    const bool has_dts = h.dts != AV_NOPTS_VALUE;
    uint8_t *p = q;
    *p++ = 0x00;
    *p++ = 0x00;
    *p++ = 0x01;
    *p++ = uint8_t(h.stream_id);
    bytes::put16be(p, uint16_t(h.packet_length));
    p += 2;
    *p++ = h.data_alignment ? 0x84 : 0x80;
    *p++ = uint8_t((has_pts ? 0x80 : 0x00) | (has_dts ? 0x40 : 0x00));
    *p++ = uint8_t((has_pts ? 5 : 0) + (has_dts ? 5 : 0));
    if (has_pts) {
        ts_timestamp_put(p, has_dts ? 0x3 : 0x2, h.pts);
        p += 5;
    }
    if (has_dts) {
        ts_timestamp_put(p, 0x1, h.dts);
        p += 5;
    }
    if (h.subtitle)
        *p++ = 0x20;
    return int(p - q);
}

int pes_header_data_length(int64_t pts, int64_t dts)
{
    return (pts != AV_NOPTS_VALUE ? 5 : 0) + (dts != AV_NOPTS_VALUE ? 5 : 0);
}

// Ends a packet whose first `used` bytes are written: the payload goes to its
// end, and a short payload is preceded by an adaptation field of stuffing.
void ts_packet_finish(uint8_t *buf, int used, const uint8_t *payload, int len)
{
    int stuffing = TS_PACKET_SIZE - used - len;
    if (stuffing > 0) {
        std::memmove(buf + 4 + stuffing, buf + 4, size_t(used - 4));
        buf[3] |= 0x20;  // adaptation field and payload
        buf[4] = uint8_t(stuffing - 1);
        if (stuffing >= 2) {
            buf[5] = 0x00;  // no adaptation flags
            std::memset(buf + 6, 0xFF, size_t(stuffing - 2));
        }
    }
    std::memcpy(buf + TS_PACKET_SIZE - len, payload, size_t(len));
}

// A PSI section: header, data, CRC_32. Returns its size, or 0 when it would
// exceed SECTION_MAX_SIZE (the table is then not written).
int section_put(uint8_t *q, int table_id, int table_id_extension, const uint8_t *data, int n)
{
    int total = n + SECTION_OVERHEAD;
    if (total > SECTION_MAX_SIZE)
        return 0;
    q[0] = uint8_t(table_id);
    bytes::put16be(q + 1, uint16_t(0xB000 | (n + 9)));
    bytes::put16be(q + 3, uint16_t(table_id_extension));
    q[5] = 0xC1;  // version 0, current_next_indicator 1
    q[6] = 0x00;  // section_number
    q[7] = 0x00;  // last_section_number
    std::memcpy(q + 8, data, size_t(n));
    // av_crc over this table gives the MPEG-2 CRC with its bytes reversed.
    uint32_t crc = av_crc(av_crc04C11DB7, UINT32_MAX, q, size_t(n + 8));
    bytes::put32le(q + n + 8, crc);
    return total;
}

int stream_type_of(enum AVCodecID id)
{
    switch (id) {
    case CODEC_ID_MPEG1VIDEO:
    case CODEC_ID_MPEG2VIDEO:
        return 0x02;
    case CODEC_ID_MPEG4:
        return 0x10;
    case CODEC_ID_H264:
        return 0x1B;
    case CODEC_ID_MP2:
    case CODEC_ID_MP3:
        return 0x03;
    case CODEC_ID_AAC:
        return 0x0F;
    case CODEC_ID_AC3:
        return 0x81;
    default:
        return 0x06;
    }
}

// ------------------------------------------------------------- PSI tables

void section_write_packet(MpegTSSection *section, const uint8_t *packet)
{
    auto *s = static_cast<AVFormatContext *>(section->opaque);
    put_buffer(&s->pb, packet, TS_PACKET_SIZE);
}

// Cuts a framed section into packets on the section's PID.
void mpegts_write_section(MpegTSSection *section, const uint8_t *buf, int len)
{
    bool first = true;
    while (len > 0) {
        uint8_t packet[TS_PACKET_SIZE];
        section->cc = (section->cc + 1) & 0x0F;
        ts_header_put(packet, section->pid, first, section->cc);
        uint8_t *q = packet + 4;
        if (first)
            *q++ = 0x00;  // pointer_field
        int room = int(packet + TS_PACKET_SIZE - q);
        int n = std::min(len, room);
        std::memcpy(q, buf, size_t(n));
        std::memset(q + n, 0xFF, size_t(room - n));
        section->write_packet(section, packet);
        buf += n;
        len -= n;
        first = false;
    }
}

// The last framed section of each table: a repetition with the same content
// reuses it instead of framing it and computing its CRC again.
struct FramedSection {
    int table_id = -1;
    int table_id_extension = -1;
    int len = 0;  // bytes in section, 0 when the table is too large to write
    uint8_t section[SECTION_MAX_SIZE];
};
FramedSection framed_pat, framed_pmt;

void write_table(MpegTSSection *section, int table_id, int table_id_extension, const uint8_t *data,
                 int n)
{
    FramedSection &f = table_id == PAT_TID ? framed_pat : framed_pmt;
    bool same = f.table_id == table_id && f.table_id_extension == table_id_extension &&
                f.len == n + SECTION_OVERHEAD && std::memcmp(f.section + 8, data, size_t(n)) == 0;
    if (!same) {
        f.len = section_put(f.section, table_id, table_id_extension, data, n);
        f.table_id = table_id;
        f.table_id_extension = table_id_extension;
    }
    if (f.len > 0)
        mpegts_write_section(section, f.section, f.len);
}

void mpegts_write_pat(AVFormatContext *s)
{
    auto *ts = static_cast<MpegTSWrite *>(s->priv_data);
    uint8_t data[SECTION_MAX_SIZE];
    int n = 0;
    for (int i = 0; i < ts->nb_services && n + 4 <= SECTION_MAX_SIZE; ++i) {
        bytes::put16be(data + n, uint16_t(ts->services[i]->sid));
        bytes::put16be(data + n + 2, uint16_t(0xE000 | ts->services[i]->pmt.pid));
        n += 4;
    }
    write_table(&ts->pat, PAT_TID, ts->tsid, data, n);
}

// Appends one elementary stream entry of the PMT.
uint8_t *pmt_entry_put(uint8_t *q, int stream_type, int pid, const uint8_t *descriptors, int len)
{
    *q++ = uint8_t(stream_type);
    bytes::put16be(q, uint16_t(0xE000 | pid));
    bytes::put16be(q + 2, uint16_t(0xF000 | len));
    q += 4;
    std::memcpy(q, descriptors, size_t(len));
    return q + len;
}

void mpegts_write_pmt(AVFormatContext *s, MpegTSService *service)
{
    // At most 4 + MAX_STREAMS * 15 + 6 * 11 bytes: far below a section's room.
    uint8_t data[SECTION_MAX_SIZE];
    uint8_t *q = data;
    bytes::put16be(q, uint16_t(0xE000 | service->pcr_pid));
    bytes::put16be(q + 2, 0xF000);  // program_info_length 0
    q += 4;
    for (unsigned i = 0; i < s->nb_streams; ++i) {
        AVStream *st = s->streams[i];
        auto *ts_st = static_cast<MpegTSWriteStream *>(st->priv_data);
        uint8_t desc[16];
        int dlen = 0;
        bool lang3 = std::strlen(st->language) == 3;
        if (st->codec->codec_type == CODEC_TYPE_AUDIO && lang3) {
            desc[0] = 0x0A;  // ISO 639 language descriptor
            desc[1] = 0x04;
            std::memcpy(desc + 2, st->language, 3);
            desc[5] = 0x00;  // audio_type
            dlen = 6;
        } else if (st->codec->codec_type == CODEC_TYPE_SUBTITLE) {
            desc[0] = 0x59;  // subtitling descriptor
            desc[1] = 0x08;
            std::memcpy(desc + 2, lang3 ? st->language : "eng", 3);
            desc[5] = 0x10;  // subtitling_type
            bytes::put16be(desc + 6, 0x0001);  // composition_page_id
            bytes::put16be(desc + 8, 0x0001);  // ancillary_page_id
            dlen = 10;
        }
        q = pmt_entry_put(q, stream_type_of(st->codec->codec_id), ts_st->pid, desc, dlen);
    }
    assert(extra_audio_pid_count <= EXTRA_PRIVATE_SLOT);
    for (int k = 0; k < extra_audio_pid_count; ++k)
        q = pmt_entry_put(q, 0x04, extra_pid_table[k].pid, ENG_LANGUAGE_DESCRIPTOR, 6);
    q = pmt_entry_put(q, 0x06, extra_pid_table[EXTRA_PRIVATE_SLOT].pid, ENG_LANGUAGE_DESCRIPTOR, 6);
    write_table(&service->pmt, PMT_TID, service->sid, data, int(q - data));
}

void write_psi(AVFormatContext *s)
{
    auto *ts = static_cast<MpegTSWrite *>(s->priv_data);
    mpegts_write_pat(s);
    for (int i = 0; i < ts->nb_services; ++i)
        mpegts_write_pmt(s, ts->services[i]);
}

// ------------------------------------------------------------------- PES

// One packet of the streams counted towards the PSI period; true when the
// period was due and the PAT and every PMT were written.
bool psi_count_step(AVFormatContext *s)
{
    auto *ts = static_cast<MpegTSWrite *>(s->priv_data);
    if (++ts->pat_packet_count != ts->pat_packet_freq)
        return false;
    ts->pat_packet_count = 0;
    write_psi(s);
    return true;
}

// The PSI repetition before a packet of a stream's PES: the packet count as
// always, and before the PES's first packet, when the count did not write the
// tables, the tables all the same when they are due by time. The count goes on
// untouched by the repetitions made for time. The first PES with a PTS is due
// by time: a receiver finds the tables right before the first access unit,
// however long after the stream header it comes.
void psi_before_packet(AVFormatContext *s, bool first_packet, int64_t pts)
{
    auto *ts = static_cast<MpegTSWrite *>(s->priv_data);
    bool wrote = psi_count_step(s);
    if (!wrote && first_packet && psi_due_by_time(ts, pts)) {
        write_psi(s);
        wrote = true;
    }
    if (wrote && pts != AV_NOPTS_VALUE)
        ts->psi_pts = pts & PTS_MASK;
}

// Writes the packets of one PES on pid, its header in pes_hdr, starting with
// continuity counter cc; returns the counter of the next packet. A stream's
// PES (video) runs the PSI repetition before every packet and makes its PTS
// the last video PTS once its header is in a packet.
int write_pes_packets(AVFormatContext *s, int pid, int cc, const uint8_t *pes_hdr, int pes_hdr_len,
                      const uint8_t *payload, int size, bool stream_pes, int64_t pts)
{
    bool start = true;
    while (size > 0) {
        if (stream_pes)
            psi_before_packet(s, start, pts);
        uint8_t buf[TS_PACKET_SIZE];
        ts_header_put(buf, pid, start, cc);
        cc = (cc + 1) & 0x0F;
        int used = 4;
        if (start) {
            if (stream_pes && pts != AV_NOPTS_VALUE)
                ts_last_pes_pts = pts;
            std::memcpy(buf + used, pes_hdr, size_t(pes_hdr_len));
            used += pes_hdr_len;
            start = false;
        }
        int len = std::min(size, TS_PACKET_SIZE - used);
        if (used + len == TS_PACKET_SIZE) {
            // A full packet: its header bytes, then the payload straight from
            // the caller's memory (the same bytes, one copy less).
            put_buffer(&s->pb, buf, used);
            put_buffer(&s->pb, payload, len);
        } else {
            ts_packet_finish(buf, used, payload, len);
            put_buffer(&s->pb, buf, TS_PACKET_SIZE);
        }
        payload += len;
        size -= len;
    }
    return cc;
}

void mpegts_write_pes(AVFormatContext *s, AVStream *st, const uint8_t *payload, int size,
                      int64_t pts, int64_t dts)
{
    auto *ts_st = static_cast<MpegTSWriteStream *>(st->priv_data);
    const CodecType type = st->codec->codec_type;
    const bool video = type == CODEC_TYPE_VIDEO;
    const bool subtitle = type == CODEC_TYPE_SUBTITLE;
    ts_last_pes_pts = 0;

    PesHeader h{};
    if (video)
        h.stream_id = STREAM_ID_VIDEO;
    else if (type == CODEC_TYPE_AUDIO &&
             (st->codec->codec_id == CODEC_ID_MP2 || st->codec->codec_id == CODEC_ID_MP3))
        h.stream_id = STREAM_ID_AUDIO;
    else
        h.stream_id = STREAM_ID_PRIVATE_1;
    h.packet_length = video ? 0 : size + pes_header_data_length(pts, dts) + 3 + (subtitle ? 1 : 0);
    h.data_alignment = subtitle;
    h.pts = pts;
    h.dts = dts;
    h.subtitle = subtitle;
    uint8_t hdr[32];
    int hdr_len = pes_header_put(hdr, h);

    ts_st->cc = write_pes_packets(s, ts_st->pid, ts_st->cc, hdr, hdr_len, payload, size, true, pts);
    put_flush_packet(&s->pb);
}

// The audio and private-data writers: one PES straight onto an extra PID.
void write_extra_pes(AVFormatContext *s, ExtraPidEntry &slot, int stream_id, int *active,
                     const uint8_t *data, int len, int64_t pts)
{
    *active = 1;
    if (len > 0) {
        PesHeader h{};
        h.stream_id = stream_id;
        h.packet_length = len + pes_header_data_length(pts, AV_NOPTS_VALUE) + 3;
        h.pts = pts;
        h.dts = AV_NOPTS_VALUE;
        uint8_t hdr[32];
        int hdr_len = pes_header_put(hdr, h);
        slot.cc = uint8_t(
            write_pes_packets(s, slot.pid, slot.cc, hdr, hdr_len, data, len, false, AV_NOPTS_VALUE));
    }
    put_flush_packet(&s->pb);
    *active = 0;
}

}  // namespace

// ------------------------------------------------------- process-wide state

ExtraPidEntry extra_pid_table[EXTRA_PID_COUNT] = {
    {0, 0x200}, {0, 0x201}, {0, 0}, {0, 0}, {0, 0}, {0, 0x264},
};
uint8_t extra_audio_pid_count = 1;
int64_t ts_mux_rate = 0;
int ts_audio_pes_active = 0;
int ts_private_pes_active = 0;
int64_t ts_last_pes_pts = 0;

AVOutputFormat mpegts_muxer = {
    "mpegts",
    "MPEG2 transport stream format",
    "video/x-mpegts",
    "ts",
    sizeof(MpegTSWrite),
    CODEC_ID_MP2,
    CODEC_ID_MPEG2VIDEO,
    mpegts_write_header,
    mpegts_write_packet,
    mpegts_write_trailer,
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// ---------------------------------------------------------- format record

int mpegts_write_header(AVFormatContext *s)
{
    auto *ts = static_cast<MpegTSWrite *>(s->priv_data);
    assert(ts != nullptr);
    ts->tsid = TRANSPORT_STREAM_ID;

    auto *service = static_cast<MpegTSService *>(av_mallocz(sizeof(MpegTSService)));
    if (service == nullptr)
        return -1;
    service->pmt.pid = PMT_PID + ts->nb_services;
    service->sid = PROGRAM_NUMBER;
    service->pcr_pid = NO_PCR_PID;
    int nb_before = ts->nb_services;
    __dynarray_add(&ts->services, &ts->nb_services, service);
    if (ts->nb_services != nb_before + 1) {
        av_free(service);
        return -1;
    }

    ts->pat.pid = PAT_PID;
    ts->pat.cc = 0;
    ts->pat.write_packet = section_write_packet;
    ts->pat.opaque = s;
    service->pmt.write_packet = section_write_packet;
    service->pmt.opaque = s;

    bool have_pcr = false;
    for (unsigned i = 0; i < s->nb_streams; ++i) {
        AVStream *st = s->streams[i];
        auto *ts_st = static_cast<MpegTSWriteStream *>(av_mallocz(sizeof(MpegTSWriteStream)));
        if (ts_st == nullptr) {
            for (unsigned j = 0; j < s->nb_streams; ++j)
                av_freep(&s->streams[j]->priv_data);
            return -1;
        }
        st->priv_data = ts_st;
        ts_st->service = service;
        ts_st->pid = FIRST_STREAM_PID + int(i);
        if (!have_pcr && st->codec->codec_type == CODEC_TYPE_VIDEO) {
            service->pcr_pid = ts_st->pid;
            have_pcr = true;
        }
    }
    if (!have_pcr && s->nb_streams > 0)
        service->pcr_pid = static_cast<MpegTSWriteStream *>(s->streams[0]->priv_data)->pid;

    const int rate = int(int32_t(uint32_t(ts_mux_rate)));
    // At least one packet: with a period of 0 the tables would never come again.
    ts->pat_packet_freq = std::max(std::max(rate, PSI_PERIOD_MIN_RATE) / PSI_PERIOD_DIVISOR, 1);
    ts->pat_packet_count = 0;
    ts->psi_pts = AV_NOPTS_VALUE;  // the header's tables go with no PES

    mpegts_write_tables(s);
    return 0;
}

int mpegts_write_packet(AVFormatContext *s, AVPacket *pkt)
{
    assert(pkt->stream_index >= 0 && unsigned(pkt->stream_index) < s->nb_streams);
    mpegts_write_pes(s, s->streams[pkt->stream_index], pkt->data, pkt->size, pkt->pts, pkt->dts);
    return 0;
}

int mpegts_write_trailer(AVFormatContext *s)
{
    auto *ts = static_cast<MpegTSWrite *>(s->priv_data);
    put_flush_packet(&s->pb);
    for (int i = 0; i < ts->nb_services; ++i)
        av_freep(&ts->services[i]);
    av_freep(&ts->services);
    ts->nb_services = 0;
    return 0;
}

void retransmit_si_info(AVFormatContext *s)
{
    psi_count_step(s);
}

void mpegts_write_tables(AVFormatContext *s)
{
    write_psi(s);
    put_flush_packet(&s->pb);
}

bool psi_due_by_time(const MpegTSWrite *ts, int64_t pts)
{
    if (pts == AV_NOPTS_VALUE)
        return false;
    if (ts->psi_pts == AV_NOPTS_VALUE)
        return true;
    return ((pts - ts->psi_pts) & PTS_MASK) >= PSI_MAX_PTS_DISTANCE;
}

void mpegts_write_audio_pes(AVFormatContext *s, int index, const uint8_t *data, int len, int64_t pts)
{
    assert(index >= 0 && index < EXTRA_PRIVATE_SLOT);
    write_extra_pes(s, extra_pid_table[index], STREAM_ID_AUDIO, &ts_audio_pes_active, data, len, pts);
}

void mpegts_write_private_pes(AVFormatContext *s, const uint8_t *data, int len, int64_t pts)
{
    write_extra_pes(s, extra_pid_table[EXTRA_PRIVATE_SLOT], STREAM_ID_PRIVATE_1,
                    &ts_private_pes_active, data, len, pts);
}
