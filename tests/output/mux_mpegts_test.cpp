// The transport-stream multiplexer: PAT/PMT bytes, PES headers, stuffing,
// PSI period, continuity counters, the extra PIDs and the end of each PES.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "output/mpegts.h"
#include "tests/output/mux_test_util.h"

using namespace muxtest;

namespace {

// Seven 188-byte transport packets per datagram (7 × 188 = 1316). The recorder sees one write per
// filled or flushed block, and the tests compare output in these units.
constexpr int BLOCK = 1316;

// The system's header datagram: PAT, PMT (one H.264 stream, one audio slot,
// the private-data slot), five null packets.
const Bytes PAT_PACKET = cat({{0x47, 0x40, 0x00, 0x11, 0x00},
                              {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xEF, 0xFF, 0x36, 0x90,
                               0xE2, 0x3D},
                              fill(167)});
// The PMT section as the header writes it, CRC included; the CRC test rebuilds its last four bytes
// from the first 39.
const Bytes PMT_SECTION = {0x02, 0xB0, 0x28, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00, 0xF0, 0x00, 0x1B, 0xE1, 0x00,
                           0xF0, 0x00, 0x04, 0xE2, 0x00, 0xF0, 0x06, 0x0A, 0x04, 0x45, 0x4E, 0x47, 0x00, 0x06, 0xE2,
                           0x64, 0xF0, 0x06, 0x0A, 0x04, 0x45, 0x4E, 0x47, 0x00, 0xAC, 0x1E, 0x09, 0xF4};
// A 4-byte packet header, a zero pointer field, the 43-byte section and 140 fill bytes make 188.
const Bytes PMT_PACKET = cat({{0x47, 0x4F, 0xFF, 0x11, 0x00}, PMT_SECTION, fill(140)});
// The first PES with a PTS carries the tables in front of it (the header's
// are no repetition of its time): the same packets, continuity counters 2.
const Bytes FIRST_PES_PAT = cat({{0x47, 0x40, 0x00, 0x12}, slice(PAT_PACKET, 4, 184)});
// The header datagram used continuity counter 1 on both table PIDs, so the copies in front of the
// first timed PES carry 2.
const Bytes FIRST_PES_PMT = cat({{0x47, 0x4F, 0xFF, 0x12}, slice(PMT_PACKET, 4, 184)});

// PES header of a video access unit with PTS 3003 and DTS 0.
const Bytes VIDEO_PES_HEADER_3003_0 = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0xC0, 0x0A, 0x31,
                                       0x00, 0x01, 0x17, 0x77, 0x11, 0x00, 0x01, 0x00, 0x01};

// Fixture that builds a format context over a one-datagram buffer, records every flushed block
// with its snapshot of the mux globals, and frees the context by hand.
class MuxTest : public ::testing::Test {
protected:
    // H264 gives one video stream and None gives a PMT with no elementary streams. Mixed gives
    // four streams in the order audio, MPEG-2 video, subtitle, AC-3, so the PCR stream is not the
    // first.
    enum class Streams { H264, None, Mixed };

    // Globals such as the announced audio count, the last PES PTS and the extra PID counters
    // outlive a test, so each test starts from what reset_mux_globals sets.
    void SetUp() override { reset_mux_globals(); }

    void TearDown() override
    {
        // s is still null when a test never opened a context, and then there is nothing to free.
        if (s == nullptr)
            return;
        // Each stream's private data and codec context are freed before the stream, since they are
        // reached through it.
        for (unsigned i = 0; i < s->nb_streams; ++i) {
            av_freep(&s->streams[i]->priv_data);
            avcodec_free_context(&s->streams[i]->codec);
            av_freep(&s->streams[i]);
        }
        // The services array is reached through the muxer's private data, so it goes before
        // priv_data and the context goes last. av_freep also nulls s, which lets the per-case
        // loops call TearDown again.
        auto *ts = static_cast<MpegTSWrite *>(s->priv_data);
        for (int i = 0; i < ts->nb_services; ++i)
            av_freep(&ts->services[i]);
        av_freep(&ts->services);
        av_freep(&s->priv_data);
        av_freep(&s);
    }

    AVStream *add_stream(AVMediaType type, AVCodecID id, const char *language = "")
    {
        // Stream ids follow insertion order, so the stream_index passed to write_video is the
        // position of the add_stream call.
        AVStream *st = av_new_stream(s, int(s->nb_streams));
        st->codec->codec_type = type;
        st->codec->codec_id = id;
        // snprintf cuts the language to the field's size; the empty default leaves the stream
        // without one.
        std::snprintf(st->language, sizeof(st->language), "%s", language);
        return st;
    }

    // A format context over a 1316-byte block, its header written.
    void open(int64_t rate = 5000000, Streams streams = Streams::H264)
    {
        s = av_alloc_format_context();
        s->oformat = &mpegts_muxer;
        if (streams == Streams::H264) {
            add_stream(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264);
        } else if (streams == Streams::Mixed) {
            add_stream(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_MP2, "fra");
            add_stream(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_MPEG2VIDEO);
            add_stream(AVMEDIA_TYPE_SUBTITLE, AV_CODEC_ID_DVB_SUBTITLE, "de");
            add_stream(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AC3);
        }
        // The write buffer is exactly one datagram, and Recorder::write receives it each time it
        // fills or is flushed.
        init_put_byte(&s->pb, block, BLOCK, 1, &rec, nullptr, Recorder::write, nullptr);
        // Set before av_write_header, which derives pat_packet_freq from this rate.
        ts_mux_rate = rate;
        AVFormatParameters ap{};
        ASSERT_EQ(av_set_parameters(s, &ap), 0);
        // The header is flushed as its own datagram, so every later test reads packets from call 1
        // on.
        ASSERT_EQ(av_write_header(s), 0);
    }

