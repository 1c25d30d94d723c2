// The H.264 encoder module on the simulated DSP: access units that decode at
// the picture size with the picture's content, the window origin applied to
// both planes, field pixels taken from the field buffer, colour-space
// handling, the DSP lock, failure messages and results, trace lines by mask.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "core/shared_state.h"
#include "core/startup.h"
#include "platform/dmai/dmai.h"
#include "platform/dsp/server.h"
#include "tests/platform/ce_test_util.h"
#include "tests/platform/dsp_lock_watch.h"
#include "video/Venc1.h"
#include "video/h264_settings.h"

// The encoder's process calls: whether the DSP lock was held at each.
namespace {
// Set by the process wrapper below from dsp_lock_watch::locked at the moment an encode reaches the
// codec; the lock test clears it first, so a true left over from an earlier call cannot pass it.
bool g_lockAtProcess = false;
}  // namespace

extern "C" {
// The mangled C++ name of VIDENC1_process; with the linker's symbol wrapping, this __real_ name
// reaches the wrapped function itself, while callers of the plain name land in the __wrap_ version
// below.
XDAS_Int32 __real__Z15VIDENC1_processP11VIDENC1_ObjPK17IVIDEO1_BufDescInP11XDM_BufDescPK14VIDENC1_InArgsP15VIDENC1_OutArgs(
    VIDENC1_Handle, const IVIDEO1_BufDescIn *, XDM_BufDesc *, const VIDENC1_InArgs *, VIDENC1_OutArgs *);
// Every encoder process call in this binary passes through here: it samples the lock state, then
// forwards all five arguments unchanged and returns the codec's result, so encoding behaves as it
// would without the wrapper.
XDAS_Int32 __wrap__Z15VIDENC1_processP11VIDENC1_ObjPK17IVIDEO1_BufDescInP11XDM_BufDescPK14VIDENC1_InArgsP15VIDENC1_OutArgs(
    VIDENC1_Handle h, const IVIDEO1_BufDescIn *in, XDM_BufDesc *out, const VIDENC1_InArgs *inArgs,
    VIDENC1_OutArgs *outArgs)
{
    // Sampled on entry, just before the encode runs, which is the moment the lock test asks about.
    g_lockAtProcess = dsp_lock_watch::locked;
    return __real__Z15VIDENC1_processP11VIDENC1_ObjPK17IVIDEO1_BufDescInP11XDM_BufDescPK14VIDENC1_InArgsP15VIDENC1_OutArgs(
        h, in, out, inArgs, outArgs);
}
}  // extern "C"

namespace {

// The capture layout: 864000-byte buffers, 720-byte lines, chroma at half.
constexpr int kPitch = 720;
// 864000 = 720 * 600 * 2: 600 luma lines, then 600 chroma lines starting at 432000, which is where
// draw puts the chroma plane when given kCaptureBytes / 2.
constexpr int kCaptureBytes = 864000;
// Passed as the video bit rate by settings; the debug trace lines in the trace test expect it back
// as 4000000.
constexpr int kBitRate = 4000000;
// Handed to fill_h264_params through VideoEnv::videoStd; the tests pair kStdNtsc with 480-line
// pictures and kStdPal with 576.
constexpr int kStdNtsc = 5;
constexpr int kStdPal = 6;

// A picture pattern: luma cells and chroma cells whose edges fall on even
// lines, so the encoder's 4:2:2 to 4:2:0 reduction keeps the values.
struct Pattern {
    // Flipping the cell parity moves each luma value by 200 and each chroma value by 120 from
    // variant 0, so a picture coded from the wrong buffer misses kClose by far.
    int variant = 0;  // 1 inverts every cell
    // Luma subtracts shift from x; chroma subtracts shift / 2 because one chroma pair spans two
    // luma pixels.
    int shift = 0;    // moves the picture right by this many pixels

