// "h264enc_1080p": H.264 encoder (libx264 through libavcodec).
//
// Low latency: one Annex B access unit (with an access unit delimiter, and
// SPS/PPS in front of every IDR) per picture in, unless B pictures are asked
// for, which delay the output by their count. The picture is read from a
// semi-planar buffer pair (luma, interleaved CbCr) at the descriptor's pitch:
// inputWidth x inputHeight from its top-left corner; 4:2:2 chroma is reduced
// to 4:2:0 (field by field for interlaced content). Everything a picture needs
// is allocated when the parameters are applied, not per picture; x264's own
// picture stores, which it allocates as the first pictures need them, are
// laid out in memory that is present by then (see H264Encoder::warm_up()).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/ce/h264enc.h"
#include "platform/dsp/server.h"

namespace simdsp {

namespace {

constexpr int kMaxWidth = 1920;
constexpr int kMaxHeight = 1088;
// Grey pictures that the throw-away encoder of H264Encoder::warm_up() encodes:
// x264 allocates each of its picture stores as a picture first needs it, and
// writes some parts of one only when the store first serves in a new role. It
// holds its reference pictures (up to two at the presets used here), one more
// reconstructed and the one in hand; each B picture holds one more picture in,
// and the B pictures that become references (with two B pictures or more) one
// more reconstructed, which the following groups of B pictures first write
// through: with two B pictures the eleventh picture does.
int warm_up_pictures(int bFrames)
{
    return 4 + 4 * bFrames;
}

// The record x264 keeps beside each picture store (16176 bytes at 720x576).
constexpr size_t kPictureRecordBytes = 16 * 1024;

// The heap a warm-up sets aside for a w x h picture, with room to spare: an
// encoder's picture stores (about 4 w x h each picture in, 7 w x h each
// reconstructed one, at the presets used here; B pictures add one of each),
// its bitstream buffers, the slack of each block aligned to a huge page (2 MiB)
// and room above them all for HeapReserve::free_from().
size_t warm_up_bytes(int width, int height, int bFrames)
{
    const size_t picture = static_cast<size_t>(width) * static_cast<size_t>(height);
    const size_t b = static_cast<size_t>(bFrames);
    return (40 + 12 * b) * picture + (7 + b) * (size_t{2} << 20);
}

// Whether applying the parameters warms up x264's picture stores first
// (h264enc_warm_up()).
std::atomic<bool> warmUpOn{true};

// What the encoder is configured with: the create record and the dynamic one.
struct Config {
    // create
    int encodingPreset = 0;
    int rateControlPreset = IVIDEO_STORAGE;
    int maxWidth = 0;
    int maxHeight = 0;
    int maxBitRate = 0;
    int maxInterFrameInterval = 0;
    int chromaFormat = XDM_YUV_422SP;
    bool interlaced = false;
    int profile = H264_PROFILE_HIGH;
    int level = 40;
    bool cabac = true;
    // dynamic
    int width = 0;
    int height = 0;
    int frameRate = 0;  // frames per 1000 s
    int bitRate = 0;
    int gop = 0;
    int bFrames = 0;
    int qpP = 28;
    int qpMax = 51;
    bool intra8x8 = true;
    int picAFF = 0;  // accepted and reported; pictures are coded as frames

    bool same_stream(const Config &o) const
    {
        return width == o.width && height == o.height && frameRate == o.frameRate && bitRate == o.bitRate &&
               gop == o.gop && bFrames == o.bFrames && qpP == o.qpP &&
               qpMax == o.qpMax && intra8x8 == o.intra8x8;
    }
};

// The x264 preset of an encoding preset. The simulated DSP encodes on the
// host's CPU and must keep up with detailed pictures (board.conf pattern =
// detail) in real time and at the tests' raised time scales; by default it
// takes the fastest preset that keeps the deblocking filter and the weighted
// prediction of P pictures, as a broadcast encoder's hardware codes.
const char *x264_preset(int encodingPreset)
{
    switch (encodingPreset) {
    case 1: return "fast";       // high quality
    case 2: return "ultrafast";  // high speed
    default: return "superfast";
    }
}

const char *x264_profile(int profile)
{
    switch (profile) {
    case H264_PROFILE_BASELINE: return "baseline";
    case H264_PROFILE_MAIN: return "main";
    default: return "high";
    }
}

class H264Encoder final : public VideoEncoder {
public:
    explicit H264Encoder(const Config &c) : config_(c) {}
    ~H264Encoder() override { close(); }

