// "mp12_enc": MPEG-1 Layer II encoder (libtwolame through libavcodec).
//
// One frame of 1152 sample frames in (16-bit little-endian, channels
// interleaved), one Layer II frame out, with the CRC when crcFlag asks for it.
// A shorter input is completed with silence. Everything a frame needs is
// allocated at creation.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <cstring>

#include "platform/ce/mp12enc.h"
#include "platform/dsp/server.h"

namespace simdsp {

namespace {

// Each call to process() feeds the encoder exactly this many sample frames per channel. open()
// refuses a codec whose frame_size differs, so one input frame always yields at most one Layer II
// frame.
constexpr int kFrameSamples = 1152;

// The values the encoder is opened with. Only bitRate can change after creation. maxBitRate serves
// only to size the output buffer.
struct Settings {
    int sampleRate = 48000;
    int bitRate = 0;
    int maxBitRate = 0;
    int channels = 2;
    bool crc = false;
};

class Mp12Encoder final : public AudioEncoder {
public:
    ~Mp12Encoder() override { close(); }

    bool open(const Settings &s);
    XDAS_Int32 control(XDAS_Int32 id, const AUDENC1_DynamicParams *dyn, AUDENC1_Status *status) override;
    XDAS_Int32 process(const XDM1_BufDesc *inBufs, XDM1_BufDesc *outBufs, const AUDENC1_InArgs *inArgs,
                       AUDENC1_OutArgs *outArgs) override;

private:
    void close();
    // A Layer II frame carries 1152 / 8 = 144 bytes per bit/s per Hz, plus one possible padding
    // byte. For example, 256000 bit/s at 48000 Hz gives 144 * 256000 / 48000 = 768, so 769 bytes;
    // 192000 at 44100 gives 626 (truncated), so 627.
    int max_frame_bytes() const
    {
        int rate = settings_.maxBitRate > settings_.bitRate ? settings_.maxBitRate : settings_.bitRate;
        return 144 * rate / settings_.sampleRate + 1;  // + the padding slot
    }
    XDAS_Int32 fail(AUDENC1_OutArgs *outArgs, XDAS_UInt32 err)
    {
        outArgs->extendedError = static_cast<XDAS_Int32>(err);
        return AUDENC1_EFAIL;
    }