    // Cells are 24 pixels wide and 20 lines tall, alternating 16 and 216; the + 4096 keeps the
    // numerator positive when shift exceeds x, so the division rounds the same way everywhere.
    // Example: x = 24, y = 0, shift = 0 gives 4120 / 24 = 171, odd, so 216; x = 0 gives 170, even,
    // so 16.
    uint8_t luma(int x, int y) const { return uint8_t(16 + 200 * ((((x + 4096 - shift) / 24) + y / 20 + variant) & 1)); }
    // Chroma pair cx (bytes 2cx and 2cx+1 of a chroma line), line y.
    uint8_t cb(int cx, int y) const { return uint8_t(60 + 120 * ((((cx + 2048 - shift / 2) / 10) + y / 24 + variant) & 1)); }
    // Cr changes only along the line, in cells of 15 pairs, alternating 200 and 80, so it does not
    // depend on which source line the encoder samples.
    uint8_t cr(int cx, int) const { return uint8_t(200 - 120 * ((((cx + 2048 - shift / 2) / 15) + variant) & 1)); }
};

// Draws the pattern over a whole semi-planar buffer: luma lines from 0, the
// chroma plane (chromaLines lines) from chromaOffset.
void draw(int8_t *buf, int size, int chromaOffset, int chromaLines, const Pattern &p)
{
    auto *b = reinterpret_cast<uint8_t *>(buf);
    // The luma plane fills every line before the chroma offset: with chromaOffset 432000 that is
    // 600 lines, more than any window used here reads.
    for (int y = 0; y < chromaOffset / kPitch; ++y)
        for (int x = 0; x < kPitch; ++x)
            b[y * kPitch + x] = p.luma(x, y);
    // Chroma stops at chromaLines or at the last whole line that fits in size, whichever comes
    // first; 600 lines from 432000 end exactly at 864000.
    for (int y = 0; y < chromaLines && chromaOffset + (y + 1) * kPitch <= size; ++y)
        for (int cx = 0; cx < kPitch / 2; ++cx) {
            // Semi-planar chroma interleaves Cb at the even bytes and Cr at the odd bytes of each
            // line.
            b[chromaOffset + y * kPitch + 2 * cx] = p.cb(cx, y);
            b[chromaOffset + y * kPitch + 2 * cx + 1] = p.cr(cx, y);
        }
}

// One decoded picture, copied out of the decoder's frame so that it outlives the frame.
struct Frame {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> y, u, v;  // tightly packed 4:2:0 planes
};

// Decodes Annex B access units with libavcodec's H.264 decoder.
std::vector<Frame> decode(const std::vector<std::vector<uint8_t>> &units)
{
    std::vector<Frame> frames;
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value; the early return then yields no frames, and the caller's size check fails.
    EXPECT_NE(codec, nullptr);
    if (codec == nullptr)
        return frames;
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    AVPacket *pkt = av_packet_alloc();
    AVFrame *f = av_frame_alloc();
    EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
    // Pulls every frame the decoder has ready; avcodec_receive_frame returns nonzero (needs more
    // input, or end of stream) once none is left.
    auto drain = [&] {
        while (avcodec_receive_frame(ctx, f) == 0) {
            // The plane copies below assume three 8-bit planes with chroma halved both ways, which
            // is what this format gives.
            EXPECT_EQ(f->format, AV_PIX_FMT_YUV420P);
            EXPECT_EQ(f->decode_error_flags, 0);
            Frame out;
            out.width = f->width;
            out.height = f->height;
            // Rows are copied one at a time because linesize can exceed width by padding; the
            // result holds exactly width bytes per row.
            for (int row = 0; row < f->height; ++row)
                out.y.insert(out.y.end(), f->data[0] + row * f->linesize[0], f->data[0] + row * f->linesize[0] + f->width);
            for (int row = 0; row < f->height / 2; ++row) {
                out.u.insert(out.u.end(), f->data[1] + row * f->linesize[1], f->data[1] + row * f->linesize[1] + f->width / 2);
                out.v.insert(out.v.end(), f->data[2] + row * f->linesize[2], f->data[2] + row * f->linesize[2] + f->width / 2);
            }
            frames.push_back(std::move(out));
        }
    };
    for (const auto &au : units) {
        // The packet borrows the vector's bytes for the send call only; the units stay alive in
        // the caller throughout.
        pkt->data = const_cast<uint8_t *>(au.data());
        pkt->size = static_cast<int>(au.size());
        EXPECT_EQ(avcodec_send_packet(ctx, pkt), 0);
        drain();
    }
    // A null packet flushes the decoder, so frames it held back for reordering come out; without
    // it frames.size() could fall short of units.size().
    avcodec_send_packet(ctx, nullptr);
    drain();
    av_frame_free(&f);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return frames;
}

// Mean absolute difference between a decoded frame and the pattern seen
// through a window at (x0, y0) of a 4:2:2 (or 4:2:0) source: luma, then chroma.
std::pair<double, double> difference(const Frame &f, const Pattern &p, int x0 = 0, int y0 = 0, bool source420 = false)
{
    double lumaSum = 0, chromaSum = 0;
    for (int y = 0; y < f.height; ++y)
        for (int x = 0; x < f.width; ++x)
            lumaSum += std::abs(int(f.y[y * f.width + x]) - p.luma(x + x0, y + y0));
    // The decoded chroma planes are half width and half height: for 704 x 480 that is 352 x 240
    // samples each.
    const int cw = f.width / 2;
    for (int r = 0; r < f.height / 2; ++r)
        for (int cx = 0; cx < cw; ++cx) {
            // Both source lines of a 4:2:0 line carry the same value by construction.
            int line = source420 ? r + y0 / 2 : 2 * r + y0;
            chromaSum += std::abs(int(f.u[r * cw + cx]) - p.cb(cx + x0 / 2, line));
            chromaSum += std::abs(int(f.v[r * cw + cx]) - p.cr(cx + x0 / 2, line));
        }
    // Chroma is averaged over both planes' samples; for 704 x 480 that is 2 * 352 * 240 = 168960.
    return {lumaSum / (f.width * f.height), chromaSum / (2.0 * cw * (f.height / 2))};
}

// What a well-coded picture differs by at most; a wrong plane or window gives
// differences of 40 and more with these patterns.
constexpr double kClose = 8.0;

// Returns each line of text that starts with prefix, newline included; a last line without a
// newline is kept as well.
std::vector<std::string> lines_with(const std::string &text, const std::string &prefix)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos + 1);
        // rfind starting at position 0 can only match at the very start, so this is a starts-with
        // test.
        if (line.rfind(prefix, 0) == 0)
            out.push_back(line);
        if (end == std::string::npos)
            break;
        pos = end + 1;
    }
    return out;
}

