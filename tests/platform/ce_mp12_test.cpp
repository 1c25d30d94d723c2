// "mp12_enc" through the audio encoder class: one valid Layer II frame per
// 1152 sample frames, its header and length, and the CRC over the header and
// the bit allocation that crcFlag asks for.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/ce/memory.h"
#include "platform/ce/mp12enc.h"
#include "tests/platform/ce_test_util.h"

namespace {

// Builds a creation record for a 48 kHz stereo, 16-bit little-endian, interleaved,
// constant-bit-rate encoder. The memset zeroes every field the initializer leaves out, and crc
// goes into the flag that turns the frame CRC on. The leading 64 is the record size that create
// checks, as the refusal test shows by changing it.
mp12_enc_params params(int bitRate, int crc)
{
    mp12_enc_params p;
    std::memset(&p, 0, sizeof p);
    p.audencParams = {64, 48000, bitRate, IAUDIO_2_0, XDM_LE_16, IAUDIO_CBR, IAUDIO_INTERLEAVED, 16, 192000, 0, crc, 0, 0};
    p.extension[0] = 2;
    return p;
}

// Reads bits most significant first from data_, starting pos_ bits in; read(n) returns the next n
// bits as an unsigned value and advances pos_ by n. It is given no length, so callers keep their
// reads inside the frame.
class BitReader {
public:
    BitReader(const uint8_t *data, int bitOffset) : data_(data), pos_(bitOffset) {}
    unsigned read(int bits)
    {
        unsigned v = 0;
        for (int i = 0; i < bits; ++i, ++pos_)
            v = v << 1 | ((data_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
        return v;
    }

private:
    const uint8_t *data_;
    int pos_;
};

// CRC-16 of Layer II protection: polynomial 0x8005, initial value 0xffff.
void crc_bits(uint16_t *crc, unsigned value, int bits)
{
    // Feeds the low bits of value in, most significant first: each step shifts the register left
    // and applies the polynomial when the bit shifted out differs from the input bit.
    for (int i = bits - 1; i >= 0; --i) {
        bool top = (*crc >> 15) & 1;
        *crc = static_cast<uint16_t>(*crc << 1);
        if (top != static_cast<bool>((value >> i) & 1))
            *crc ^= 0x8005;
    }
}

// The CRC of a stereo Layer II frame at 48 kHz: header bits 16-31, then the
// bit allocation and the scale-factor selection information.
uint16_t layer2_crc(const uint8_t *frame, int kbitPerChannel)
{
    // Allocation table: ISO/IEC 11172-3 table B.2a (27 subbands) at 56 kbit/s
    // per channel and up, B.2c (8 subbands) below.
    std::vector<int> nbal;
    // The table depends on the per-channel rate, which the caller passes as bitRate / 2000 for
    // stereo. 192 kbit/s gives 96 and the 27-entry table (11 fours, 12 threes, 4 twos); 64 kbit/s
    // gives 32 and the 8-entry table.
    if (kbitPerChannel >= 56) {
        nbal.assign(11, 4);
        nbal.insert(nbal.end(), 12, 3);
        nbal.insert(nbal.end(), 4, 2);
    } else {
        nbal = {4, 4, 3, 3, 3, 3, 3, 3};
    }
    uint16_t crc = 0xffff;
    // Only the last two header bytes enter the CRC; the sync word and the first header byte are
    // left out.
    crc_bits(&crc, frame[2], 8);
    crc_bits(&crc, frame[3], 8);
    // Bit 48 lies past the 32-bit header and the 16-bit CRC field, where the bit allocation
    // begins.
    BitReader bits(frame, 48);
    std::vector<unsigned> alloc;
    // Allocations alternate channels within each subband, and each one takes that subband's width
    // in bits.
    for (int bitsPerSb : nbal)
        for (int ch = 0; ch < 2; ++ch) {
            unsigned a = bits.read(bitsPerSb);
            crc_bits(&crc, a, bitsPerSb);
            alloc.push_back(a);
        }
    // Only nonzero allocations carry a 2-bit scale-factor selection, read in the same
    // subband-then-channel order.
    for (unsigned a : alloc)
        if (a != 0)
            crc_bits(&crc, bits.read(2), 2);
    return crc;
}

// Each test opens the engine, gets two contiguous buffers sized for one frame in and one frame
// out, and releases all of them in TearDown; enc_ is set by create.
class Mp12Encoder : public ::testing::Test {
protected:
    void SetUp() override
    {
        av_log_set_level(AV_LOG_ERROR);
        CERuntime_init();
        engine_ = Engine_open("encode1080p", nullptr, nullptr);
        ASSERT_NE(engine_, nullptr);
        // Must come after Engine_open, which attaches the DSP and so installs the link layer's
        // signal handlers that this resets.
        keep_faults_visible();
        // kInBytes is 1152 stereo sample frames of 2 bytes per sample, 1152 × 2 × 2 = 4608;
        // kOutBytes holds the largest frame tested, 576 bytes.
        in_ = static_cast<int16_t *>(Memory_contigAlloc(kInBytes, -1));
        out_ = static_cast<uint8_t *>(Memory_contigAlloc(kOutBytes, -1));
        ASSERT_NE(in_, nullptr);
        ASSERT_NE(out_, nullptr);
    }
    void TearDown() override
    {
        // Tests that delete enc_ themselves reset it to nullptr, so it is not deleted twice here.
        AUDENC1_delete(enc_);
        Memory_contigFree(in_, kInBytes);
        Memory_contigFree(out_, kOutBytes);
        Engine_close(engine_);
    }

    // Creates enc_ and asks it for its buffer needs. It uses EXPECT rather than ASSERT because it
    // returns a value, so callers check enc_ themselves. Both records carry their exact size,
    // which control checks.
    XDM_AlgBufInfo create(int bitRate, int crc)
    {
        mp12_enc_params p = params(bitRate, crc);
        enc_ = AUDENC1_create(engine_, "mp12_enc", &p.audencParams);
        EXPECT_NE(enc_, nullptr);
        AUDENC1_DynamicParams dyn;
        std::memset(&dyn, 0, sizeof dyn);
        dyn.size = sizeof dyn;
        AUDENC1_Status status;
        std::memset(&status, 0, sizeof status);
        status.size = sizeof status;
        EXPECT_EQ(AUDENC1_control(enc_, XDM_GETBUFINFO, &dyn, &status), AUDENC1_EOK);
        return status.bufInfo;
    }

    // A 1 kHz tone on the left, 440 Hz on the right, continuing from `frame`.
    void tone(int frame)
    {
        for (int i = 0; i < 1152; ++i) {
            // Time counts from the start of frame 0, so consecutive frames continue the waves
            // without a phase jump.
            double t = (frame * 1152 + i) / 48000.0;
            // Samples are interleaved left then right; an amplitude of 8000 stays well inside the
            // 16-bit range.
            in_[2 * i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000 * t));
            in_[2 * i + 1] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * t));
        }
    }