    // Sends a packet of any stream, not only video. AV_NOPTS_VALUE for pts or dts leaves that
    // stamp out of the PES header.
    void write_video(const Bytes &au, int64_t pts, int64_t dts, int stream_index = 0)
    {
        AVPacket pkt{};
        // The cast only fits AVPacket's non-const data pointer.
        pkt.data = const_cast<uint8_t *>(au.data());
        pkt.size = int(au.size());
        pkt.pts = pts;
        pkt.dts = dts;
        pkt.stream_index = stream_index;
        ASSERT_EQ(mpegts_write_packet(s, &pkt), 0);
    }

    MpegTSWrite *ts() { return static_cast<MpegTSWrite *>(s->priv_data); }

    AVFormatContext *s = nullptr;
    // block is the muxer's buffer itself; rec keeps the copies of what was written from it.
    uint8_t block[BLOCK];
    Recorder rec;
};

TEST_F(MuxTest, HeaderDatagramCarriesPatPmtAndFiveNullPackets)
{
    open();
    // Exactly one write exists before any packet is sent: the header's datagram.
    ASSERT_EQ(rec.calls.size(), 1u);
    const Bytes n = null_packet();
    EXPECT_EQ(rec.calls[0].bytes, cat({PAT_PACKET, PMT_PACKET, n, n, n, n, n}));
    // Snapshots taken at write time show no PES written yet and neither extra writer active.
    EXPECT_EQ(rec.calls[0].last_pes_pts, 0);
    EXPECT_EQ(rec.calls[0].audio_active, 0);
    EXPECT_EQ(rec.calls[0].private_active, 0);
}

TEST_F(MuxTest, SectionCrcIsTheMpeg2Crc)
{
    // The reference CRC over the PAT and PMT sections gives the bytes the
    // multiplexer wrote.
    EXPECT_EQ(with_crc(slice(PAT_PACKET, 5, 12)), slice(PAT_PACKET, 5, 16));
    // 39 section bytes plus the four-byte CRC give the 43 of PMT_SECTION.
    EXPECT_EQ(with_crc(slice(PMT_SECTION, 0, 39)), PMT_SECTION);
}

TEST_F(MuxTest, PmtWithoutStreamsNamesNoPcrPidAndOnlyTheExtraEntries)
{
    open(5000000, Streams::None);
    const Bytes section = with_crc({0x02, 0xB0, 0x23, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xFF, 0xFF, 0xF0, 0x00,
                                    0x04, 0xE2, 0x00, 0xF0, 0x06, 0x0A, 0x04, 0x45, 0x4E, 0x47, 0x00,
                                    0x06, 0xE2, 0x64, 0xF0, 0x06, 0x0A, 0x04, 0x45, 0x4E, 0x47, 0x00});
    auto packets = rec.packets();
    // Even with no streams the header datagram holds seven packets, the PMT at index 1.
    ASSERT_EQ(packets.size(), 7u);
    // Five header bytes (packet header and pointer field), the section, then fill up to 188.
    EXPECT_EQ(packets[1], cat({{0x47, 0x4F, 0xFF, 0x11, 0x00}, section, fill(188 - 5 - section.size())}));
}

TEST_F(MuxTest, PmtWithoutAnnouncedAudioListsStreamsAndPrivateEntry)
{
    // Set before open, because the PMT in the header is built from this count.
    extra_audio_pid_count = 0;
    open();
    const Bytes section = with_crc({0x02, 0xB0, 0x1D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00, 0xF0, 0x00,
                                    0x1B, 0xE1, 0x00, 0xF0, 0x00,
                                    0x06, 0xE2, 0x64, 0xF0, 0x06, 0x0A, 0x04, 0x45, 0x4E, 0x47, 0x00});
    EXPECT_EQ(rec.packets()[1], cat({{0x47, 0x4F, 0xFF, 0x11, 0x00}, section, fill(188 - 5 - section.size())}));
}

TEST_F(MuxTest, PmtStreamTypesDescriptorsAndPcrOfTheFirstVideoStream)
{
    // Audio with a language, MPEG-2 video (the PCR PID although second),
    // a subtitle stream whose language is not three characters ("eng"), AC-3
    // without a language; then two announced audio slots.
    extra_audio_pid_count = 2;
    // With two announced slots the PMT lists the audio PIDs 0x200 and 0x201 before the private
    // entry.
    open(5000000, Streams::Mixed);
    const Bytes section = with_crc({0x02, 0xB0, 0x52, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x01, 0xF0, 0x00,
                                    0x03, 0xE1, 0x00, 0xF0, 0x06, 0x0A, 0x04, 'f', 'r', 'a', 0x00,
                                    0x02, 0xE1, 0x01, 0xF0, 0x00,
                                    0x06, 0xE1, 0x02, 0xF0, 0x0A, 0x59, 0x08, 'e', 'n', 'g', 0x10, 0x00, 0x01, 0x00, 0x01,
                                    0x81, 0xE1, 0x03, 0xF0, 0x00,
                                    0x04, 0xE2, 0x00, 0xF0, 0x06, 0x0A, 0x04, 0x45, 0x4E, 0x47, 0x00,
                                    0x04, 0xE2, 0x01, 0xF0, 0x06, 0x0A, 0x04, 0x45, 0x4E, 0x47, 0x00,
                                    0x06, 0xE2, 0x64, 0xF0, 0x06, 0x0A, 0x04, 0x45, 0x4E, 0x47, 0x00});
    EXPECT_EQ(rec.packets()[1], cat({{0x47, 0x4F, 0xFF, 0x11, 0x00}, section, fill(188 - 5 - section.size())}));
}