// Each test opens a fresh engine; the encoder and every buffer made through the helpers are
// released in TearDown.
class Venc1Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        av_log_set_level(AV_LOG_ERROR);
        CERuntime_init();
        dsp_lock_init();
        // The trace mask is global; saving it here and restoring it in TearDown keeps a test's
        // trace bits out of the next test.
        savedFlags_ = dmai_trace_mask.flags;
        dmai_trace_mask.flags = 0;
        global_debug = 0;
        // init_video_env copies gbl_gop_size into intraFrameInterval, as the VideoEnv tests show,
        // so this sets the GOP that the encoder settings get.
        gbl_gop_size = 15;
        engine_ = Engine_open("encode1080p", nullptr, nullptr);
        // A failed ASSERT here ends SetUp and skips the test body; TearDown still runs, with venc_
        // null.
        ASSERT_NE(engine_, nullptr);
        keep_faults_visible();
    }
    void TearDown() override
    {
        // venc_ may be null if it was never created or was already deleted; Venc1_delete(nullptr)
        // returns 0, as the first test checks. The encoder goes before the buffers and the engine
        // it used.
        Venc1_delete(venc_);
        for (Buffer_Handle b : buffers_)
            Buffer_delete(b);
        Engine_close(engine_);
        dmai_trace_mask.flags = savedFlags_;
        global_debug = 0;
    }

    // The encoder settings of the video thread for a standard and field split.
    void settings(int videoStd, int bob, int width = 704, int height = 480)
    {
        VideoEnv env{};
        init_video_env(&env);
        env.imageWidth = width;
        env.imageHeight = height;
        env.videoStd = videoStd;
        env.videoBitRate = kBitRate;
        testing::internal::CaptureStdout();  // the settings print their frame rates
        // Fills params_ and dyn_ from env; create() must come after this so the encoder sees them.
        fill_h264_params(&env, bob, &params_, &dyn_);
        testing::internal::GetCapturedStdout();
    }

    void create()
    {
        // Tests that change params_ after settings, like the 4:2:0 test, must do so before this
        // call.
        venc_ = Venc1_create(engine_, "h264enc_1080p", &params_.videncParams, &dyn_.videncDynamicParams);
        ASSERT_NE(venc_, nullptr);
    }

    // Every buffer made here is kept in buffers_ and deleted in TearDown, so tests never free it
    // themselves.
    Buffer_Handle gfx(ColorSpace_Type cs, int size, BufferGfx_Dimensions dim)
    {
        BufferGfx_Attrs attrs = BufferGfx_Attrs_DEFAULT;
        attrs.colorSpace = cs;
        attrs.dim = dim;
        Buffer_Handle b = Buffer_create(size, BufferGfx_getBufferAttrs(&attrs));
        EXPECT_NE(b, nullptr);
        buffers_.push_back(b);
        return b;
    }
    // Width and line length are both the 720-byte pitch, while the encoder settings use 704; the
    // tests expect the encoder to take its 704 pixels from each 720-byte line.
    Buffer_Handle capture_buffer(int height) { return gfx(ColorSpace_YUV422PSEMI, kCaptureBytes, {0, 0, kPitch, height, kPitch}); }
    Buffer_Handle output_buffer()
    {
        // venc_ must already be created, because the size comes from the encoder.
        Buffer_Handle b = Buffer_create(Venc1_getOutBufSize(venc_), &Buffer_Attrs_DEFAULT);
        EXPECT_NE(b, nullptr);
        buffers_.push_back(b);
        return b;
    }
    static std::vector<uint8_t> unit(Buffer_Handle out)
    {
        // Copies only the bytes used, which after a successful process call is one access unit.
        auto *p = reinterpret_cast<uint8_t *>(Buffer_getUserPtr(out));
        return std::vector<uint8_t>(p, p + Buffer_getNumBytesUsed(out));
    }

    Engine_Handle engine_ = nullptr;
    Venc1_Handle venc_ = nullptr;
    h264_ext_params params_{};
    h264_ext_dyn_params dyn_{};
    std::vector<Buffer_Handle> buffers_;
    uint8_t savedFlags_ = 0;
};