    XDAS_Int32 control(XDAS_Int32 id, const VIDENC1_DynamicParams *dyn, VIDENC1_Status *status) override;
    XDAS_Int32 process(const IVIDEO1_BufDescIn *inBufs, XDM_BufDesc *outBufs, const VIDENC1_InArgs *inArgs,
                       VIDENC1_OutArgs *outArgs) override;

private:
    bool read_dynamic(const VIDENC1_DynamicParams *dyn, Config *c, XDAS_Int32 *err) const;
    bool open(const Config &c);
    bool warm_up(const Config &c, size_t *picturesTook);
    // Makes the encoder; `touch`: writes its packet buffer and picture
    // through, so that their pages are present.
    bool make(const Config &c, bool touch = true);
    bool encode_grey(int pictures);
    void close();
    void fill_buf_info(XDM_AlgBufInfo *info) const;
    void count_warm_picture();
    bool load_picture(const IVIDEO1_BufDescIn *in);
    XDAS_Int32 fail(VIDENC1_OutArgs *outArgs, XDAS_UInt32 err)
    {
        outArgs->extendedError = static_cast<XDAS_Int32>(err);
        return VIDENC1_EFAIL;
    }

    Config config_;
    bool configured_ = false;
    bool forceIdr_ = false;
    AVCodecContext *ctx_ = nullptr;
    AVFrame *frame_ = nullptr;
    AVPacket *packet_ = nullptr;
    AVBufferPool *packetPool_ = nullptr;
    size_t packetPoolSize_ = 0;
    int64_t pts_ = 0;
    // The heap set aside by the warm-up, held until the first pictures have
    // taken their picture stores from it.
    HeapReserve reserve_;
    int warmPicturesLeft_ = 0;