    // Runs one process call on in_ and out_; inBytes lets a test declare a smaller input buffer
    // than in_ really is. The byte count is copied out even when the call fails.
    XDAS_Int32 encode(int samples, int *bytes, int inBytes = kInBytes)
    {
        XDM1_BufDesc in, out;
        std::memset(&in, 0, sizeof in);
        std::memset(&out, 0, sizeof out);
        in.numBufs = 1;
        in.descs[0].buf = in_;
        in.descs[0].bufSize = inBytes;
        out.numBufs = 1;
        out.descs[0].buf = out_;
        out.descs[0].bufSize = kOutBytes;
        AUDENC1_InArgs inArgs;
        std::memset(&inArgs, 0, sizeof inArgs);
        inArgs.size = sizeof inArgs;
        inArgs.numInSamples = samples;
        AUDENC1_OutArgs outArgs;
        std::memset(&outArgs, 0, sizeof outArgs);
        outArgs.size = sizeof outArgs;
        XDAS_Int32 ret = AUDENC1_process(enc_, &in, &out, &inArgs, &outArgs);
        *bytes = outArgs.bytesGenerated;
        return ret;
    }

    static constexpr unsigned kInBytes = 4608;
    static constexpr unsigned kOutBytes = 4096;
    Engine_Handle engine_ = nullptr;
    AUDENC1_Handle enc_ = nullptr;
    int16_t *in_ = nullptr;
    uint8_t *out_ = nullptr;
};