TEST_F(MuxTest, PictureIsOnePesWithPtsAndDtsAndStuffedLastPacket)
{
    open();
    const Bytes au = counting(400);
    write_video(au, 3003, 0);
    ASSERT_EQ(rec.calls.size(), 2u);
    // packets(1) skips the header datagram.
    auto p = rec.packets(1);
    ASSERT_EQ(p.size(), 7u);
    EXPECT_EQ(p[0], FIRST_PES_PAT);
    EXPECT_EQ(p[1], FIRST_PES_PMT);
    // The 19-byte PES header leaves 184 − 19 = 165 picture bytes in the first packet. The
    // payload-unit-start bit (0x41) marks only this packet.
    EXPECT_EQ(p[2], cat({{0x47, 0x41, 0x00, 0x10}, VIDEO_PES_HEADER_3003_0, slice(au, 0, 165)}));
    // 400 − 165 = 235 bytes remain; 184 of them fill this packet, and 235 − 184 = 51 go into the
    // last one.
    EXPECT_EQ(p[3], cat({{0x47, 0x01, 0x00, 0x11}, slice(au, 165, 184)}));
    // 51 bytes left: 133 bytes of adaptation field.
    EXPECT_EQ(p[4], cat({{0x47, 0x01, 0x00, 0x32, 132, 0x00}, fill(131), slice(au, 349, 51)}));
    // Two table packets and three video packets make five, so two null packets close the datagram.
    for (int i = 5; i < 7; ++i)
        EXPECT_EQ(p[i], null_packet());
    EXPECT_EQ(rec.calls[1].last_pes_pts, 3003);
    // The global keeps the value after the write, and the snapshot shows it was already set when
    // the block went out.
    EXPECT_EQ(ts_last_pes_pts, 3003);
}

TEST_F(MuxTest, StuffingOfTheLastPacket)
{
    struct Case {
        const char *rule;
        size_t payload;
        Bytes adaptation;  // the adaptation field bytes, length byte first
    };
    // With the 19-byte header, 165 payload bytes fill the packet exactly. Each byte fewer must be
    // taken up by the adaptation field: for 100 bytes, 184 − 119 = 65 bytes, which is a length
    // byte of 64 (0x40), a flags byte and 63 stuffing bytes.
    const Case cases[] = {
        {"165 bytes fill the packet", 165, {}},
        {"164 bytes: field of length 0", 164, {0x00}},
        {"163 bytes: length 1, no flags", 163, {0x01, 0x00}},
        {"100 bytes: flags byte then 63 stuffing bytes", 100, cat({{0x40, 0x00}, fill(63)})},
    };
    open();
    int cc = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        size_t before = rec.calls.size();
        const Bytes au = counting(c.payload, 7);
        write_video(au, 3003, 0);
        auto p = rec.packets(before);
        ASSERT_EQ(p.size(), 7u);
        // Only the first picture is preceded by the tables; each later one is the first packet of
        // its own datagram.
        const size_t at = cc == 0 ? 2 : 0;  // the first behind the tables
        // 0x10 marks payload only and 0x30 adaptation field plus payload. The low nibble is the
        // counter, which grows by one per picture because each picture here is one packet.
        uint8_t b3 = uint8_t((c.adaptation.empty() ? 0x10 : 0x30) | cc);
        EXPECT_EQ(p[at], cat({{0x47, 0x41, 0x00, b3}, c.adaptation, VIDEO_PES_HEADER_3003_0, au}));
        ++cc;
    }
}

TEST_F(MuxTest, LastPacketWith183BytesGetsOneByteAdaptationField)
{
    open();
    // 348 bytes: 165 in the first packet leaves 183, one short of a full packet, so the field is a
    // lone length byte of 0.
    const Bytes au = counting(165 + 183);
    write_video(au, 3003, 0);
    auto p = rec.packets(1);
    EXPECT_EQ(p[3], cat({{0x47, 0x01, 0x00, 0x31, 0x00}, slice(au, 165, 183)}));  // behind the tables
}