TEST_F(Venc1Test, NtscPicturesDecodeAtTheirSizeWithTheirContent)
{
    settings(kStdNtsc, 0);
    create();
    // Two planes of 720 x 480 (the pitch), and room for one 4:2:0 picture out.
    EXPECT_EQ(Venc1_getInBufSize(venc_), 2 * 720 * 480);
    // 704 * 480 * 3 / 2 = 506880 bytes, the size of one uncoded 4:2:0 picture at the encode size.
    EXPECT_EQ(Venc1_getOutBufSize(venc_), 704 * 480 * 3 / 2);
    EXPECT_NE(Venc1_getVisaHandle(venc_), nullptr);

    Buffer_Handle in = capture_buffer(480);
    Buffer_Handle out = output_buffer();
    std::vector<std::vector<uint8_t>> units;
    std::vector<Pattern> shown;
    for (int n = 0; n < 6; ++n) {
        // Each picture sits 4 pixels further right, so successive units code different content,
        // and the per-picture comparison shows that each unit carries its own picture rather than
        // a repeat.
        Pattern p{0, 4 * n};
        // The same input buffer is redrawn for every picture, since each process call has finished
        // with it by the time it returns.
        draw(Buffer_getUserPtr(in), kCaptureBytes, kCaptureBytes / 2, 480, p);
        // Cleared first, so the ASSERT_GT below proves that this call wrote bytes and not an
        // earlier one.
        Buffer_setNumBytesUsed(out, 0);
        ASSERT_EQ(Venc1_process(venc_, in, out), 0);
        ASSERT_GT(Buffer_getNumBytesUsed(out), 0);
        units.push_back(unit(out));
        shown.push_back(p);
        const IVIDEO1_BufDesc *recon = Venc1_getReconBufs(venc_);
        EXPECT_EQ(recon->frameWidth, 704);
        EXPECT_EQ(recon->frameHeight, 480);
    }
    std::vector<Frame> frames = decode(units);
    // One frame per unit is required; with the flush in decode, a lost or extra frame shows up
    // here.
    ASSERT_EQ(frames.size(), units.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].width, 704);
        EXPECT_EQ(frames[i].height, 480);
        auto [luma, chroma] = difference(frames[i], shown[i]);
        EXPECT_LT(luma, kClose) << "picture " << i;
        EXPECT_LT(chroma, kClose) << "picture " << i;
    }
    // Deleted here, and venc_ cleared, so TearDown's delete receives null.
    EXPECT_EQ(Venc1_delete(venc_), 0);
    venc_ = nullptr;
    EXPECT_EQ(Venc1_delete(nullptr), 0);
}

TEST_F(Venc1Test, WindowOriginMovesBothPlanes)
{
    settings(kStdNtsc, 0);
    create();
    Buffer_Handle in = capture_buffer(480);
    Buffer_Handle out = output_buffer();
    const Pattern p{};
    draw(Buffer_getUserPtr(in), kCaptureBytes, kCaptureBytes / 2, 600, p);
    BufferGfx_Dimensions dim = {16, 8, 704, 480, kPitch};
    ASSERT_EQ(BufferGfx_setDimensions(in, &dim), 0);
    ASSERT_EQ(Venc1_process(venc_, in, out), 0);
    std::vector<Frame> frames = decode({unit(out)});
    ASSERT_EQ(frames.size(), 1u);
    auto [luma, chroma] = difference(frames[0], p, 16, 8);
    EXPECT_LT(luma, kClose);
    EXPECT_LT(chroma, kClose);
    // The same frame compared against the pattern at the origin must differ by more than 40, which
    // shows the origin was applied rather than the pattern happening to match at both places.
    auto [lumaAtOrigin, chromaAtOrigin] = difference(frames[0], p);
    EXPECT_GT(lumaAtOrigin, 5 * kClose);
    EXPECT_GT(chromaAtOrigin, 5 * kClose);
}

TEST_F(Venc1Test, FieldPixelsComeFromTheFieldBufferGeometryFromThePicture)
{
    // PAL at 704 x 576 with bob 1 gives the field-split settings.
    settings(kStdPal, 1, 704, 576);
    create();
    Buffer_Handle picture = capture_buffer(576);
    Buffer_Handle field0 = capture_buffer(576);
    Buffer_Handle field1 = capture_buffer(576);
    Buffer_Handle out = output_buffer();
    // b is a inverted and c is a moved 40 pixels, so a frame coded from any one of them can be
    // told apart from the others.
    const Pattern a{0, 0}, b{1, 0}, c{0, 40};
    draw(Buffer_getUserPtr(picture), kCaptureBytes, kCaptureBytes / 2, 600, a);
    draw(Buffer_getUserPtr(field0), kCaptureBytes, kCaptureBytes / 2, 600, b);
    draw(Buffer_getUserPtr(field1), kCaptureBytes, kCaptureBytes / 2, 600, c);

    std::vector<std::vector<uint8_t>> units;
    for (Buffer_Handle field : {field0, field1}) {
        // The picture buffer supplies the dimensions; the field buffer's raw pointer supplies the
        // pixels, in the same layout.
        ASSERT_EQ(Venc1_process_bob(venc_, picture, out, Buffer_getUserPtr(field)), 0);
        ASSERT_GT(Buffer_getNumBytesUsed(out), 0);
        units.push_back(unit(out));
    }
    std::vector<Frame> frames = decode(units);
    ASSERT_EQ(frames.size(), 2u);
    const Pattern *expected[] = {&b, &c};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(frames[i].width, 704);
        EXPECT_EQ(frames[i].height, 576);
        auto [luma, chroma] = difference(frames[i], *expected[i]);
        EXPECT_LT(luma, kClose) << "field " << i;
        EXPECT_LT(chroma, kClose) << "field " << i;
        // Each field must also differ widely from the picture buffer's pattern, proving its pixels
        // did not come from the picture.
        EXPECT_GT(difference(frames[i], a).first, 5 * kClose) << "field " << i << " shows the picture buffer";
    }
}