// The frame length follows from 1152 samples at 48 kHz, 144 × bitRate / 48000 bytes: 192000 gives
// 576 and 64000 gives 192.
TEST_F(Mp12Encoder, EachFrameInGivesOneLayerIIFrameWithItsCrc)
{
    struct Case {
        const char *rule;
        int bitRate;
        int crc;
        int frameBytes;
        std::vector<uint8_t> header;
    } cases[] = {
        {"192 kbit/s with CRC", 192000, 1, 576, {0xff, 0xfc, 0xa4, 0x00}},
        {"64 kbit/s with CRC", 64000, 1, 192, {0xff, 0xfc, 0x44, 0x00}},
        {"192 kbit/s without CRC", 192000, 0, 576, {0xff, 0xfd, 0xa4, 0x00}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        XDM_AlgBufInfo info = create(c.bitRate, c.crc);
        ASSERT_NE(enc_, nullptr);
        // 4608 is 1152 × 2 channels × 2 bytes.
        EXPECT_EQ(info.minInBufSize[0], 4608) << "1152 stereo 16-bit sample frames";
        EXPECT_GE(info.minOutBufSize[0], c.frameBytes);

        AVCodecContext *dec = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_MP2));
        ASSERT_EQ(avcodec_open2(dec, dec->codec, nullptr), 0);
        AVPacket *pkt = av_packet_alloc();
        AVFrame *decoded = av_frame_alloc();
        // Eight frames in a row, each decoded by libavcodec's MP2 decoder, which must accept it
        // and yield 1152 stereo samples at 48 kHz.
        for (int n = 0; n < 8; ++n) {
            tone(n);
            int bytes = 0;
            ASSERT_EQ(encode(1152, &bytes), AUDENC1_EOK);
            ASSERT_EQ(bytes, c.frameBytes) << "frame " << n;
            EXPECT_EQ(std::vector<uint8_t>(out_, out_ + 4), c.header) << "frame " << n;
            if (c.crc) {
                // The CRC word follows the 4-byte header, high byte first.
                uint16_t crc = static_cast<uint16_t>(out_[4] << 8 | out_[5]);
                EXPECT_EQ(crc, layer2_crc(out_, c.bitRate / 2000)) << "frame " << n;
            }
            // The packet holds exactly one encoded frame, so one send must yield one decoded
            // frame.
            av_new_packet(pkt, bytes);
            std::memcpy(pkt->data, out_, static_cast<size_t>(bytes));
            ASSERT_EQ(avcodec_send_packet(dec, pkt), 0);
            av_packet_unref(pkt);
            ASSERT_EQ(avcodec_receive_frame(dec, decoded), 0) << "frame " << n;
            EXPECT_EQ(decoded->nb_samples, 1152);
            EXPECT_EQ(decoded->sample_rate, 48000);
            EXPECT_EQ(decoded->ch_layout.nb_channels, 2);
        }
        av_frame_free(&decoded);
        av_packet_free(&pkt);
        avcodec_free_context(&dec);
        // Deleted here, with enc_ reset, so the next case's create and TearDown start clean.
        AUDENC1_delete(enc_);
        enc_ = nullptr;
    }
}

TEST_F(Mp12Encoder, ShortInputIsCompletedWithSilenceAndEmptyInputGivesNothing)
{
    create(192000, 1);
    ASSERT_NE(enc_, nullptr);
    tone(0);
    int bytes = -1;
    // 1151 samples in 4604 bytes (1151 × 4) still give a whole 576-byte frame.
    EXPECT_EQ(encode(1151, &bytes, 4604), AUDENC1_EOK);
    EXPECT_EQ(bytes, 576);
    EXPECT_EQ(encode(0, &bytes), AUDENC1_EOK);
    EXPECT_EQ(bytes, 0);
    // 1153 is more than one frame; 4000 bytes cannot hold 1152 × 4 = 4608.
    EXPECT_EQ(encode(1153, &bytes), AUDENC1_EFAIL) << "more than one frame";
    EXPECT_EQ(encode(1152, &bytes, 4000), AUDENC1_EFAIL) << "input buffer smaller than its samples";
}