TEST_F(MuxTest, TimestampsKeepTheirLow33Bits)
{
    open();
    // PTS 2^33 + 5 and DTS 2^33 + 0x1FFFFFFFF reduce to 5 and 2^33 − 1 when only the low 33 bits
    // are kept.
    write_video(counting(165), (int64_t(1) << 33) + 5, (int64_t(1) << 33) + 0x1FFFFFFFF);
    auto p = rec.packets(1);
    // PTS 5 and DTS 2^33 - 1, behind the tables.
    EXPECT_EQ(slice(p[2], 13, 10), Bytes({0x31, 0x00, 0x01, 0x00, 0x0B, 0x1F, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(MuxTest, PesHeaderWithoutTimestamps)
{
    open();
    // With no stamps the flags and header-length bytes are both zero, so the header is 9 bytes and
    // 175 payload bytes fill the packet exactly.
    write_video(counting(175), AV_NOPTS_VALUE, AV_NOPTS_VALUE);
    auto p = rec.packets(1);
    // No tables in front: only a PES with a PTS brings the first repetition.
    EXPECT_EQ(p[0], cat({{0x47, 0x41, 0x00, 0x10, 0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0x00, 0x00},
                         counting(175)}));
    EXPECT_EQ(ts_last_pes_pts, 0);  // no PTS: stays at 0
}

TEST_F(MuxTest, PesOfTheOtherStreamKinds)
{
    // Audio MP2 0xC0 with its length (the first PES with a PTS: behind the
    // tables); subtitles 0xBD with alignment and the extra 0x20 byte; AC-3 as
    // private stream 1.
    open(5000000, Streams::Mixed);
    size_t before = rec.calls.size();
    write_video(counting(10), 90000, AV_NOPTS_VALUE, 0);
    write_video(counting(10), 90000, AV_NOPTS_VALUE, 2);
    write_video(counting(10), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 3);
    auto p = rec.packets(before);
    // Three PES, each ending its own datagram: 3 × 7 packets.
    ASSERT_EQ(p.size(), 21u);
    EXPECT_EQ(pid_of(p[0]), 0x000);
    EXPECT_EQ(pid_of(p[1]), 0xFFF);
    // The PES length 0x12 = 18 counts 3 flag bytes, 5 PTS bytes and 10 payload bytes. 184 − 14 −
    // 10 = 160 bytes of adaptation field give the length byte 159.
    EXPECT_EQ(p[2], cat({{0x47, 0x41, 0x00, 0x30, 159, 0x00}, fill(158),
                         {0x00, 0x00, 0x01, 0xC0, 0x00, 0x12, 0x80, 0x80, 0x05, 0x21, 0x00, 0x05, 0xBF, 0x21},
                         counting(10)}));
    // The second timed PES gets no tables, so the subtitle PES opens the second datagram at index
    // 7. Its length is one more than the audio's (0x13) for the trailing 0x20 byte.
    EXPECT_EQ(p[7], cat({{0x47, 0x41, 0x02, 0x30, 158, 0x00}, fill(157),
                         {0x00, 0x00, 0x01, 0xBD, 0x00, 0x13, 0x84, 0x80, 0x05, 0x21, 0x00, 0x05, 0xBF, 0x21, 0x20},
                         counting(10)}));
    // Without a PTS the header is 9 bytes, so the length is 3 + 10 = 13 and the field is 164 + 1
    // bytes.
    EXPECT_EQ(p[14], cat({{0x47, 0x41, 0x03, 0x30, 164, 0x00}, fill(163),
                          {0x00, 0x00, 0x01, 0xBD, 0x00, 0x0D, 0x80, 0x00, 0x00}, counting(10)}));
}

TEST_F(MuxTest, AudioAndPrivatePesOnTheExtraPids)
{
    struct Case {
        const char *rule;
        bool audio;
        int64_t pts;
        Bytes pes_header;
    };
    const Case cases[] = {
        {"audio with PTS", true, 90000,
         {0x00, 0x00, 0x01, 0xC0, 0x00, 0x12, 0x80, 0x80, 0x05, 0x21, 0x00, 0x05, 0xBF, 0x21}},
        {"audio without PTS", true, AV_NOPTS_VALUE, {0x00, 0x00, 0x01, 0xC0, 0x00, 0x0D, 0x80, 0x00, 0x00}},
        {"private with PTS", false, 90000,
         {0x00, 0x00, 0x01, 0xBD, 0x00, 0x12, 0x80, 0x80, 0x05, 0x21, 0x00, 0x05, 0xBF, 0x21}},
        {"private without PTS", false, AV_NOPTS_VALUE, {0x00, 0x00, 0x01, 0xBD, 0x00, 0x0D, 0x80, 0x00, 0x00}},
    };
    open();
    // A timed picture first, so ts_last_pes_pts is 3003 and the extra writers can be seen to leave
    // it.
    write_video(counting(165), 3003, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        size_t before = rec.calls.size();
        const Bytes data = counting(10, 0x40);
        if (c.audio)
            mpegts_write_audio_pes(s, 0, data.data(), int(data.size()), c.pts);
        else
            mpegts_write_private_pes(s, data.data(), int(data.size()), c.pts);
        ASSERT_EQ(rec.calls.size(), before + 1);
        const WriteCall &call = rec.calls.back();
        // The snapshot is taken inside the call, so the writer's flag is set while its datagram
        // goes out.
        EXPECT_EQ(call.audio_active, c.audio ? 1 : 0);
        EXPECT_EQ(call.private_active, c.audio ? 0 : 1);
        EXPECT_EQ(call.last_pes_pts, 3003);  // the extra writers leave it alone
        // Both extra PIDs share the high byte 0x42 (payload-unit-start plus 0x2), giving PIDs
        // 0x200 and 0x264.
        const uint8_t pid_hi = c.audio ? 0x42 : 0x42, pid_lo = c.audio ? 0x00 : 0x64;
        // The counter depends on case order: each PID is written twice, with a PTS first (counter
        // 0), then without one (counter 1).
        const uint8_t cc = c.pts == AV_NOPTS_VALUE ? 1 : 0;
        // Example: audio with a PTS has a 14-byte header, so 188 − 4 − 14 − 10 = 160 stuffing
        // bytes: a length byte of 159, the flags byte and 158 fill bytes.
        size_t stuffing = 188 - 4 - c.pes_header.size() - data.size();
        EXPECT_EQ(slice(call.bytes, 0, 188), cat({{0x47, pid_hi, pid_lo, uint8_t(0x30 | cc), uint8_t(stuffing - 1), 0x00},
                                                 fill(stuffing - 2), c.pes_header, data}));
        EXPECT_EQ(slice(call.bytes, 188, 188), null_packet());
    }
    EXPECT_EQ(ts_audio_pes_active, 0);
    EXPECT_EQ(ts_private_pes_active, 0);
}

TEST_F(MuxTest, AudioFrameWithPtsCarries170BytesInItsFirstPacket)
{
    open();
    const Bytes frame = counting(400);
    // Slot 1 is PID 0x201. The PES length 0x198 = 408 is 8 header bytes after the length field
    // plus the 400-byte frame.
    mpegts_write_audio_pes(s, 1, frame.data(), int(frame.size()), 90000);
    auto p = rec.packets(1);
    EXPECT_EQ(p[0], cat({{0x47, 0x42, 0x01, 0x10, 0x00, 0x00, 0x01, 0xC0, 0x01, 0x98, 0x80, 0x80, 0x05, 0x21, 0x00,
                          0x05, 0xBF, 0x21},
                         slice(frame, 0, 170)}));
    EXPECT_EQ(p[1], cat({{0x47, 0x02, 0x01, 0x11}, slice(frame, 170, 184)}));
    // 400 − 170 − 184 = 46 bytes remain, so 184 − 46 = 138 bytes of field, a length byte of 137.
    EXPECT_EQ(p[2], cat({{0x47, 0x02, 0x01, 0x32, 137, 0x00}, fill(136), slice(frame, 354, 46)}));
    // Three packets took slot 1's counter from 0 to 3; slot 0 keeps its own counter.
    EXPECT_EQ(extra_pid_table[1].cc, 3);
    EXPECT_EQ(extra_pid_table[0].cc, 0);
}

TEST_F(MuxTest, EmptyAudioFrameSendsOnlyNullPacketsWhileTheFlagIsSet)
{
    open();
    // A frame of zero bytes writes no PES packet at all, yet it still flushes one datagram of
    // nulls, so the flag shows in its snapshot.
    mpegts_write_audio_pes(s, 0, nullptr, 0, 90000);
    ASSERT_EQ(rec.calls.size(), 2u);
    const Bytes n = null_packet();
    EXPECT_EQ(rec.calls[1].bytes, cat({n, n, n, n, n, n, n}));
    EXPECT_EQ(rec.calls[1].audio_active, 1);
    EXPECT_EQ(ts_audio_pes_active, 0);
    EXPECT_EQ(extra_pid_table[0].cc, 0);
}

TEST_F(MuxTest, PsiRepeatsBeforeEveryPeriodthVideoPacketOnly)
{
    // 800000 / 30080 truncates to 26.
    open(800000);  // period 800000 / 30080 = 26 packets
    EXPECT_EQ(ts()->pat_packet_freq, 26);
    // 165 + 19 × 184 bytes fill 20 packets exactly, so three pictures give 60 video packets.
    const Bytes au = counting(165 + 19 * 184);  // 20 packets per picture
    for (int i = 0; i < 3; ++i) {
        write_video(au, 3003 * (i + 1), 3003 * i);
        // Audio and status packets do not count.
        mpegts_write_audio_pes(s, 0, au.data(), 1000, 90000);
        mpegts_write_private_pes(s, au.data(), 1000, 3003);
    }
    // Both table counters start at 1, the header's value, and each repetition moves them together.
    int video = 0, pat_cc = 1, pmt_cc = 1;
    std::vector<int> pat_before;
    auto p = rec.packets(1);
    for (size_t i = 0; i < p.size(); ++i) {
        int pid = pid_of(p[i]);
        if (pid == 0x100) {
            EXPECT_EQ(cc_of(p[i]), video % 16);
            ++video;
        } else if (pid == 0x000) {
            ASSERT_LT(i + 2, p.size());
            EXPECT_EQ(cc_of(p[i]), ++pat_cc % 16);
            EXPECT_EQ(slice(p[i], 4, 184), slice(PAT_PACKET, 4, 184));
            EXPECT_EQ(pid_of(p[i + 1]), 0xFFF);
            EXPECT_EQ(cc_of(p[i + 1]), ++pmt_cc % 16);
            EXPECT_EQ(slice(p[i + 1], 4, 184), slice(PMT_PACKET, 4, 184));
            EXPECT_EQ(pid_of(p[i + 2]), 0x100);
            // Records the 1-based number of the video packet that follows the tables.
            pat_before.push_back(video + 1);
            ++i;  // past the PMT
        } else {
            EXPECT_TRUE(pid == 0x200 || pid == 0x264 || pid == 0x1FFF) << pid;
        }
    }
    EXPECT_EQ(video, 60);
    // The first packet by time (the first PES with a PTS), then every 26th by
    // the count, which the first did not move.
    EXPECT_EQ(pat_before, std::vector<int>({1, 26, 52}));
    // Every datagram is full size, null packets included.
    for (const WriteCall &c : rec.calls)
        EXPECT_EQ(c.bytes.size(), size_t(BLOCK));
}

// Joins two lists of (access unit, packet) positions, so that a case can give its table positions
// in two stretches.
std::vector<std::pair<int, int>> operator+(std::vector<std::pair<int, int>> a,
                                           const std::vector<std::pair<int, int>> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The tests' own video PES packets: header (PTS and DTS, or none), payload,
// stuffing of the last packet; the continuity counter cc moves on.
std::vector<Bytes> reference_video_packets(const Bytes &au, int64_t pts, int64_t dts, int &cc)
{
    // Packs a 33-bit time into five bytes with marker bits. Example for PTS 3003 with prefix 3:
    // 0x31, 0x00, 3003 >> 14 | 1 = 0x01, 3003 >> 7 = 0x17, and the low byte of 3003 << 1 | 1 =
    // 0x77, which is what VIDEO_PES_HEADER_3003_0 holds.
    auto stamp = [](int prefix, int64_t v) {
        uint64_t u = uint64_t(v) & 0x1FFFFFFFFull;
        return Bytes{uint8_t(prefix << 4 | (u >> 30) << 1 | 1), uint8_t(u >> 22), uint8_t((u >> 14) | 1),
                     uint8_t(u >> 7), uint8_t(u << 1 | 1)};
    };
    Bytes pes = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80};
    if (pts == AV_NOPTS_VALUE)
        pes = cat({pes, {0x00, 0x00}});
    else
        pes = cat({pes, {0xC0, 0x0A}, stamp(3, pts), stamp(1, dts)});
    pes = cat({pes, au});
    std::vector<Bytes> out;
    for (size_t at = 0; at < pes.size(); at += 184) {
        size_t n = std::min<size_t>(184, pes.size() - at);
        // Only the first packet of a PES sets the start bit. A short packet sets the adaptation
        // bit: 183 bytes take a lone length byte, and fewer take the length 183 − n, a flags byte
        // and 182 − n fill bytes, 188 in all.
        Bytes head = {0x47, uint8_t(at == 0 ? 0x41 : 0x01), 0x00, uint8_t((n < 184 ? 0x30 : 0x10) | cc)};
        if (n == 183)
            head.push_back(0x00);
        else if (n < 183)
            head = cat({head, {uint8_t(183 - n), 0x00}, fill(182 - n)});
        out.push_back(cat({head, slice(pes, at, n)}));
        cc = (cc + 1) & 15;
    }
    return out;
}

TEST_F(MuxTest, PsiAlsoBeforeTheFirstVideoPesWithAPtsAndOneA100msPastTheLastRepetition)
{
    struct Au {
        int64_t pts;  // DTS: the PTS before (3003 less when there is none)
        size_t size;
    };
    struct Case {
        const char *rule;
        int64_t rate;
        std::vector<Au> aus;
        // Where PAT and PMT come: (access unit, packet of it) counted from 0.
        std::vector<std::pair<int, int>> psi;
    };
    constexpr int64_t T = 5400000;                  // a minute into the stream
    constexpr int64_t WRAP = int64_t(1) << 33;
    // A 1000-byte picture plus its 19-byte header needs 6 packets, and a 120-byte one needs 1.
    constexpr size_t IDR = 1000, P = 120;            // the colour bars: 6 packets, then 1 per picture
    auto colour_bars = [](int64_t step1, int64_t step2) {
        std::vector<Au> aus;
        int64_t pts = T;
        for (int i = 0; i < 60; ++i) {
            // A large picture at 0 and 30, small ones between. The steps alternate, so 1501 and
            // 1502 make two fields per 3003 ticks.
            aus.push_back({pts, i % 30 == 0 ? IDR : P});
            pts += i % 2 ? step2 : step1;
        }
        return aus;
    };
    // Gives count + 1 positions, at 0, n, …, n × count, each on the first packet of the picture.
    auto every = [](int n, int count) {  // the first access unit, then every nth
        std::vector<std::pair<int, int>> at;
        for (int k = 0; k <= count; ++k)
            at.push_back({n * k, 0});
        return at;
    };
    auto from_to = [](int first, int last, int step) {
        std::vector<std::pair<int, int>> at;
        for (int i = first; i <= last; i += step)
            at.push_back({i, 0});
        return at;
    };
    const size_t BIG = 165 + 19 * 184;  // 20 packets
    // With frames, three pictures are 9009 ticks, the first step of at least 9000; with fields it
    // takes six. In the wrap case the differences are taken in 33 bits: 4999 after 2^33 − 4000 is
    // 8999 on, 5000 is 9000. The step back from 14000 to 10000 also brings the tables, and 2^33 +
    // 19000 counts as 19000.
    const Case cases[] = {
        {"colour bars, frames, 5 Mbit/s: the first picture, then every third, 100.1 ms", 5000000,
         colour_bars(3003, 3003), every(3, 19)},
        {"colour bars, frames, the largest rate: the same", 2147483647, colour_bars(3003, 3003), every(3, 19)},
        {"colour bars, frames, the fallback rate of -1 and 0: the count comes first at picture 20 (video "
         "packet 26: the first picture's tables did not move it), time goes on from there; at packet 52 "
         "(picture 41) both fall together",
         800000, colour_bars(3003, 3003), from_to(0, 18, 3) + from_to(20, 59, 3)},
        {"colour bars, fields, 5 Mbit/s: the first field, then every sixth", 5000000, colour_bars(1501, 1502),
         every(6, 9)},
        {"colour bars, fields, the largest rate", 2147483647, colour_bars(1501, 1502), every(6, 9)},
        {"the count comes first, inside pictures; time only after a late picture, and the count goes on as "
         "before",
         800000, {{T, BIG}, {T + 3003, BIG}, {T + 6006, BIG}, {T + 9009, BIG}, {T + 18018, BIG}, {T + 21021, BIG}},
         {{0, 0}, {1, 5}, {2, 11}, {3, 17}, {4, 0}, {5, 3}}},
        {"9000 ticks past, across the wrap and back", 2147483647,
         {{WRAP - 4000, P}, {4999, P}, {5000, P}, {13999, P}, {14000, P}, {10000, P}, {WRAP + 19000, P},
          {AV_NOPTS_VALUE, P}, {27999, P}, {28000, P}},
         {{0, 0}, {2, 0}, {4, 0}, {5, 0}, {6, 0}, {9, 0}}},
        {"a PES without a PTS carries none: the first with one does, and time runs from it", 2147483647,
         {{AV_NOPTS_VALUE, P}, {AV_NOPTS_VALUE, P}, {T, P}, {T + 8999, P}, {T + 9000, P}},
         {{2, 0}, {4, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        // Each case needs a fresh context, recorder and globals, so that counters and times start
        // over.
        TearDown();
        s = nullptr;
        rec.calls.clear();
        reset_mux_globals();
        open(c.rate);
        // The first picture's packets start at counter 0, and the tables' counter at the header's
        // 1.
        int cc = 0, psi_cc = 1;
        Bytes expected;
        for (size_t i = 0; i < c.aus.size(); ++i) {
            const Au &au = c.aus[i];
            // DTS is the previous PTS, or 3003 less than its own PTS when there is no usable
            // previous one.
            int64_t dts = au.pts == AV_NOPTS_VALUE                            ? AV_NOPTS_VALUE
                          : i == 0 || c.aus[i - 1].pts == AV_NOPTS_VALUE ? au.pts - 3003
                                                                          : c.aus[i - 1].pts;
            write_video(counting(au.size, uint8_t(i)), au.pts, dts);
            std::vector<Bytes> packets = reference_video_packets(counting(au.size, uint8_t(i)), au.pts, dts, cc);
            size_t n = 0;
            for (size_t k = 0; k < packets.size(); ++k) {
                if (std::find(c.psi.begin(), c.psi.end(), std::make_pair(int(i), int(k))) != c.psi.end()) {
                    ++psi_cc;
                    expected = cat({expected, {0x47, 0x40, 0x00, uint8_t(0x10 | (psi_cc & 15))},
                                    slice(PAT_PACKET, 4, 184), {0x47, 0x4F, 0xFF, uint8_t(0x10 | (psi_cc & 15))},
                                    slice(PMT_PACKET, 4, 184)});
                    n += 2;
                }
                expected = cat({expected, packets[k]});
                ++n;
            }
            // Each PES ends its datagram, so the expected stream is padded to a multiple of seven
            // packets with null packets.
            for (; n % 7 != 0; ++n)
                expected = cat({expected, null_packet()});
        }
        Bytes got;
        for (size_t i = 1; i < rec.calls.size(); ++i)
            got = cat({got, rec.calls[i].bytes});
        ASSERT_EQ(got.size(), expected.size());
        for (size_t at = 0; at < got.size(); at += 188)
            ASSERT_EQ(slice(got, at, 188), slice(expected, at, 188)) << "packet " << at / 188;
    }
}

TEST_F(MuxTest, PsiPeriodFromTheTransportRate)
{
    struct Case {
        int64_t rate;
        int period;
    };
    const Case cases[] = {
        {800000, 26}, {5000000, 166}, {30080, 1}, {(int64_t(1) << 32) + 1000000, 33},
        // Never below one packet, or the tables would not come again.
        {30079, 1}, {0, 1}, {-1, 1}, {(int64_t(1) << 32) - 1, 1}, {INT32_MIN, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rate);
        TearDown();
        rec.calls.clear();
        open(c.rate);
        EXPECT_EQ(ts()->pat_packet_freq, c.period);
    }
}

TEST_F(MuxTest, LowestPsiPeriodPutsTheTablesBeforeEveryVideoPacket)
{
    // Rate −1 gives a period of one packet.
    open(-1);
    write_video(counting(165 + 2 * 184), 3003, 0);  // three packets
    std::vector<int> pids;
    for (const Bytes &p : rec.packets(1))
        pids.push_back(pid_of(p));
    const std::vector<int> expected = {0x000, 0xFFF, 0x100, 0x000, 0xFFF, 0x100, 0x000, 0xFFF, 0x100};
    ASSERT_GE(pids.size(), expected.size());
    EXPECT_EQ(std::vector<int>(pids.begin(), pids.begin() + 9), expected);
}

TEST_F(MuxTest, RetransmitSiInfoWritesTablesWhenThePeriodIsDue)
{
    open(800000);
    // At period 26, 25 calls only count, so the flush yields a datagram of seven nulls.
    for (int i = 0; i < 25; ++i)
        retransmit_si_info(s);
    put_flush_packet(&s->pb);
    EXPECT_EQ(rec.packets(1), std::vector<Bytes>(7, null_packet()));
    // The 26th call reaches the period: the tables go out with counter 2 and the count returns to
    // 0.
    retransmit_si_info(s);
    put_flush_packet(&s->pb);
    auto p = rec.packets(2);
    ASSERT_EQ(p.size(), 7u);
    EXPECT_EQ(slice(p[0], 0, 4), Bytes({0x47, 0x40, 0x00, 0x12}));
    EXPECT_EQ(slice(p[1], 0, 4), Bytes({0x47, 0x4F, 0xFF, 0x12}));
    EXPECT_EQ(ts()->pat_packet_count, 0);
}

TEST_F(MuxTest, TablesAloneGoInADatagramOfTheirOwnAndMoveNeitherRepetition)
{
    // Before the first access unit: the PAT and the PMT as the header sends
    // them, their counters going on; the first access unit still carries them.
    open(800000);
    // Each call sends the tables as a datagram padded with five nulls, counters 2 and then 3.
    mpegts_write_tables(s);
    mpegts_write_tables(s);
    const Bytes n = null_packet();
    auto tables = [](uint8_t cc) {
        return cat({{0x47, 0x40, 0x00, uint8_t(0x10 | cc)}, slice(PAT_PACKET, 4, 184),
                    {0x47, 0x4F, 0xFF, uint8_t(0x10 | cc)}, slice(PMT_PACKET, 4, 184)});
    };
    ASSERT_EQ(rec.calls.size(), 3u);
    EXPECT_EQ(rec.calls[1].bytes, cat({tables(2), n, n, n, n, n}));
    EXPECT_EQ(rec.calls[2].bytes, cat({tables(3), n, n, n, n, n}));
    for (size_t c = 1; c < 3; ++c) {
        EXPECT_EQ(rec.calls[c].last_pes_pts, 0);
        EXPECT_EQ(rec.calls[c].audio_active, 0);
        EXPECT_EQ(rec.calls[c].private_active, 0);
    }
    EXPECT_EQ(ts()->pat_packet_count, 0);
    // psi_pts stays unset, so the first timed picture still brings the tables by time.
    EXPECT_EQ(ts()->psi_pts, AV_NOPTS_VALUE);
    write_video(counting(165), 3003, 0);
    // Counter 4 continues from the two direct writes.
    EXPECT_EQ(slice(rec.calls[3].bytes, 0, 2 * 188), tables(4));
    // The count is 1 after one video packet, not 0: the repetition brought by time did not reset
    // it.
    EXPECT_EQ(ts()->pat_packet_count, 1);
}

TEST_F(MuxTest, RepeatedPmtFollowsAChangedAudioCount)
{
    open(800000);
    // Changed after the header: the repeated PMT is built anew, without the audio entries.
    extra_audio_pid_count = 0;
    for (int i = 0; i < 26; ++i)
        retransmit_si_info(s);
    put_flush_packet(&s->pb);
    const Bytes section = with_crc({0x02, 0xB0, 0x1D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00, 0xF0, 0x00,
                                    0x1B, 0xE1, 0x00, 0xF0, 0x00,
                                    0x06, 0xE2, 0x64, 0xF0, 0x06, 0x0A, 0x04, 0x45, 0x4E, 0x47, 0x00});
    auto p = rec.packets(1);
    EXPECT_EQ(p[0], cat({{0x47, 0x40, 0x00, 0x12}, slice(PAT_PACKET, 4, 184)}));
    // The section length falls to 0x1D, and the fill grows to keep 188 bytes.
    EXPECT_EQ(p[1], cat({{0x47, 0x4F, 0xFF, 0x12, 0x00}, section, fill(188 - 5 - section.size())}));
}

TEST_F(MuxTest, ContinuityCountersRunModulo16PerPid)
{
    open();
    const Bytes au = counting(165 + 184 * 2);  // 3 packets
    // Six pictures of three packets each give 18 video packets, counting 0 to 15 and then 0 and 1.
    for (int i = 0; i < 6; ++i)
        write_video(au, 3003, 0);
    // Seventeen one-packet private PES on PID 0x264: the counter wraps from 15 to 0 at the
    // seventeenth.
    for (int i = 0; i < 17; ++i)
        mpegts_write_private_pes(s, au.data(), 10, 0);
    std::vector<int> video, priv;
    for (const Bytes &p : rec.packets(1)) {
        if (pid_of(p) == 0x100)
            video.push_back(cc_of(p));
        if (pid_of(p) == 0x264)
            priv.push_back(cc_of(p));
    }
    ASSERT_EQ(video.size(), 18u);
    for (size_t i = 0; i < video.size(); ++i)
        EXPECT_EQ(video[i], int(i % 16));
    ASSERT_EQ(priv.size(), 17u);
    EXPECT_EQ(priv[15], 15);
    EXPECT_EQ(priv[16], 0);
    EXPECT_EQ(extra_pid_table[0].cc, 0);
}

TEST_F(MuxTest, PesEndingOnABlockBoundaryIsFollowedByNullDatagram)
{
    open();
    // 165 + 4 × 184 bytes is five full packets, which with the two table packets fills the
    // datagram exactly.
    write_video(counting(165 + 4 * 184), 3003, 0);  // the tables and 5 packets: exactly 7
    ASSERT_EQ(rec.calls.size(), 3u);
    auto p = rec.packets(1);
    EXPECT_EQ(p[0], FIRST_PES_PAT);
    EXPECT_EQ(p[1], FIRST_PES_PMT);
    for (int i = 2; i < 7; ++i)
        EXPECT_EQ(pid_of(p[i]), 0x100);
    // Counter 4 with payload only, since the last packet is full.
    EXPECT_EQ(slice(p[6], 0, 4), Bytes({0x47, 0x01, 0x00, 0x14}));  // no stuffing
    // Ending the PES still flushes, and with nothing buffered that gives a whole datagram of
    // nulls.
    EXPECT_EQ(rec.calls[2].bytes, cat({null_packet(), null_packet(), null_packet(), null_packet(), null_packet(),
                                       null_packet(), null_packet()}));
}

TEST_F(MuxTest, EveryPesEndsItsOwnDatagram)
{
    open();
    write_video(counting(10), 3003, 0);
    mpegts_write_private_pes(s, counting(10).data(), 10, 3003);
    mpegts_write_audio_pes(s, 0, counting(10).data(), 10, 90000);
    ASSERT_EQ(rec.calls.size(), 4u);
    // The video PES behind the tables that the first one carries.
    EXPECT_EQ(slice(rec.calls[1].bytes, 0, 2 * 188), cat({FIRST_PES_PAT, FIRST_PES_PMT}));
    EXPECT_EQ(pid_of(slice(rec.calls[1].bytes, 2 * 188, 188)), 0x100);
    EXPECT_EQ(pid_of(slice(rec.calls[2].bytes, 0, 188)), 0x264);
    EXPECT_EQ(pid_of(slice(rec.calls[3].bytes, 0, 188)), 0x200);
    for (size_t c = 1; c < 4; ++c)
        for (size_t i = c == 1 ? 3 * 188 : 188; i < 1316; i += 188)
            EXPECT_EQ(slice(rec.calls[c].bytes, i, 188), null_packet());
}

TEST_F(MuxTest, TrailerFlushesAndFreesTheService)
{
    open();
    // Writing the trailer flushes the buffer and frees the service, which zeroes the count and
    // nulls the array.
    EXPECT_EQ(mpegts_write_trailer(s), 0);
    ASSERT_EQ(rec.calls.size(), 2u);
    EXPECT_EQ(rec.packets(1), std::vector<Bytes>(7, null_packet()));
    EXPECT_EQ(ts()->nb_services, 0);
    EXPECT_EQ(ts()->services, nullptr);
}

TEST_F(MuxTest, HeaderWithoutMemoryForItsServiceFailsAndWritesNothing)
{
    s = av_alloc_format_context();
    s->oformat = &mpegts_muxer;
    add_stream(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264);
    init_put_byte(&s->pb, block, BLOCK, 1, &rec, nullptr, Recorder::write, nullptr);
    AVFormatParameters ap{};
    ASSERT_EQ(av_set_parameters(s, &ap), 0);
    // Every allocation of the service's size or more now fails, so the header fails at the
    // service.
    av_max_alloc(sizeof(MpegTSService) - 1);
    int ret = av_write_header(s);
    // Restored before the checks, so later allocations, those of TearDown included, are not
    // capped.
    av_max_alloc(INT_MAX);
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(ts()->nb_services, 0);
    // A failed header leaves the stream's private data unset.
    EXPECT_EQ(s->streams[0]->priv_data, nullptr);
    put_flush_packet(&s->pb);
    // Only the flush writes, and it gives a datagram of nulls, with no table in it.
    EXPECT_EQ(rec.packets(), std::vector<Bytes>(7, null_packet()));  // no table was written
}

TEST_F(MuxTest, FormatRecord)
{
    EXPECT_STREQ(mpegts_muxer.name, "mpegts");
    EXPECT_STREQ(mpegts_muxer.long_name, "MPEG2 transport stream format");
    EXPECT_STREQ(mpegts_muxer.mime_type, "video/x-mpegts");
    EXPECT_STREQ(mpegts_muxer.extensions, "ts");
    // The framework allocates priv_data with this size, and ts() casts it back to MpegTSWrite.
    EXPECT_EQ(mpegts_muxer.priv_data_size, int(sizeof(MpegTSWrite)));
    EXPECT_EQ(mpegts_muxer.audio_codec, CODEC_ID_MP2);
    EXPECT_EQ(mpegts_muxer.video_codec, CODEC_ID_MPEG2VIDEO);
    EXPECT_EQ(mpegts_muxer.flags, 0);
}

}  // namespace