TEST_F(Venc1Test, SemiPlanar420ReadsChromaFromTwoThirdsOfTheBuffer)
{
    settings(kStdNtsc, 0);
    // Must be set before create, so the encoder expects semi-planar 4:2:0 input.
    params_.videncParams.inputChromaFormat = XDM_YUV_420SP;
    create();
    // 720 * 480 * 3 / 2 = 518400: 480 luma lines, then 240 chroma lines.
    constexpr int kSize = kPitch * 480 * 3 / 2;
    Buffer_Handle in = gfx(ColorSpace_YUV420PSEMI, kSize, {0, 0, 704, 480, kPitch});
    Buffer_Handle out = output_buffer();
    const Pattern p{};
    // 4:2:0: chroma line r carries what source lines 2r and 2r+1 share.
    auto *b = reinterpret_cast<uint8_t *>(Buffer_getUserPtr(in));
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < kPitch; ++x)
            b[y * kPitch + x] = p.luma(x, y);
    for (int r = 0; r < 240; ++r)
        for (int cx = 0; cx < kPitch / 2; ++cx) {
            // 2 * kSize / 3 = 345600 = 480 * 720, the first byte after the luma plane.
            b[2 * kSize / 3 + r * kPitch + 2 * cx] = p.cb(cx, 2 * r);
            b[2 * kSize / 3 + r * kPitch + 2 * cx + 1] = p.cr(cx, 2 * r);
        }
    ASSERT_EQ(Venc1_process(venc_, in, out), 0);
    std::vector<Frame> frames = decode({unit(out)});
    ASSERT_EQ(frames.size(), 1u);
    auto [luma, chroma] = difference(frames[0], p);
    EXPECT_LT(luma, kClose);
    EXPECT_LT(chroma, kClose);
}

TEST_F(Venc1Test, HoldsTheDspLockAroundTheEncode)
{
    settings(kStdNtsc, 0);
    create();
    Buffer_Handle in = capture_buffer(480);
    Buffer_Handle out = output_buffer();
    draw(Buffer_getUserPtr(in), kCaptureBytes, kCaptureBytes / 2, 480, Pattern{});

    // Cleared so that only this call can set it.
    g_lockAtProcess = false;
    EXPECT_EQ(Venc1_process(venc_, in, out), 0);
    EXPECT_TRUE(g_lockAtProcess) << "the encode ran without the DSP lock";
    EXPECT_FALSE(dsp_lock_watch::locked) << "and the lock is free again afterwards";
}