TEST_F(Mp12Encoder, RecordsOfWrongSizeAndUnsupportedSettingsAreRefused)
{
    struct Case {
        const char *rule;
        void (*change)(mp12_enc_params &);
    } cases[] = {
        {"create record of 60 bytes", [](mp12_enc_params &p) { p.audencParams.size = 60; }},
        {"create record of 48 bytes", [](mp12_enc_params &p) { p.audencParams.size = 48; }},
        {"24-bit samples", [](mp12_enc_params &p) { p.audencParams.inputBitsPerSample = 24; }},
        {"big-endian samples", [](mp12_enc_params &p) { p.audencParams.dataEndianness = XDM_BYTE; }},
        {"variable bit rate", [](mp12_enc_params &p) { p.audencParams.encMode = IAUDIO_VBR; }},
        {"bit rate not of Layer II", [](mp12_enc_params &p) { p.audencParams.bitRate = 100000; }},
        {"sample rate not of MPEG-1", [](mp12_enc_params &p) { p.audencParams.sampleRate = 8000; }},
    };
    // Each case changes one field of an otherwise valid record; create must return null and the
    // engine must record a codec creation error.
    for (const Case &c : cases) {
        mp12_enc_params p = params(192000, 1);
        c.change(p);
        EXPECT_EQ(AUDENC1_create(engine_, "mp12_enc", &p.audencParams), nullptr) << c.rule;
        EXPECT_EQ(Engine_getLastError(engine_), Engine_ECODECCREATE) << c.rule;
    }
    mp12_enc_params p = params(192000, 1);
    EXPECT_EQ(AUDENC1_create(engine_, "aacheenc", &p.audencParams), nullptr) << "listed, not in the server image";
    EXPECT_EQ(Engine_getLastError(engine_), Engine_ECODECCREATE);

    create(192000, 1);
    ASSERT_NE(enc_, nullptr);
    struct SizeCase {
        const char *rule;
        int dynSize, statusSize;
    } sizes[] = {{"dynamic record of 24 bytes", 24, 180}, {"status record of 156 bytes", 28, 156}};
    for (const SizeCase &c : sizes) {
        AUDENC1_DynamicParams dyn;
        std::memset(&dyn, 0, sizeof dyn);
        dyn.size = c.dynSize;
        AUDENC1_Status status;
        std::memset(&status, 0, sizeof status);
        status.size = c.statusSize;
        // Both size pairs must be refused with AUDENC1_EFAIL.
        EXPECT_EQ(AUDENC1_control(enc_, XDM_GETBUFINFO, &dyn, &status), AUDENC1_EFAIL) << c.rule;
    }
    XDM1_BufDesc in, out;
    std::memset(&in, 0, sizeof in);
    std::memset(&out, 0, sizeof out);
    in.numBufs = out.numBufs = 1;
    in.descs[0] = {in_, 4608, 0};
    out.descs[0] = {out_, 4096, 0};
    // The buffers are valid and the sample count is one frame, so only the argument record sizes
    // can make these calls fail.
    for (auto [inSize, outSize] : {std::pair{16, 28}, std::pair{20, 24}}) {
        AUDENC1_InArgs inArgs;
        std::memset(&inArgs, 0, sizeof inArgs);
        inArgs.size = inSize;
        inArgs.numInSamples = 1152;
        AUDENC1_OutArgs outArgs;
        std::memset(&outArgs, 0, sizeof outArgs);
        outArgs.size = outSize;
        EXPECT_EQ(AUDENC1_process(enc_, &in, &out, &inArgs, &outArgs), AUDENC1_EFAIL)
            << "argument records of " << inSize << " and " << outSize << " bytes";
    }
}

}  // namespace