    Settings settings_;
    AVCodecContext *ctx_ = nullptr;
    AVFrame *frame_ = nullptr;
    AVPacket *packet_ = nullptr;
    int64_t pts_ = 0;
};

// Closes any encoder it holds first, so a failed open leaves ctx_ null; process() then fails with
// XDM_FATALERROR until an open succeeds. settings_ is updated only on success. pts_ is not reset,
// so timestamps continue across a reopen.
bool Mp12Encoder::open(const Settings &s)
{
    close();
    const AVCodec *codec = avcodec_find_encoder_by_name("libtwolame");
    if (codec == nullptr) {
        server_trace("mp12_enc: libtwolame is not available");
        return false;
    }
    ctx_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (ctx_ == nullptr || frame_ == nullptr || packet_ == nullptr) {
        close();
        return false;
    }
    ctx_->sample_rate = s.sampleRate;
    ctx_->bit_rate = s.bitRate;
    ctx_->sample_fmt = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&ctx_->ch_layout, s.channels);
    ctx_->time_base = AVRational{1, s.sampleRate};
    av_opt_set_int(ctx_->priv_data, "error_protection", s.crc ? 1 : 0, 0);
    av_opt_set_int(ctx_->priv_data, "mode", s.channels == 1 ? 3 : 0, 0);  // mono or plain stereo
    int ret = avcodec_open2(ctx_, codec, nullptr);
    // A frame size other than 1152 would break the one-frame-in, one-frame-out contract that
    // process() relies on.
    if (ret < 0 || ctx_->frame_size != kFrameSamples) {
        server_trace("mp12_enc: the encoder did not open for %d Hz %d bit/s %d channels (%d)", s.sampleRate, s.bitRate,
                     s.channels, ret);
        close();
        return false;
    }
    frame_->format = AV_SAMPLE_FMT_S16;
    frame_->nb_samples = kFrameSamples;
    frame_->sample_rate = s.sampleRate;
    // The frame's sample buffer (1152 * channels * 2 bytes) is allocated here once and reused by
    // every process() call.
    if (av_channel_layout_copy(&frame_->ch_layout, &ctx_->ch_layout) < 0 || av_frame_get_buffer(frame_, 0) < 0) {
        close();
        return false;
    }
    settings_ = s;
    server_trace("mp12_enc: %d Hz, %d bit/s, %d channels, CRC %s", s.sampleRate, s.bitRate, s.channels,
                 s.crc ? "on" : "off");
    return true;
}

// Each libavcodec free function takes a pointer to the pointer and nulls it. Repeated calls, and
// the destructor after a failed open, therefore find null pointers.
void Mp12Encoder::close()
{
    avcodec_free_context(&ctx_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
}

// GETBUFINFO reports from settings_. For stereo the input minimum is 1152 * 2 * 2 = 4608 bytes.
XDAS_Int32 Mp12Encoder::control(XDAS_Int32 id, const AUDENC1_DynamicParams *dyn, AUDENC1_Status *status)
{
    status->extendedError = 0;
    if (id == XDM_GETBUFINFO) {
        std::memset(&status->bufInfo, 0, sizeof status->bufInfo);
        status->bufInfo.minNumInBufs = 1;
        status->bufInfo.minNumOutBufs = 1;
        status->bufInfo.minInBufSize[0] = kFrameSamples * settings_.channels * 2;
        status->bufInfo.minOutBufSize[0] = max_frame_bytes();
        status->validFlag = 1;
        status->lfeFlag = 0;
        status->bitRate = settings_.bitRate;
        status->sampleRate = settings_.sampleRate;
        status->channelMode = settings_.channels == 1 ? IAUDIO_1_0 : IAUDIO_2_0;
        status->encMode = IAUDIO_CBR;
        return AUDENC1_EOK;
    }
    // Only SETPARAMS with the base dynamic record is accepted; an extended record is refused.
    if (id != XDM_SETPARAMS || dyn->size != sizeof(AUDENC1_DynamicParams)) {
        status->extendedError = static_cast<XDAS_Int32>(XDM_UNSUPPORTEDPARAM);
        return AUDENC1_EFAIL;
    }
    // Only the bit rate can change; zero fields keep their value.
    bool sameRest = (dyn->sampleRate == 0 || dyn->sampleRate == settings_.sampleRate) &&
                    (dyn->inputBitsPerSample == 0 || dyn->inputBitsPerSample == 16) && dyn->lfeFlag == 0;
    if (!sameRest) {
        status->extendedError = static_cast<XDAS_Int32>(XDM_UNSUPPORTEDPARAM);
        return AUDENC1_EFAIL;
    }
    // No reopen is needed when the rate is zero or unchanged, so the running encoder keeps its
    // state.
    if (dyn->bitRate == 0 || dyn->bitRate == settings_.bitRate)
        return AUDENC1_EOK;
    // A new bit rate needs a new encoder. If libtwolame refuses the rate, the previous settings
    // are reopened. If that reopen also fails, ctx_ stays null and later process() calls fail
    // fatally.
    Settings next = settings_;
    next.bitRate = dyn->bitRate;
    Settings before = settings_;
    if (open(next))
        return AUDENC1_EOK;
    open(before);
    status->extendedError = static_cast<XDAS_Int32>(XDM_UNSUPPORTEDPARAM);
    return AUDENC1_EFAIL;
}

XDAS_Int32 Mp12Encoder::process(const XDM1_BufDesc *inBufs, XDM1_BufDesc *outBufs, const AUDENC1_InArgs *inArgs,
                                AUDENC1_OutArgs *outArgs)
{
    outArgs->extendedError = 0;
    outArgs->bytesGenerated = 0;
    outArgs->numZeroesPadded = 0;
    outArgs->numInSamples = 0;
    outArgs->numOutFrames = 0;
    if (inArgs->size != sizeof(AUDENC1_InArgs) || outArgs->size != sizeof(AUDENC1_OutArgs))
        return fail(outArgs, XDM_UNSUPPORTEDPARAM);
    if (ctx_ == nullptr)
        return fail(outArgs, XDM_FATALERROR);
    // n counts sample frames (one sample per channel), not bytes. At most 1152 are accepted.
    const int n = inArgs->numInSamples;
    const int bytesPerFrame = settings_.channels * 2;
    if (n < 0 || n > kFrameSamples || inBufs->numBufs < 1 || outBufs->numBufs < 1)
        return fail(outArgs, XDM_UNSUPPORTEDINPUT);
    // An empty call produces nothing and leaves pts_ unchanged.
    if (n == 0)
        return AUDENC1_EOK;
    const auto *pcm = static_cast<const XDAS_Int8 *>(inBufs->descs[0].buf);
    if (pcm == nullptr || inBufs->descs[0].bufSize < n * bytesPerFrame)
        return fail(outArgs, XDM_UNSUPPORTEDINPUT | XDM_INSUFFICIENTDATA);
    if (static_cast<XDAS_Int8 *>(outBufs->descs[0].buf) == nullptr)
        return fail(outArgs, XDM_UNSUPPORTEDINPUT);

    // The encoder may still hold a reference to the frame's buffer from the previous call. Writing
    // over shared data would corrupt it, so the frame is made writable first.
    if (!av_frame_is_writable(frame_) && av_frame_make_writable(frame_) < 0)
        return fail(outArgs, XDM_FATALERROR);
    // The frame is always encoded full. For example, n = 1000 in stereo copies 4000 bytes and
    // zeroes the remaining 152 * 4 = 608.
    std::memcpy(frame_->data[0], pcm, static_cast<size_t>(n) * bytesPerFrame);
    std::memset(frame_->data[0] + static_cast<size_t>(n) * bytesPerFrame, 0,
                static_cast<size_t>(kFrameSamples - n) * bytesPerFrame);
    // The time base is 1/sampleRate, so pts_ advances a whole frame even when the input was
    // padded.
    frame_->pts = pts_;
    pts_ += kFrameSamples;
    outArgs->numInSamples = n;
    outArgs->numZeroesPadded = kFrameSamples - n;

    int ret = avcodec_send_frame(ctx_, frame_);
    if (ret < 0) {
        server_trace("mp12_enc: encoding failed (%d)", ret);
        return fail(outArgs, XDM_CORRUPTEDDATA | XDM_FATALERROR);
    }
    ret = avcodec_receive_packet(ctx_, packet_);
    // No packet is ready yet. The call still succeeds and reports the samples it took, but with no
    // bytes generated.
    if (ret == AVERROR(EAGAIN))
        return AUDENC1_EOK;
    if (ret < 0) {
        server_trace("mp12_enc: encoding failed (%d)", ret);
        return fail(outArgs, XDM_CORRUPTEDDATA | XDM_FATALERROR);
    }
    XDAS_Int32 result = AUDENC1_EOK;
    // The packet is dropped when it does not fit, but numInSamples stays set, because the input
    // was consumed.
    if (packet_->size > outBufs->descs[0].bufSize) {
        result = fail(outArgs, XDM_INSUFFICIENTDATA);
    } else {
        std::memcpy(outBufs->descs[0].buf, packet_->data, static_cast<size_t>(packet_->size));
        outArgs->bytesGenerated = packet_->size;
        outArgs->numOutFrames = 1;
    }
    av_packet_unref(packet_);
    return result;
}

}  // namespace

// Either record size is accepted, but only the base fields are read.
std::unique_ptr<AudioEncoder> mp12enc_create(const AUDENC1_Params *params)
{
    if (params->size != sizeof(AUDENC1_Params) && params->size != sizeof(mp12_enc_params)) {
        server_trace("mp12_enc: create parameters of size %d refused", params->size);
        return nullptr;
    }
    Settings s;
    s.sampleRate = params->sampleRate;
    s.bitRate = params->bitRate;
    s.maxBitRate = params->maxBitRate;
    // Any mode other than mono maps to two channels here. The check below then refuses modes other
    // than IAUDIO_1_0 and IAUDIO_2_0.
    s.channels = params->channelMode == IAUDIO_1_0 ? 1 : 2;
    s.crc = params->crcFlag != 0;
    const char *why = nullptr;
    if (params->channelMode != IAUDIO_1_0 && params->channelMode != IAUDIO_2_0)
        why = "channel mode";
    else if (params->dataEndianness != XDM_LE_16 || params->inputBitsPerSample != 16)
        why = "sample format";
    else if (s.channels == 2 && params->inputFormat != IAUDIO_INTERLEAVED)
        why = "input format";
    else if (params->encMode != IAUDIO_CBR)
        why = "encoding mode";
    else if (params->ancFlag != 0 || params->lfeFlag != 0)
        why = "ancillary data or LFE";
    if (why != nullptr) {
        server_trace("mp12_enc: create parameters refused: %s", why);
        return nullptr;
    }
    // The encoder is opened at creation so that control() and process() have one to use. If
    // libtwolame rejects the rate or sample rate, creation fails and returns null.
    auto encoder = std::make_unique<Mp12Encoder>();
    if (!encoder->open(s))
        return nullptr;
    return encoder;
}

}  // namespace simdsp