    static int get_encode_buffer(AVCodecContext *ctx, AVPacket *pkt, int flags);
};

// Access units go into buffers of a pool made at configuration, so that a
// picture does not allocate its packet's data.
int H264Encoder::get_encode_buffer(AVCodecContext *ctx, AVPacket *pkt, int flags)
{
    auto *self = static_cast<H264Encoder *>(ctx->opaque);
    size_t needed = static_cast<size_t>(pkt->size) + AV_INPUT_BUFFER_PADDING_SIZE;
    if (self == nullptr || self->packetPool_ == nullptr || needed > self->packetPoolSize_)
        return avcodec_default_get_encode_buffer(ctx, pkt, flags);
    pkt->buf = av_buffer_pool_get(self->packetPool_);
    if (pkt->buf == nullptr)
        return AVERROR(ENOMEM);
    pkt->data = pkt->buf->data;
    std::memset(pkt->data + pkt->size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    return 0;
}

bool H264Encoder::read_dynamic(const VIDENC1_DynamicParams *dyn, Config *c, XDAS_Int32 *err) const
{
    *err = static_cast<XDAS_Int32>(XDM_UNSUPPORTEDPARAM);
    if (dyn->size != sizeof(VIDENC1_DynamicParams) && dyn->size != sizeof(h264_ext_dyn_params)) {
        server_trace("h264enc_1080p: dynamic parameters of size %d refused", dyn->size);
        return false;
    }
    *c = config_;
    c->width = dyn->inputWidth;
    c->height = dyn->inputHeight;
    c->frameRate = dyn->targetFrameRate > 0 ? dyn->targetFrameRate : dyn->refFrameRate;
    c->bitRate = dyn->targetBitRate;
    c->gop = dyn->intraFrameInterval;
    c->bFrames = dyn->interFrameInterval;
    if (dyn->size == sizeof(h264_ext_dyn_params)) {
        const auto *ext = reinterpret_cast<const h264_ext_dyn_params *>(dyn);
        c->qpP = std::min<int>(ext->initialQpP, 51);
        c->qpMax = ext->maxQp == 0 ? 51 : std::min<int>(ext->maxQp, 51);
        c->intra8x8 = ext->intra8x8Enable != 0;
        c->picAFF = ext->picAFF;
    }
    int heightStep = c->interlaced ? 4 : 2;
    const char *why = nullptr;
    if (c->width < 16 || c->height < 16 || c->width > kMaxWidth || c->height > kMaxHeight)
        why = "picture size";
    else if (c->width % 2 != 0 || c->height % heightStep != 0)
        why = "odd picture size";
    else if (c->frameRate < 1000 || c->frameRate > 120000)
        why = "frame rate";
    else if (c->bitRate < 0 || (c->bitRate == 0 && c->rateControlPreset != IVIDEO_NONE))
        why = "bit rate";
    else if (c->gop < 0)
        why = "intra frame interval";
    else if (c->bFrames < 0 || c->bFrames > std::max(c->maxInterFrameInterval, 0) ||
             (c->bFrames > 0 && c->profile == H264_PROFILE_BASELINE))
        why = "B pictures";
    else if (dyn->mbDataFlag != 0)
        why = "macroblock data";
    if (why != nullptr) {
        server_trace("h264enc_1080p: dynamic parameters refused: %s (%dx%d, %d fps/1000, %d bit/s, gop %d, B %d)", why,
                     c->width, c->height, c->frameRate, c->bitRate, c->gop, c->bFrames);
        return false;
    }
    *err = 0;
    return true;
}

// Fills a picture grey, through every line of both planes (which also
// faults in its pages).
void fill_grey(AVFrame *frame)
{
    for (int plane = 0; plane < 2; ++plane) {
        const int rows = plane == 0 ? frame->height : frame->height / 2;
        std::memset(frame->data[plane], 0x80, static_cast<size_t>(frame->linesize[plane]) * rows);
    }
}

bool H264Encoder::open(const Config &c)
{
    close();
    size_t picturesTook = 0;
    if (warmUpOn && !warm_up(c, &picturesTook)) {
        server_trace("h264enc_1080p: the encoder failed on its warm-up pictures");
        return false;
    }
    if (!make(c)) {
        reserve_.give_back();
        return false;
    }
    if (reserve_.held()) {
        // The first pictures take their picture stores above the blocks just
        // made, as the throw-away's did above its own. Each store comes with a
        // record (kPictureRecordBytes), which x264 takes from the free blocks
        // below, where the throw-away's may not have lain.
        const uintptr_t from = reserve_.free_from();
        reserve_.make_present(from, from + picturesTook);
        reserve_.make_free_present(from, kPictureRecordBytes);
    }
    warmPicturesLeft_ = warmUpOn ? warm_up_pictures(c.bFrames) : 0;
    server_trace("h264enc_1080p: %dx%d %s level %d %s, %d fps/1000, %d bit/s, gop %d, B %d, picAFF %d", c.width,
                 c.height, x264_profile(c.profile), c.level, c.cabac ? "cabac" : "cavlc", c.frameRate, c.bitRate, c.gop,
                 c.bFrames, c.picAFF);
    return true;
}

// x264 allocates its picture stores as the first pictures need them, and
// writes its first reconstructed picture only then: for a 720x480 picture
// about 850 pages, zeroed on first touch, which made the first two pictures
// take two to three times as long as the rest and, at a faster time scale,
// cost the capture a picture at the start. So before the caller's encoder is
// made, throw-away encoders of the same configuration are made the same way,
// inside a stretch of this thread's heap set aside for them (HeapReserve,
// server.h), whose blocks come from it and go back to it:
// - the first is made (writing none of its buffers) and closed: closing an
//   encoder leaves glibc's caches of small blocks as the next one's close
//   will, so that the encoders after it find the stretch alike and lay their
//   blocks out alike;
// - the second encodes grey pictures, which take its picture stores above its
//   other blocks and write its first reconstructed picture, and is closed.
// The caller's encoder, made next, takes the second one's blocks, whose pages
// its pictures wrote, and the memory that its first pictures will take for
// their picture stores (as much as the throw-away's took, *picturesTook) is
// made present. Its bitstream buffers stay as its own access units write
// them: an access unit larger than any before it faults in the pages it newly
// reaches, at the start as anywhere in a stream. The stretch is given back
// once the caller's encoder has had as many pictures as the throw-away. The
// caller's encoder itself never sees a grey picture: its access units are
// byte for byte those of an encoder without a warm-up. (Encoding the grey
// pictures through it started its rate control with a buffer they had left
// full and size estimates trained on flat pictures: the first IDR came out at
// three times its size.)
bool H264Encoder::warm_up(const Config &c, size_t *picturesTook)
{
    reserve_.reserve(warm_up_bytes(c.width, c.height, c.bFrames));
    {
        H264Encoder first(c);
        if (!first.make(c, false)) {
            reserve_.give_back();
            return false;
        }
    }
    H264Encoder throwAway(c);
    const bool made = throwAway.make(c);
    const uintptr_t from = reserve_.free_from();
    if (!made || !throwAway.encode_grey(warm_up_pictures(c.bFrames))) {
        reserve_.give_back();
        return false;
    }
    const uintptr_t to = reserve_.free_from();
    *picturesTook = from != 0 && to > from ? to - from : 0;
    server_trace("h264enc_1080p: warmed up with %d grey pictures", warm_up_pictures(c.bFrames));
    return true;
}

// Once the caller's encoder has had as many pictures as the throw-away, it
// has taken every block it needs.
void H264Encoder::count_warm_picture()
{
    if (warmPicturesLeft_ > 0 && --warmPicturesLeft_ == 0)
        reserve_.release();
}

bool H264Encoder::make(const Config &c, bool touch)
{
    const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) {
        server_trace("h264enc_1080p: libx264 is not available");
        return false;
    }
    ctx_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (ctx_ == nullptr || frame_ == nullptr || packet_ == nullptr) {
        close();
        return false;
    }
    packetPoolSize_ = static_cast<size_t>(c.width) * static_cast<size_t>(c.height) * 3 / 2 + AV_INPUT_BUFFER_PADDING_SIZE;
    packetPool_ = av_buffer_pool_init(packetPoolSize_, nullptr);
    if (packetPool_ == nullptr) {
        close();
        return false;
    }
    ctx_->opaque = this;
    ctx_->get_encode_buffer = get_encode_buffer;
    ctx_->width = c.width;
    ctx_->height = c.height;
    ctx_->pix_fmt = AV_PIX_FMT_NV12;
    ctx_->time_base = AVRational{1000, c.frameRate};
    ctx_->framerate = AVRational{c.frameRate, 1000};
    ctx_->thread_count = 1;
    ctx_->gop_size = c.gop == 0 ? 0x7fffffff : c.gop;
    ctx_->keyint_min = c.gop == 0 ? 0x7fffffff : c.gop;
    ctx_->max_b_frames = c.bFrames;
    ctx_->level = c.level;
    ctx_->qmax = c.qpMax;
    if (c.interlaced)
        ctx_->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
    if (c.rateControlPreset == IVIDEO_NONE || c.bitRate == 0) {
        av_opt_set_int(ctx_->priv_data, "qp", c.qpP, 0);
    } else {
        int maxRate = std::max(c.bitRate, c.maxBitRate);
        ctx_->bit_rate = c.bitRate;
        ctx_->rc_max_rate = maxRate;
        // A low-delay buffer holds half a second of stream, otherwise one second.
        ctx_->rc_buffer_size = c.rateControlPreset == IVIDEO_LOW_DELAY ? maxRate / 2 : maxRate;
    }
    av_opt_set(ctx_->priv_data, "preset", x264_preset(c.encodingPreset), 0);
    av_opt_set(ctx_->priv_data, "tune", "zerolatency", 0);
    av_opt_set(ctx_->priv_data, "profile", x264_profile(c.profile), 0);
    av_opt_set_int(ctx_->priv_data, "forced-idr", 1, 0);
    av_opt_set_int(ctx_->priv_data, "aud", 1, 0);
    av_opt_set(ctx_->priv_data, "coder", c.cabac && c.profile != H264_PROFILE_BASELINE ? "cabac" : "cavlc", 0);
    char params[160];
    // log=0: only x264's errors reach the log (a DSP prints nothing on the host's stderr).
    std::snprintf(params, sizeof params, "log=0:scenecut=0:rc-lookahead=0:sync-lookahead=0:b-adapt=0:8x8dct=%d",
                  c.intra8x8 && c.profile == H264_PROFILE_HIGH ? 1 : 0);
    av_opt_set(ctx_->priv_data, "x264-params", params, 0);
    if (c.interlaced)
        ctx_->field_order = AV_FIELD_TT;

    int ret = avcodec_open2(ctx_, codec, nullptr);
    if (ret < 0) {
        server_trace("h264enc_1080p: the encoder did not open (%d)", ret);
        close();
        return false;
    }
    frame_->format = AV_PIX_FMT_NV12;
    frame_->width = c.width;
    frame_->height = c.height;
    if (av_frame_get_buffer(frame_, 0) < 0) {
        close();
        return false;
    }
    frame_->interlaced_frame = c.interlaced ? 1 : 0;
    frame_->top_field_first = c.interlaced ? 1 : 0;
    pts_ = 0;
    // The pool's buffer, which the access units go into, is touched through to
    // its end (a large IDR would otherwise fault in its pages), and so is the
    // picture that the caller's pictures are copied into.
    AVBufferRef *packetBuf = av_buffer_pool_get(packetPool_);
    if (packetBuf == nullptr || av_frame_make_writable(frame_) < 0) {
        av_buffer_unref(&packetBuf);
        close();
        return false;
    }
    if (touch)
        std::memset(packetBuf->data, 0, packetPoolSize_);
    av_buffer_unref(&packetBuf);
    if (touch)
        fill_grey(frame_);
    return true;
}

// Encodes `pictures` grey pictures and drains what B pictures held back; the
// access units are dropped.
bool H264Encoder::encode_grey(int pictures)
{
    fill_grey(frame_);
    frame_->pict_type = AV_PICTURE_TYPE_NONE;
    for (int n = 0; n <= pictures; ++n) {
        const bool drain = n == pictures;
        frame_->pts = pts_++;
        if (avcodec_send_frame(ctx_, drain ? nullptr : frame_) < 0)
            return false;
        int ret;
        while ((ret = avcodec_receive_packet(ctx_, packet_)) == 0)
            av_packet_unref(packet_);
        if (ret != (drain ? AVERROR_EOF : AVERROR(EAGAIN)))
            return false;
    }
    return true;
}

void H264Encoder::close()
{
    reserve_.give_back();
    warmPicturesLeft_ = 0;
    avcodec_free_context(&ctx_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    av_buffer_pool_uninit(&packetPool_);  // freed once its last buffer comes back
    configured_ = false;
}

void H264Encoder::fill_buf_info(XDM_AlgBufInfo *info) const
{
    int w = configured_ ? config_.width : config_.maxWidth;
    int h = configured_ ? config_.height : config_.maxHeight;
    // The luma lines may sit at a pitch up to the create width.
    int pitch = std::max(w, config_.maxWidth);
    std::memset(info, 0, sizeof *info);
    info->minNumInBufs = 2;
    info->minNumOutBufs = 1;
    info->minInBufSize[0] = pitch * h;
    info->minInBufSize[1] = config_.chromaFormat == XDM_YUV_420SP ? pitch * h / 2 : pitch * h;
    info->minOutBufSize[0] = w * h * 3 / 2;
}

XDAS_Int32 H264Encoder::control(XDAS_Int32 id, const VIDENC1_DynamicParams *dyn, VIDENC1_Status *status)
{
    status->extendedError = 0;
    if (id == XDM_GETBUFINFO) {
        fill_buf_info(&status->bufInfo);
        return VIDENC1_EOK;
    }
    if (id != XDM_SETPARAMS) {
        status->extendedError = static_cast<XDAS_Int32>(XDM_UNSUPPORTEDPARAM);
        return VIDENC1_EFAIL;
    }
    Config next;
    if (!read_dynamic(dyn, &next, &status->extendedError))
        return VIDENC1_EFAIL;
    forceIdr_ = dyn->forceFrame == IVIDEO_IDR_FRAME || dyn->forceFrame == IVIDEO_I_FRAME;
    if (configured_ && next.same_stream(config_))
        return VIDENC1_EOK;
    if (!open(next)) {
        status->extendedError = static_cast<XDAS_Int32>(XDM_UNSUPPORTEDPARAM | XDM_FATALERROR);
        return VIDENC1_EFAIL;
    }
    config_ = next;
    configured_ = true;
    return VIDENC1_EOK;
}

// Copies the picture into the encoder's NV12 frame.
bool H264Encoder::load_picture(const IVIDEO1_BufDescIn *in)
{
    const int w = config_.width, h = config_.height;
    const bool is420 = config_.chromaFormat == XDM_YUV_420SP;
    const int pitch = in->framePitch > 0 ? in->framePitch : in->frameWidth;
    if (in->numBufs < 2 || pitch < w)
        return false;
    const auto *luma = reinterpret_cast<const uint8_t *>(static_cast<XDAS_Int8 *>(in->bufDesc[0].buf));
    const auto *chroma = reinterpret_cast<const uint8_t *>(static_cast<XDAS_Int8 *>(in->bufDesc[1].buf));
    const int64_t lumaExtent = int64_t{pitch} * (h - 1) + w;
    const int64_t chromaExtent = int64_t{pitch} * ((is420 ? h / 2 : h) - 1) + w;
    if (luma == nullptr || chroma == nullptr || in->bufDesc[0].bufSize < lumaExtent ||
        in->bufDesc[1].bufSize < chromaExtent)
        return false;

    if (!av_frame_is_writable(frame_) && av_frame_make_writable(frame_) < 0)
        return false;
    uint8_t *y = frame_->data[0];
    uint8_t *uv = frame_->data[1];
    const int ys = frame_->linesize[0], uvs = frame_->linesize[1];
    for (int row = 0; row < h; ++row)
        std::memcpy(y + static_cast<ptrdiff_t>(row) * ys, luma + static_cast<ptrdiff_t>(row) * pitch, w);
    for (int row = 0; row < h / 2; ++row) {
        uint8_t *out = uv + static_cast<ptrdiff_t>(row) * uvs;
        if (is420) {
            std::memcpy(out, chroma + static_cast<ptrdiff_t>(row) * pitch, w);
            continue;
        }
        // The two 4:2:2 lines that make one 4:2:0 line: neighbours, or for
        // interlaced content the neighbours within the same field.
        int a, b;
        if (config_.interlaced) {
            int field = row % 2, fieldRow = row / 2;
            a = 4 * fieldRow + field;
            b = a + 2;
        } else {
            a = 2 * row;
            b = a + 1;
        }
        const uint8_t *la = chroma + static_cast<ptrdiff_t>(a) * pitch;
        const uint8_t *lb = chroma + static_cast<ptrdiff_t>(b) * pitch;
        for (int x = 0; x < w; ++x)
            out[x] = static_cast<uint8_t>((la[x] + lb[x] + 1) >> 1);
    }
    return true;
}

XDAS_Int32 H264Encoder::process(const IVIDEO1_BufDescIn *inBufs, XDM_BufDesc *outBufs, const VIDENC1_InArgs *inArgs,
                                VIDENC1_OutArgs *outArgs)
{
    outArgs->extendedError = 0;
    outArgs->bytesGenerated = 0;
    outArgs->encodedFrameType = IVIDEO_NA_FRAME;
    outArgs->inputFrameSkip = 0;
    outArgs->outputID = inArgs->inputID;
    if (inArgs->size != sizeof(VIDENC1_InArgs) || outArgs->size != sizeof(VIDENC1_OutArgs))
        return fail(outArgs, XDM_UNSUPPORTEDPARAM);
    if (!configured_)
        return fail(outArgs, XDM_FATALERROR | XDM_UNSUPPORTEDPARAM);
    if (outBufs->numBufs < 1 || outBufs->bufs == nullptr || outBufs->bufSizes == nullptr ||
        outBufs->bufs[0] == nullptr)
        return fail(outArgs, XDM_UNSUPPORTEDINPUT);
    if (!load_picture(inBufs))
        return fail(outArgs, XDM_UNSUPPORTEDINPUT | XDM_INSUFFICIENTDATA);

    frame_->pts = pts_++;
    frame_->pict_type = forceIdr_ ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    forceIdr_ = false;
    int ret = avcodec_send_frame(ctx_, frame_);
    count_warm_picture();
    if (ret < 0) {
        server_trace("h264enc_1080p: encoding failed (%d)", ret);
        return fail(outArgs, XDM_CORRUPTEDDATA | XDM_FATALERROR);
    }
    ret = avcodec_receive_packet(ctx_, packet_);
    if (ret == AVERROR(EAGAIN))
        return VIDENC1_EOK;  // held back behind B pictures
    if (ret < 0) {
        server_trace("h264enc_1080p: encoding failed (%d)", ret);
        return fail(outArgs, XDM_CORRUPTEDDATA | XDM_FATALERROR);
    }
    XDAS_Int32 result = VIDENC1_EOK;
    if (packet_->size > outBufs->bufSizes[0]) {
        server_trace("h264enc_1080p: access unit of %d bytes does not fit the %d-byte output buffer", packet_->size,
                     outBufs->bufSizes[0]);
        result = fail(outArgs, XDM_INSUFFICIENTDATA);
    } else {
        std::memcpy(outBufs->bufs[0], packet_->data, static_cast<size_t>(packet_->size));
        outArgs->bytesGenerated = packet_->size;
        int type = IVIDEO_P_FRAME;
        size_t statsSize = 0;
        const uint8_t *stats = av_packet_get_side_data(packet_, AV_PKT_DATA_QUALITY_STATS, &statsSize);
        if (packet_->flags & AV_PKT_FLAG_KEY)
            type = IVIDEO_IDR_FRAME;
        else if (stats != nullptr && statsSize >= 5)
            type = stats[4] == AV_PICTURE_TYPE_I ? IVIDEO_I_FRAME
                 : stats[4] == AV_PICTURE_TYPE_B ? IVIDEO_B_FRAME
                                                 : IVIDEO_P_FRAME;
        outArgs->encodedFrameType = type;
        outArgs->encodedBuf.buf = outBufs->bufs[0];
        outArgs->encodedBuf.bufSize = packet_->size;
        outArgs->encodedBuf.accessMask = 0;
    }
    IVIDEO1_BufDesc &recon = outArgs->reconBufs;
    std::memset(&recon, 0, sizeof recon);
    recon.frameWidth = config_.width;
    recon.frameHeight = config_.height;
    recon.framePitch = config_.width;
    recon.frameType = outArgs->encodedFrameType;
    recon.topFieldFirstFlag = config_.interlaced ? 1 : 0;
    recon.contentType = config_.interlaced ? IVIDEO_INTERLACED : IVIDEO_PROGRESSIVE;
    recon.chromaFormat = XDM_YUV_420SP;
    av_packet_unref(packet_);
    return result;
}

}  // namespace

void h264enc_warm_up(bool on)
{
    warmUpOn = on;
}

std::unique_ptr<VideoEncoder> h264enc_create(const VIDENC1_Params *params)
{
    if (params->size != sizeof(VIDENC1_Params) && params->size != sizeof(h264_ext_params)) {
        server_trace("h264enc_1080p: create parameters of size %d refused", params->size);
        return nullptr;
    }
    Config c;
    c.encodingPreset = params->encodingPreset;
    c.rateControlPreset = params->rateControlPreset;
    c.maxWidth = params->maxWidth;
    c.maxHeight = params->maxHeight;
    c.maxBitRate = params->maxBitRate;
    c.maxInterFrameInterval = params->maxInterFrameInterval;
    c.chromaFormat = params->inputChromaFormat;
    c.interlaced = params->inputContentType == IVIDEO_INTERLACED;
    if (params->size == sizeof(h264_ext_params)) {
        const auto *ext = reinterpret_cast<const h264_ext_params *>(params);
        c.profile = ext->profileIdc;
        c.level = ext->levelIdc;
        c.cabac = ext->EntropyCodingMode == H264_ENTROPY_CABAC;
    }
    const char *why = nullptr;
    if (c.maxWidth < 16 || c.maxHeight < 16 || c.maxWidth > kMaxWidth || c.maxHeight > kMaxHeight)
        why = "maximum picture size";
    else if (c.chromaFormat != XDM_YUV_422SP && c.chromaFormat != XDM_YUV_420SP)
        why = "input chroma format";
    else if (params->inputContentType != IVIDEO_PROGRESSIVE && params->inputContentType != IVIDEO_INTERLACED)
        why = "input content type";
    else if (c.rateControlPreset < 0 || c.rateControlPreset > 5)
        why = "rate control preset";
    else if (c.profile != H264_PROFILE_BASELINE && c.profile != H264_PROFILE_MAIN && c.profile != H264_PROFILE_HIGH)
        why = "profile";
    else if (c.level < 10 || c.level > 51)
        why = "level";
    else if (c.encodingPreset < 0 || c.encodingPreset > 3)
        why = "encoding preset";
    if (why != nullptr) {
        server_trace("h264enc_1080p: create parameters refused: %s", why);
        return nullptr;
    }
    server_trace("h264enc_1080p: created for max %dx%d, %s input, max %d bit/s", c.maxWidth, c.maxHeight,
                 c.interlaced ? "interlaced" : "progressive", c.maxBitRate);
    return std::make_unique<H264Encoder>(c);
}

}  // namespace simdsp