TEST_F(Venc1Test, UnsupportedColourSpaceIsRefusedBeforeTheDsp)
{
    settings(kStdNtsc, 0);
    create();
    dmai_trace_mask.flags = TRACE_ERROR;
    // Colour space 3 is given as a bare number, and the encoder must refuse it.
    Buffer_Handle in = gfx(3, kCaptureBytes, {0, 0, 704, 480, kPitch});
    Buffer_Handle out = output_buffer();
    // A marker count; the final check proves that refused calls leave it alone.
    Buffer_setNumBytesUsed(out, 77);

    // The DSP lock is held elsewhere the whole time: a refusal must not wait for
    // it (one that waited would never be ready; the wait is a hang guard, far
    // beyond what a sanitizer build on a busy machine needs).
    dsp_lock();
    // The lock was taken on this thread just above, and the encoder calls run on other threads
    // through std::async, so a call that waited for the lock would stay blocked until dsp_unlock
    // below.
    testing::internal::CaptureStdout();
    auto plain = std::async(std::launch::async, [&] { return Venc1_process(venc_, in, out); });
    ASSERT_EQ(plain.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    std::string plainOut = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    auto field = std::async(std::launch::async,
                            [&] { return Venc1_process_bob(venc_, in, out, Buffer_getUserPtr(in)); });
    ASSERT_EQ(field.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    std::string fieldOut = testing::internal::GetCapturedStdout();
    // Released only after both futures are ready; releasing it earlier would let a call that waits
    // for the lock finish and still pass.
    dsp_unlock();

    // Both paths return -5; only the printed line differs between them.
    EXPECT_EQ(plain.get(), -5);
    EXPECT_EQ(plainOut, "[Venc1] Unsupported color format of input buffer\n");
    EXPECT_EQ(field.get(), -5);
    EXPECT_EQ(fieldOut, "Venc1_process_bob(): Unsupported color format of input buffer\n");
    EXPECT_EQ(Buffer_getNumBytesUsed(out), 77);
}

// A failed encode: -1, the Part's lines, and the used-byte count untouched.
TEST_F(Venc1Test, FailedEncodeReturnsMinusOneAndLeavesTheCount)
{
    settings(kStdNtsc, 0);
    create();
    Buffer_Handle picture = capture_buffer(480);
    Buffer_Handle uyvy = gfx(ColorSpace_UYVY, kCaptureBytes, {0, 0, 360, 480, kPitch});
    Buffer_Handle out = output_buffer();
    // 4096 contiguous bytes, far less than one picture, handed over as a field buffer.
    auto *small = static_cast<int8_t *>(Memory_contigAlloc(4096, -1));
    ASSERT_NE(small, nullptr);
    dmai_trace_mask.flags = TRACE_ERROR;

    struct Case {
        const char *name;
        std::function<int()> call;
        const char *expected;
    };
    // Sets the global quit flag only for the wrapped call and clears it afterwards, so later cases
    // and tests find it clear.
    auto while_stopping = [](const std::function<int()> &call) {
        gbl_quit_flag = 1;
        int r = call();
        gbl_quit_flag = 0;
        return r;
    };
    // Order matters: the third case releases the DSP server, and every case after it runs with the
    // server gone.
    const Case cases[] = {
        // One interleaved buffer: the encoder, configured for semi-planar
        // input, refuses it as unsupported input with too little data.
        {"interleaved input refused by the encoder", [&] { return Venc1_process(venc_, uyvy, out); },
         "VIDENC1_process() failed with a fatal error -1 (0x2800)\n"
         "[Venc1] VIDENC1_process() failed with a fatal error -1 (0x2800)\n"},
        // A field buffer far smaller than the picture: the framework finds
        // no contiguous block behind the planes and refuses the input.
        {"field buffer the DSP cannot reach", [&] { return Venc1_process_bob(venc_, picture, out, small); },
         "Venc1_process_bob(): VIDENC1_process() failed with a fatal error -1 (0x2000)\n"
         "[Venc1] VIDENC1_process() failed with a fatal error -1 (0x2000)\n"},
        // The DSP gone under the encoder with no stop under way, as after a
        // crash: reported like any failure.
        {"DSP gone, picture",
         [&] {
             // Not restored in this test; the cases after this one rely on the DSP staying gone.
             simdsp::server_release();
             return Venc1_process(venc_, picture, out);
         },
         "VIDENC1_process() failed with a fatal error -2 (0)\n"
         "[Venc1] VIDENC1_process() failed with a fatal error -2 (0)\n"},
        {"DSP gone, field", [&] { return Venc1_process_bob(venc_, picture, out, Buffer_getUserPtr(picture)); },
         "Venc1_process_bob(): VIDENC1_process() failed with a fatal error -2 (0)\n"
         "[Venc1] VIDENC1_process() failed with a fatal error -2 (0)\n"},
        // Once a stop is under way (the quit flag is set: a quit, or a failure
        // another thread reported), the failure is its consequence: only the
        // trace line tells of it.
        {"DSP gone while a stop is under way, picture",
         [&] { return while_stopping([&] { return Venc1_process(venc_, picture, out); }); },
         "[Venc1] VIDENC1_process() failed with a fatal error -2 (0)\n"},
        {"DSP gone while a stop is under way, field",
         [&] {
             return while_stopping([&] { return Venc1_process_bob(venc_, picture, out, Buffer_getUserPtr(picture)); });
         },
         "[Venc1] VIDENC1_process() failed with a fatal error -2 (0)\n"},
    };
    // Each case starts from 1234 used bytes and must return -1, leave the count unchanged and
    // print exactly its expected text.
    for (const Case &c : cases) {
        Buffer_setNumBytesUsed(out, 1234);
        testing::internal::CaptureStdout();
        int ret = c.call();
        std::string text = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ret, -1) << c.name;
        EXPECT_EQ(Buffer_getNumBytesUsed(out), 1234) << c.name;
        EXPECT_EQ(text, c.expected) << c.name;
    }
    // Freed with the same size it was allocated with.
    Memory_contigFree(small, 4096);
}

TEST_F(Venc1Test, CreateFailuresPrintTheirMessagesAndReturnNull)
{
    settings(kStdNtsc, 0);
    dmai_trace_mask.flags = TRACE_ERROR;
    // The same message applies to each of the four null arguments.
    const std::string nullArgs = "Cannot pass null for engine, codec name, params or dynamic params\n"
                                 "[Venc1] Cannot pass null for engine, codec name, params or dynamic params\n";
    h264_ext_params oddSize = params_;
    // A size field of 52 in the create record; the algorithm open must refuse it.
    oddSize.videncParams.size = 52;
    h264_ext_dyn_params tooWide = dyn_;
    // Too wide for the encoder: the open succeeds, but the SETPARAMS control call fails, so create
    // still returns null.
    tooWide.videncDynamicParams.inputWidth = 2000;

    struct Case {
        const char *name;
        std::function<Venc1_Handle()> call;
        std::string expected;
    };
    const VIDENC1_Params *p = &params_.videncParams;
    const VIDENC1_DynamicParams *d = &dyn_.videncDynamicParams;
    // The server release is last, so every earlier case runs with the DSP present.
    const Case cases[] = {
        {"null engine", [&] { return Venc1_create(nullptr, "h264enc_1080p", p, d); }, nullArgs},
        {"null name", [&] { return Venc1_create(engine_, nullptr, p, d); }, nullArgs},
        {"null params", [&] { return Venc1_create(engine_, "h264enc_1080p", nullptr, d); }, nullArgs},
        {"null dynamic params", [&] { return Venc1_create(engine_, "h264enc_1080p", p, nullptr); }, nullArgs},
        {"no such algorithm", [&] { return Venc1_create(engine_, "h264enc_720p", p, d); },
         "qelDbg: Failed to open video encode algorithm: h264enc_720p (0x4)\n"
         "[Venc1] Failed to open video encode algorithm: h264enc_720p (0x4)\n"},
        {"create record refused",
         [&] { return Venc1_create(engine_, "h264enc_1080p", &oddSize.videncParams, d); },
         "qelDbg: Failed to open video encode algorithm: h264enc_1080p (0x5)\n"
         "[Venc1] Failed to open video encode algorithm: h264enc_1080p (0x5)\n"},
        {"dynamic parameters refused",
         [&] { return Venc1_create(engine_, "h264enc_1080p", p, &tooWide.videncDynamicParams); },
         "XDM_SETPARAMS failed status = 0xffffffff | 0x4000\n"
         "[Venc1] XDM_SETPARAMS failed, status=-1\n"},
        {"DSP server not running",
         [&] {
             simdsp::server_release();
             return Venc1_create(engine_, "h264enc_1080p", p, d);
         },
         "qelDbg: Failed to open video encode algorithm: h264enc_1080p (0x7)\n"
         "[Venc1] Failed to open video encode algorithm: h264enc_1080p (0x7)\n"},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStdout();
        Venc1_Handle h = c.call();
        std::string text = testing::internal::GetCapturedStdout();
        EXPECT_EQ(h, nullptr) << c.name;
        EXPECT_EQ(text, c.expected) << c.name;
        // Releases the encoder if a case unexpectedly created one; with null it returns 0.
        Venc1_delete(h);
    }
}

TEST_F(Venc1Test, TraceLinesAppearOnlyWithTheirClassBit)
{
    settings(kStdNtsc, 0);
    struct Case {
        uint8_t flags;
        bool debug;
        bool error;
    };
    // The last case sets every other bit of the mask, proving that no other bit turns on either
    // class of line.
    const Case cases[] = {{0x00, false, false}, {TRACE_DEBUG, true, false}, {TRACE_ERROR, false, true},
                          {TRACE_DEBUG | TRACE_ERROR, true, true}, {uint8_t(~(TRACE_DEBUG | TRACE_ERROR)), false, false}};
    for (const Case &c : cases) {
        dmai_trace_mask.flags = c.flags;
        testing::internal::CaptureStdout();
        // Each pass creates, encodes and deletes, then makes a null-params create below, so one
        // capture holds the creation, SETPARAMS, process and error lines.
        Venc1_Handle h = Venc1_create(engine_, "h264enc_1080p", &params_.videncParams, &dyn_.videncDynamicParams);
        ASSERT_NE(h, nullptr);
        // The input content is whatever the new buffer holds, since only trace lines are checked;
        // capture_buffer adds it to buffers_ for TearDown, while out is created directly and so is
        // deleted here.
        Buffer_Handle in = capture_buffer(480);
        Buffer_Handle out = Buffer_create(Venc1_getOutBufSize(h), &Buffer_Attrs_DEFAULT);
        ASSERT_EQ(Venc1_process(h, in, out), 0);
        // Read before out is deleted, so the expected process line carries the real byte count.
        const int generated = Buffer_getNumBytesUsed(out);
        Buffer_delete(out);
        Venc1_delete(h);
        // Null params make this create fail with the error-class line, and nothing is returned to
        // delete.
        Venc1_create(engine_, "h264enc_1080p", nullptr, &dyn_.videncDynamicParams);
        // Only [Venc1] lines are compared; any other output during the pass is ignored.
        std::vector<std::string> traced = lines_with(testing::internal::GetCapturedStdout(), "[Venc1] ");

        std::vector<std::string> expected;
        if (c.debug) {
            expected.push_back("[Venc1] Creating encoder h264enc_1080p for max 720x576 bitrate 4000000 ratectrl 2\n");
            expected.push_back("[Venc1] Setting dynParams size 704x480 bitrate 4000000\n");
            expected.push_back("[Venc1] Made XDM_SETPARAMS control call\n");
            expected.push_back("[Venc1] VIDENC1_process() ret 0 generated " + std::to_string(generated) + " bytes\n");
        }
        if (c.error)
            expected.push_back("[Venc1] Cannot pass null for engine, codec name, params or dynamic params\n");
        EXPECT_EQ(traced, expected) << "flags " << int(c.flags);
    }
}

TEST_F(Venc1Test, DebugLevel2PrintsEachCreationStep)
{
    settings(kStdNtsc, 0);
    global_debug = 2;
    testing::internal::CaptureStdout();
    create();
    std::string text = testing::internal::GetCapturedStdout();
    char handle[80];
    // The handle is printed with %x, so the expected line converts the pointer to unsigned the
    // same way, keeping only its low 32 bits on 64-bit hosts.
    snprintf(handle, sizeof handle, "qelDbg: Successfully called VIDENC1_create: hEncode = %x\n",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(Venc1_getVisaHandle(venc_))));
    // minInBufSize 345600 = 720 * 480, one plane at the capture pitch; two input buffers give the
    // 691200 that the first test reads from Venc1_getInBufSize, and 506880 = 704 * 480 * 3 / 2.
    EXPECT_EQ(text, std::string("qelDbg: VIDENC1_create.......\n") + handle +
                        "VIDENC1_control(hEncode, XDM_SETPARAMS....\n"
                        "Successfully called VIDENC1_control XDM_SETPARAMS: status = 0\n"
                        "VIDENC1_control(hEncode, XDM_GETBUFINFO, dynParams, &encStatus)...\n"
                        "Successfully called VIDENC1_control XDM_GETBUFINFO: status = 0\n"
                        "encStatus.bufInfo.minInBufSize= 345600\n"
                        "hVe->minNumInBufs = 2\n"
                        "encStatus.bufInfo.minOutBufSize= 506880\n"
                        "hVe->minNumOutBufs = 1\n");
}

TEST_F(Venc1Test, FieldGeometryLineEveryHundredthCallAtLevel3002)
{
    settings(kStdNtsc, 1);
    create();
    // Colour space 3 is refused after the call is counted, without the DSP;
    // with no bits per pixel the origin's x adds nothing to the offset.
    Buffer_Handle in = gfx(3, kCaptureBytes, {16, 2, 704, 480, kPitch});
    Buffer_Handle out = output_buffer();
    // offset 1440 = 2 * 720, dim.y times lineLength.
    const std::string geometry = "offset = 1440, dim.y = 2, dim.x= 16, lineLength=720, bpp= -5\n"
                                 "dim.width = 704, dim.height= 480\n";
    // Level 3002 is the setting that turns on the geometry line.
    global_debug = 3002;
    auto call = [&] {
        testing::internal::CaptureStdout();
        Venc1_process_bob(venc_, in, out, Buffer_getUserPtr(in));
        std::string text = testing::internal::GetCapturedStdout();
        // Only the first geometry.size() characters are kept, so the refusal message after the
        // geometry lines does not affect the comparison; a call whose output does not start with
        // the line yields "".
        return text.rfind("offset = ", 0) == 0 ? text.substr(0, geometry.size()) : std::string();
    };
    // Find where the counter stands, then the line must come exactly 100 calls later.
    int first = -1;
    // The call counter outlives this test, so its phase is unknown; up to 100 calls are enough to
    // reach the next printing call.
    for (int i = 0; i < 100 && first < 0; ++i)
        if (!call().empty())
            first = i;
    ASSERT_GE(first, 0) << "no geometry line in 100 calls";
    // After the line, exactly 99 silent calls must follow, and the hundredth must print again.
    for (int i = 1; i < 100; ++i)
        ASSERT_EQ(call(), "") << "call " << i << " after the line";
    EXPECT_EQ(call(), geometry);
    // With the level back at 0, the next call must print nothing.
    global_debug = 0;
    EXPECT_EQ(call(), "");
}

using Venc1DeathTest = Venc1Test;

TEST_F(Venc1DeathTest, AssertionsGuardHandlesAndBuffers)
{
    // Threadsafe style runs each death statement in a freshly started copy of the test binary, so
    // the fixture's engine and its threads are set up anew there rather than forked mid-run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    settings(kStdNtsc, 0);
    create();
    // A plain buffer, not a graphics one, so Venc1_process's buffer-type assertion fires; it goes
    // into buffers_ for TearDown.
    Buffer_Handle basic = Buffer_create(kCaptureBytes, &Buffer_Attrs_DEFAULT);
    buffers_.push_back(basic);
    Buffer_Handle out = output_buffer();
    // Each null handle must fail an assertion whose text contains hVe.
    EXPECT_DEATH(Venc1_getInBufSize(nullptr), "hVe");
    EXPECT_DEATH(Venc1_getOutBufSize(nullptr), "hVe");
    EXPECT_DEATH(Venc1_getVisaHandle(nullptr), "hVe");
    EXPECT_DEATH(Venc1_getReconBufs(nullptr), "hVe");
    EXPECT_DEATH(Venc1_process(nullptr, basic, out), "hVe");
    // The parentheses are escaped because death-test messages are matched as regular expressions.
    EXPECT_DEATH(Venc1_process(venc_, basic, out), "Buffer_getType\\(hInBuf\\) == Buffer_Type_GRAPHICS");
}

}  // namespace
