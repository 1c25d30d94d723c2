// "h264enc_1080p" through the video encoder class: the access units decode at
// the picture size, IDRs come every GOP, the bit rate holds, the picture is
// read from the 4:2:2 semi-planar layout at its pitch, the first pictures
// cost what later ones do without the warm-up that sees to it touching the
// stream, and malformed records and buffers are refused.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/board/pattern.h"
#include "platform/ce/h264enc.h"
#include "platform/ce/memory.h"
#include "platform/dsp/server.h"
#include "tests/output/child_process.h"
#include "tests/platform/ce_test_util.h"

namespace {

// The capture layout: 720-byte lines, luma at 0, interleaved CbCr at 432000.
constexpr int kPitch = 720;
constexpr unsigned kPictureBytes = 864000;
constexpr int kChromaOffset = 432000;
constexpr int kWidth = 704;
constexpr int kHeight = 480;

h264_ext_params create_params(int bitRate)
{
    h264_ext_params p;
    std::memset(&p, 0, sizeof p);
    p.videncParams = {64, 0, 2, 576, 720, 60000, bitRate, 3, 3, XDM_YUV_422SP, IVIDEO_PROGRESSIVE, -1};
    p.profileIdc = 100;
    p.levelIdc = 40;
    p.EntropyCodingMode = 1;
    p.ScalingMatType = 2;
    return p;
}

h264_ext_dyn_params dyn_params(int bitRate, int gop)
{
    h264_ext_dyn_params d;
    std::memset(&d, 0, sizeof d);
    d.videncDynamicParams = {128, kHeight, kWidth, 30000, 30000, bitRate, gop, 2, 0, -1, 0, 0};
    d.reserved80 = -1;
    d.initialQpI = d.initialQpP = 28;
    d.initialQpB = 32;
    d.maxQp = 51;
    d.intra8x8Enable = 3;
    return d;
}

// Luma: a diagonal ramp with a box moving right; texture noise when asked.
// Chroma: Cb follows x, Cr follows y, each constant over the two lines that
// one 4:2:0 chroma line averages.
void draw(uint8_t *pic, int n, int noise)
{
    uint32_t seed = 12345u + static_cast<uint32_t>(n) * 7919u;
    for (int y = 0; y < kHeight; ++y) {
        uint8_t *line = pic + y * kPitch;
        for (int x = 0; x < kWidth; ++x) {
            int v = (x + y) / 6 + 16;
            if (x >= 40 + 4 * n % 600 && x < 100 + 4 * n % 600 && y >= 200 && y < 260)
                v = 220;
            if (noise) {
                seed = seed * 1103515245u + 12345u;
                v += static_cast<int>((seed >> 16) % (2 * noise + 1)) - noise;
            }
            line[x] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
        }
        uint8_t *c = pic + kChromaOffset + y * kPitch;
        for (int x = 0; x < kWidth / 2; ++x) {
            c[2 * x] = static_cast<uint8_t>(64 + x / 3);         // Cb
            c[2 * x + 1] = static_cast<uint8_t>(200 - (y / 2) / 3);  // Cr
        }
    }
}

// NAL unit types of an Annex B access unit, in order.
std::vector<int> nal_types(const uint8_t *au, int size)
{
    std::vector<int> types;
    for (int i = 0; i + 3 < size; ++i)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            types.push_back(au[i + 3] & 0x1f);
            i += 3;
        }
    return types;
}

class H264Encoder : public ::testing::Test {
protected:
    void SetUp() override
    {
        av_log_set_level(AV_LOG_ERROR);
        CERuntime_init();
        engine_ = Engine_open("encode1080p", nullptr, nullptr);
        ASSERT_NE(engine_, nullptr);
        keep_faults_visible();
        in_ = static_cast<uint8_t *>(Memory_contigAlloc(kPictureBytes, -1));
        out_ = static_cast<XDAS_Int8 *>(Memory_contigAlloc(kOutBytes, -1));
        ASSERT_NE(in_, nullptr);
        ASSERT_NE(out_, nullptr);
    }
    void TearDown() override
    {
        VIDENC1_delete(enc_);
        Memory_contigFree(in_, kPictureBytes);
        Memory_contigFree(out_, kOutBytes);
        Engine_close(engine_);
    }

    // Creates and configures the encoder as the system's encoder module does.
    void create(int bitRate, int gop, int bFrames = 0)
    {
        h264_ext_params p = create_params(bitRate);
        enc_ = VIDENC1_create(engine_, "h264enc_1080p", &p.videncParams);
        ASSERT_NE(enc_, nullptr);
        h264_ext_dyn_params d = dyn_params(bitRate, gop);
        d.videncDynamicParams.interFrameInterval = bFrames;
        VIDENC1_Status status;
        std::memset(&status, 0, sizeof status);
        status.size = sizeof status;
        ASSERT_EQ(VIDENC1_control(enc_, XDM_SETPARAMS, &d.videncDynamicParams, &status), VIDENC1_EOK);
        ASSERT_EQ(VIDENC1_control(enc_, XDM_GETBUFINFO, &d.videncDynamicParams, &status), VIDENC1_EOK);
        bufInfo_ = status.bufInfo;
    }

    IVIDEO1_BufDescIn in_desc(const uint8_t *picture)
    {
        IVIDEO1_BufDescIn d;
        std::memset(&d, 0, sizeof d);
        d.numBufs = 2;
        d.frameWidth = kPitch;
        d.frameHeight = kHeight;
        d.framePitch = kPitch;
        d.bufDesc[0].buf = picture;
        d.bufDesc[0].bufSize = bufInfo_.minInBufSize[0];
        d.bufDesc[1].buf = picture + kChromaOffset;
        d.bufDesc[1].bufSize = bufInfo_.minInBufSize[1];
        return d;
    }

    // Encodes in_ into out_: the result, and the access unit's size.
    XDAS_Int32 encode(int *bytes, VIDENC1_OutArgs *outArgs = nullptr)
    {
        IVIDEO1_BufDescIn in = in_desc(in_);
        XDAS_Int8 *bufs[1] = {out_};
        XDAS_Int32 sizes[1] = {static_cast<XDAS_Int32>(kOutBytes)};
        XDM_BufDesc out = {bufs, 1, sizes};
        VIDENC1_InArgs inArgs = {sizeof(VIDENC1_InArgs), 0, 1};
        VIDENC1_OutArgs local;
        VIDENC1_OutArgs &o = outArgs ? *outArgs : local;
        std::memset(&o, 0, sizeof o);
        o.size = sizeof o;
        XDAS_Int32 ret = VIDENC1_process(enc_, &in, &out, &inArgs, &o);
        *bytes = o.bytesGenerated;
        return ret;
    }

    static constexpr unsigned kOutBytes = 1 << 20;
    Engine_Handle engine_ = nullptr;
    VIDENC1_Handle enc_ = nullptr;
    uint8_t *in_ = nullptr;
    XDAS_Int8 *out_ = nullptr;
    XDM_AlgBufInfo bufInfo_{};
};

// Decodes Annex B access units one by one.
class Decoder {
public:
    Decoder()
    {
        ctx_ = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
        ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        avcodec_open2(ctx_, ctx_->codec, nullptr);
        pkt_ = av_packet_alloc();
        frame_ = av_frame_alloc();
    }
    ~Decoder()
    {
        av_frame_free(&frame_);
        av_packet_free(&pkt_);
        avcodec_free_context(&ctx_);
    }
    // The decoded picture of this access unit, or null.
    AVFrame *decode(const uint8_t *au, int size)
    {
        av_new_packet(pkt_, size);
        std::memcpy(pkt_->data, au, static_cast<size_t>(size));
        int ret = avcodec_send_packet(ctx_, pkt_);
        av_packet_unref(pkt_);
        if (ret < 0)
            return nullptr;
        return avcodec_receive_frame(ctx_, frame_) == 0 ? frame_ : nullptr;
    }

private:
    AVCodecContext *ctx_;
    AVPacket *pkt_;
    AVFrame *frame_;
};

TEST_F(H264Encoder, BufferNeedsCoverThePitchOfTheCaptureLayout)
{
    create(4000000, 30);
    EXPECT_EQ(bufInfo_.minNumInBufs, 2);
    EXPECT_EQ(bufInfo_.minNumOutBufs, 1);
    EXPECT_EQ(bufInfo_.minInBufSize[0], kPitch * kHeight);
    EXPECT_EQ(bufInfo_.minInBufSize[1], kPitch * kHeight);
    EXPECT_EQ(bufInfo_.minOutBufSize[0], kWidth * kHeight * 3 / 2);
    EXPECT_LE(kChromaOffset + bufInfo_.minInBufSize[1], static_cast<int>(kPictureBytes));
}

TEST_F(H264Encoder, AccessUnitsDecodeWithTheirPictureAndAnIdrEveryGop)
{
    create(8000000, 10);
    Decoder decoder;
    for (int n = 0; n < 25; ++n) {
        draw(in_, n, 0);
        int bytes = 0;
        VIDENC1_OutArgs outArgs;
        ASSERT_EQ(encode(&bytes, &outArgs), VIDENC1_EOK) << "picture " << n;
        ASSERT_GT(bytes, 0) << "one access unit per picture, picture " << n;
        const auto *au = reinterpret_cast<const uint8_t *>(out_);
        std::vector<int> types = nal_types(au, bytes);
        ASSERT_FALSE(types.empty());
        EXPECT_EQ(types.front(), 9) << "access unit delimiter first";
        bool idr = std::find(types.begin(), types.end(), 5) != types.end();
        bool sps = std::find(types.begin(), types.end(), 7) != types.end();
        EXPECT_EQ(idr, n % 10 == 0) << "picture " << n;
        EXPECT_EQ(sps, idr) << "parameter sets in front of each IDR, picture " << n;
        EXPECT_EQ(outArgs.encodedFrameType, idr ? IVIDEO_IDR_FRAME : IVIDEO_P_FRAME);
        EXPECT_EQ(static_cast<XDAS_Int8 *>(outArgs.encodedBuf.buf), out_);

        AVFrame *f = decoder.decode(au, bytes);
        ASSERT_NE(f, nullptr) << "picture " << n << " decodes at once";
        ASSERT_EQ(f->width, kWidth);
        ASSERT_EQ(f->height, kHeight);
        ASSERT_EQ(f->format, AV_PIX_FMT_YUV420P);
        // Luma from the first 704 bytes of each 720-byte line, chroma from the
        // interleaved plane at half the buffer, reduced to 4:2:0.
        double lumaError = 0, cbError = 0, crError = 0;
        for (int y = 0; y < kHeight; y += 3)
            for (int x = 0; x < kWidth; x += 3)
                lumaError += std::abs(f->data[0][y * f->linesize[0] + x] - in_[y * kPitch + x]);
        for (int y = 0; y < kHeight / 2; y += 2)
            for (int x = 0; x < kWidth / 2; x += 2) {
                const uint8_t *c = in_ + kChromaOffset + 2 * y * kPitch;
                cbError += std::abs(f->data[1][y * f->linesize[1] + x] - c[2 * x]);
                crError += std::abs(f->data[2][y * f->linesize[2] + x] - c[2 * x + 1]);
            }
        EXPECT_LT(lumaError / ((kHeight / 3) * (kWidth / 3)), 3.0) << "picture " << n;
        EXPECT_LT(cbError / ((kHeight / 4) * (kWidth / 4)), 3.0) << "picture " << n;
        EXPECT_LT(crError / ((kHeight / 4) * (kWidth / 4)), 3.0) << "picture " << n;
    }
}

// The sanitizers bring their own allocators. ThreadSanitizer's runtime faults
// in its own shadow pages as the first accesses come; AddressSanitizer's maps
// every large block afresh (with its shadow) and holds freed ones back in
// quarantine, so the pages that the simulated DSP keeps in glibc's heap
// (platform/dsp/server.cpp) are not the ones it hands out. Under either the
// page count says nothing of the encoder.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kPagesCounted = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool kPagesCounted = false;
#else
constexpr bool kPagesCounted = true;
#endif
#else
constexpr bool kPagesCounted = true;
#endif

// Anonymous memory resident in this process, in pages: what page faults gave
// it, code and files aside.
long anon_pages()
{
    long kb = -1;
    if (std::FILE *f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr && std::sscanf(line, "RssAnon: %ld kB", &kb) != 1) {
        }
        std::fclose(f);
    }
    return kb / 4;
}

// The encoder's picture stores are in place before its first picture: the
// first pictures take no more new memory than later ones (x264 left to
// allocate them as pictures need them took about 300 pages on each of the
// first two pictures, which took two to three times as long as the rest). The
// one new memory any picture takes is its access unit's: one larger than any
// before it writes x264's bitstream buffer and the buffer of its NAL units
// past where they reached, its own pages in each, the first IDR as a later
// picture of more detail; and a few pages of tables and records that a
// picture's content first reaches (measured: at most 4). The memory is
// counted in resident pages, not in page faults: code that a picture runs for
// the first time is faulted in too, from the files. Each case runs in a child
// process of its own, which finds the allocator as the test set it up: one
// case's encoders leave nothing behind for the next.
class FirstPictures : public H264Encoder {
protected:
    struct Row {
        std::string name;
        int bFrames = 0;
        bool ownThread = false;  // in a thread of its own, as the video thread does; else the main thread
        board::Pattern pattern = board::Pattern::detail;
        long heapPhase = -1;  // where the heap's top is moved to in a 2 MiB page first
        int pictures = 40;
        int laterPictures = 0;  // encoded after those, counted together
    };

    // The cases' failures, one line each (empty when none failed).
    std::string take_no_new_memory(const Row &r)
    {
        testing_child::Outcome o = testing_child::run_in_child([this, &r] {
            int failures = 0;
            auto run = [this, &r, &failures] {
                std::vector<void *> shift;
                if (r.heapPhase >= 0)
                    shift = move_heap_top(r.heapPhase);
                failures = first_pictures(r);
                for (void *p : shift)
                    std::free(p);
            };
            if (r.ownThread) {
                std::thread other(run);
                other.join();
            } else {
                run();
            }
            return failures == 0 ? 0 : 1;
        });
        if (o.exited && o.status == 0)
            return "";
        return o.err.empty() ? r.name + ": the case ended with status " + std::to_string(o.status) + "\n" : o.err;
    }

private:
    // Blocks of 4 KiB until the heap's top lies `phase` bytes into a 2 MiB page
    // (to the page).
    static std::vector<void *> move_heap_top(long phase)
    {
        constexpr size_t kStep = 4096;
        std::vector<void *> blocks;
        blocks.reserve(1024);
        while (blocks.size() < blocks.capacity()) {
            void *p = std::malloc(kStep - 16);
            blocks.push_back(p);
            const long top = static_cast<long>((reinterpret_cast<uintptr_t>(p) + kStep) & ((uintptr_t{2} << 20) - 1));
            if (top >= phase && top < phase + static_cast<long>(kStep))
                break;
        }
        return blocks;
    }

    // Encodes the case's pictures; the failures, each told on standard error.
    int first_pictures(const Row &r)
    {
        constexpr long kPage = 4096;
        constexpr long kStrayPages = 4;
        int failures = 0;
        auto fail = [&failures, &r](const std::string &what) {
            std::fprintf(stderr, "%s: %s\n", r.name.c_str(), what.c_str());
            ++failures;
        };
        create(4000000, 30, r.bFrames);
        if (enc_ == nullptr)
            return 1;
        std::memset(out_, 0, kOutBytes);
        long largest = 0;
        int units = 0;
        for (int n = 0; n < r.pictures; ++n) {
            board::draw_picture(in_, kPictureBytes, kWidth, kHeight, kPitch, n, r.pattern);
            int bytes = 0;
            const long before = anon_pages();
            if (encode(&bytes) != VIDENC1_EOK) {
                fail("picture " + std::to_string(n) + " was not encoded");
                break;
            }
            const long took = anon_pages() - before;
            const long reach = 2 * ((std::max(0L, bytes - largest) + kPage - 1) / kPage);
            largest = std::max(largest, long{bytes});
            if (kPagesCounted && took > reach + kStrayPages)
                fail("picture " + std::to_string(n) + " took " + std::to_string(took) + " pages, its access unit of " +
                     std::to_string(bytes) + " bytes " + std::to_string(reach) + " of them");
            if (bytes == 0)
                continue;
            std::vector<int> types = nal_types(reinterpret_cast<const uint8_t *>(out_), bytes);
            const bool idr = std::find(types.begin(), types.end(), 5) != types.end();
            const bool sps = std::find(types.begin(), types.end(), 7) != types.end();
            if (sps != idr || (units == 0 && !idr))
                fail("picture " + std::to_string(n) + ": the stream starts with an IDR, parameter sets in front of each");
            ++units;
        }
        // Later pictures whose access units stay within the largest so far
        // take nothing new in all (an allocator that took each picture's
        // small blocks from fresh free memory took a page every ninth).
        const long before = anon_pages();
        long reach = 0;
        for (int n = r.pictures; n < r.pictures + r.laterPictures; ++n) {
            board::draw_picture(in_, kPictureBytes, kWidth, kHeight, kPitch, n, r.pattern);
            int bytes = 0;
            if (encode(&bytes) != VIDENC1_EOK) {
                fail("picture " + std::to_string(n) + " was not encoded");
                break;
            }
            reach += 2 * ((std::max(0L, bytes - largest) + kPage - 1) / kPage);
            largest = std::max(largest, long{bytes});
            units += bytes > 0 ? 1 : 0;
        }
        const long took = anon_pages() - before;
        if (kPagesCounted && r.laterPictures > 0 && took > reach + kStrayPages)
            fail("pictures " + std::to_string(r.pictures) + " to " + std::to_string(r.pictures + r.laterPictures - 1) +
                 " took " + std::to_string(took) + " pages, their access units " + std::to_string(reach) + " of them");
        if (units != r.pictures + r.laterPictures - r.bFrames)
            fail(std::to_string(units) + " access units");
        VIDENC1_delete(enc_);
        enc_ = nullptr;
        return failures;
    }
};

// In the main thread (glibc's main heap) and in a thread of its own (a heap
// of its own), as the video thread does; with and without B pictures, whose
// stores x264 allocates and first writes over more pictures; on detailed
// pictures, 40 of them (past the second IDR), and on the bars, whose small
// access units leave any other page in view; in a thread of its own on the
// bars, 300 pictures more after the warm-up's memory is given back, as the
// video thread encodes them. (In the main heap the test's own free memory lies
// around, which any small blocks may walk through.)
TEST_F(FirstPictures, TakeNoNewMemory)
{
    board::prepare_detail_textures();
    const Row rows[] = {
        {"main thread", 0, false},
        {"a thread of its own", 0, true},
        {"main thread, 2 B pictures", 2, false},
        {"a thread of its own, 2 B pictures", 2, true},
        {"main thread, the bars", 0, false, board::Pattern::bars},
        {"a thread of its own, the bars, 2 B pictures", 2, true, board::Pattern::bars, -1, 40, 300},
    };
    for (const Row &r : rows)
        EXPECT_EQ(take_no_new_memory(r), "");
}

// A heap lies where the allocator put it and holds what came before, and
// x264 aligns its largest blocks to 2 MiB pages: where a page boundary falls
// among the blocks decides how they lie. The warm-up holds wherever that is:
// the heap's top moved through a 2 MiB page, in the main heap and in a
// thread's.
TEST_F(FirstPictures, TakeNoNewMemoryWhereverTheHeapLies)
{
    for (bool ownThread : {false, true}) {
        for (long phase = 0; phase < (2L << 20); phase += 64 * 1024) {
            Row r;
            r.name = std::string(ownThread ? "a thread's heap" : "the main heap") + ", its top " +
                     std::to_string(phase / 1024) + " KiB into a 2 MiB page";
            r.ownThread = ownThread;
            r.pattern = board::Pattern::bars;
            r.heapPhase = phase;
            r.pictures = 12;
            EXPECT_EQ(take_no_new_memory(r), "");
        }
    }
}

// The warm-up keeps its hands off the stream: the caller's access units are
// byte for byte those of an encoder that had none. Detailed pictures (the
// board's detail pattern) give rate control work; frames at 30 a second and
// the field split's line-doubled fields at 60 a second, as the video thread
// configures and feeds the encoder, and with B pictures, whose warm-up is a
// longer one. (The grey pictures encoded through the
// caller's own encoder left its rate control a full buffer: at 4 Mbit/s its
// first IDR was 3.4 times as large and the first second of video 6.5 Mbit.)
TEST_F(H264Encoder, TheWarmUpLeavesTheAccessUnitsAsTheyAreWithoutIt)
{
    struct Case {
        const char *name;
        int bitRate;
        bool fields;
        bool interlaced;  // coded as interlaced content (the command line's --Interlaced 1)
        int bFrames;
    } cases[] = {
        {"frames at 1 Mbit/s", 1000000, false, false, 0},
        {"frames at 4 Mbit/s", 4000000, false, false, 0},
        {"fields at 1 Mbit/s", 1000000, true, false, 0},
        {"fields at 4 Mbit/s", 4000000, true, false, 0},
        {"interlaced frames at 1 Mbit/s", 1000000, false, true, 0},
        {"interlaced frames at 4 Mbit/s", 4000000, false, true, 0},
        {"frames with 2 B pictures at 4 Mbit/s", 4000000, false, false, 2},
        {"fields with 2 B pictures at 1 Mbit/s", 1000000, true, false, 2},
    };
    constexpr int kAccessUnits = 90;
    board::prepare_detail_textures();
    std::vector<uint8_t> picture(kPictureBytes);
    // The access units of one encoder, with or without the warm-up.
    auto encode_all = [&](const Case &c, bool warmUp) {
        simdsp::h264enc_warm_up(warmUp);
        h264_ext_params p = create_params(c.bitRate);
        if (c.interlaced)
            p.videncParams.inputContentType = IVIDEO_INTERLACED;
        h264_ext_dyn_params d = dyn_params(c.bitRate, 30);
        d.videncDynamicParams.refFrameRate = d.videncDynamicParams.targetFrameRate = c.fields ? 60000 : 30000;
        d.videncDynamicParams.interFrameInterval = c.bFrames;
        enc_ = VIDENC1_create(engine_, "h264enc_1080p", &p.videncParams);
        VIDENC1_Status status;
        std::memset(&status, 0, sizeof status);
        status.size = sizeof status;
        simdsp::server_take_trace();
        EXPECT_EQ(VIDENC1_control(enc_, XDM_SETPARAMS, &d.videncDynamicParams, &status), VIDENC1_EOK) << c.name;
        EXPECT_EQ(VIDENC1_control(enc_, XDM_GETBUFINFO, &d.videncDynamicParams, &status), VIDENC1_EOK) << c.name;
        // The simulated DSP's trace says whether the warm-up ran: the run
        // without it is one.
        EXPECT_EQ(simdsp::server_take_trace().find("warmed up") != std::string::npos, warmUp) << c.name;
        simdsp::h264enc_warm_up(true);
        bufInfo_ = status.bufInfo;
        std::vector<std::string> units;
        for (int n = 0; n < kAccessUnits; ++n) {
            if (!c.fields) {
                board::draw_picture(in_, kPictureBytes, kWidth, kHeight, kPitch, n, board::Pattern::detail);
            } else {
                // Field n % 2 of picture n / 2, each of its lines twice, as the
                // field split hands them to the encoder.
                if (n % 2 == 0)
                    board::draw_picture(picture.data(), kPictureBytes, kWidth, kHeight, kPitch, n / 2,
                                        board::Pattern::detail);
                for (int line = 0; line < kHeight; ++line)
                    for (size_t plane : {size_t{0}, size_t{kChromaOffset}})
                        std::memcpy(in_ + plane + line * kPitch,
                                    picture.data() + plane + (line / 2 * 2 + n % 2) * kPitch, kPitch);
            }
            int bytes = 0;
            EXPECT_EQ(encode(&bytes), VIDENC1_EOK) << c.name << ", access unit " << n;
            units.emplace_back(reinterpret_cast<const char *>(out_), static_cast<size_t>(bytes));
        }
        VIDENC1_delete(enc_);
        enc_ = nullptr;
        return units;
    };
    for (const Case &c : cases) {
        const std::vector<std::string> without = encode_all(c, false);
        const std::vector<std::string> with = encode_all(c, true);
        ASSERT_EQ(with.size(), without.size());
        int differing = 0;
        for (size_t n = 0; n < with.size(); ++n) {
            ASSERT_EQ(without[n].empty(), static_cast<int>(n) < c.bFrames) << c.name << ", access unit " << n;
            if (with[n] != without[n] && differing++ < 3)
                ADD_FAILURE() << c.name << ", access unit " << n << ": " << with[n].size() << " bytes, without the warm-up "
                              << without[n].size();
        }
        EXPECT_EQ(differing, 0) << c.name << ": access units that differ of " << with.size();
    }
}

TEST_F(H264Encoder, BitRateHoldsOverTenSeconds)
{
    const int bitRate = 2000000;
    create(bitRate, 30);
    int64_t total = 0;
    const int pictures = 300;  // ten seconds at 30 pictures per second
    for (int n = 0; n < pictures; ++n) {
        draw(in_, n, 12);
        int bytes = 0;
        ASSERT_EQ(encode(&bytes), VIDENC1_EOK);
        total += bytes;
    }
    double rate = static_cast<double>(total) * 8 / (pictures / 30.0);
    EXPECT_NEAR(rate, bitRate, bitRate * 0.1) << "measured " << rate << " bit/s";
}

TEST_F(H264Encoder, MalformedRecordsAndBuffersAreRefused)
{
    create(4000000, 30);
    draw(in_, 0, 0);
    struct Case {
        const char *rule;
        int inArgsSize;
        int outArgsSize;
        bool heapInput;
        int lumaSize;
    } cases[] = {
        {"input arguments of 16 bytes", 16, 120, false, 0},
        {"output arguments of 116 bytes", 12, 116, false, 0},
        {"input not contiguous memory", 12, 120, true, 0},
        {"luma buffer too small for the pitch", 12, 120, false, kWidth * kHeight},
    };
    std::vector<uint8_t> heap(kPictureBytes);
    for (const Case &c : cases) {
        IVIDEO1_BufDescIn in = in_desc(in_);
        if (c.lumaSize)
            in.bufDesc[0].bufSize = c.lumaSize;
        // Heap memory may lie above 4 GiB: give the DSP a stack copy's view only
        // when it fits a 32-bit address; the refusal is what counts.
        if (c.heapInput && reinterpret_cast<uintptr_t>(heap.data()) + kPictureBytes <= UINT32_MAX) {
            in.bufDesc[0].buf = heap.data();
            in.bufDesc[1].buf = heap.data() + kChromaOffset;
        } else if (c.heapInput) {
            in.bufDesc[0].buf = in_ + kPictureBytes - 100;  // runs past the block
        }
        XDAS_Int8 *bufs[1] = {out_};
        XDAS_Int32 sizes[1] = {static_cast<XDAS_Int32>(kOutBytes)};
        XDM_BufDesc out = {bufs, 1, sizes};
        VIDENC1_InArgs inArgs;
        std::memset(&inArgs, 0, sizeof inArgs);
        inArgs.size = c.inArgsSize;
        VIDENC1_OutArgs outArgs;
        std::memset(&outArgs, 0, sizeof outArgs);
        outArgs.size = c.outArgsSize;
        EXPECT_EQ(VIDENC1_process(enc_, &in, &out, &inArgs, &outArgs), VIDENC1_EFAIL) << c.rule;
        EXPECT_NE(outArgs.extendedError, 0) << c.rule;
        EXPECT_EQ(outArgs.bytesGenerated, 0) << c.rule;
    }
    // The encoder still works afterwards.
    int bytes = 0;
    EXPECT_EQ(encode(&bytes), VIDENC1_EOK);
    EXPECT_GT(bytes, 0);

    XDAS_Int8 *bufs[1] = {out_};
    XDAS_Int32 sizes[1] = {16};
    XDM_BufDesc tiny = {bufs, 1, sizes};
    IVIDEO1_BufDescIn in = in_desc(in_);
    VIDENC1_InArgs inArgs = {12, 0, 1};
    VIDENC1_OutArgs outArgs;
    std::memset(&outArgs, 0, sizeof outArgs);
    outArgs.size = sizeof outArgs;
    EXPECT_EQ(VIDENC1_process(enc_, &in, &tiny, &inArgs, &outArgs), VIDENC1_EFAIL) << "output buffer too small";
    EXPECT_TRUE(outArgs.extendedError & XDM_INSUFFICIENTDATA);
}

TEST_F(H264Encoder, CreateAndControlRecordsOfWrongSizeAreRefused)
{
    struct Case {
        const char *rule;
        int size;
        bool created;
    } creates[] = {
        {"create record of 48 bytes", 48, true},
        {"create record of 64 bytes", 64, true},
        {"create record of 60 bytes", 60, false},
        {"create record of 44 bytes", 44, false},
        {"create record of 0 bytes", 0, false},
    };
    for (const Case &c : creates) {
        h264_ext_params p = create_params(4000000);
        p.videncParams.size = c.size;
        VIDENC1_Handle h = VIDENC1_create(engine_, "h264enc_1080p", &p.videncParams);
        EXPECT_EQ(h != nullptr, c.created) << c.rule;
        if (!c.created) {
            EXPECT_EQ(Engine_getLastError(engine_), Engine_ECODECCREATE) << c.rule;
        }
        VIDENC1_delete(h);
    }

    h264_ext_params p = create_params(4000000);
    EXPECT_EQ(VIDENC1_create(engine_, "h264enc_720p", &p.videncParams), nullptr);
    EXPECT_EQ(Engine_getLastError(engine_), Engine_ENOTFOUND);
    EXPECT_EQ(VIDENC1_create(engine_, "mp12_enc", &p.videncParams), nullptr) << "an audio algorithm";
    EXPECT_EQ(Engine_getLastError(engine_), Engine_ENOTFOUND);

    enc_ = VIDENC1_create(engine_, "h264enc_1080p", &p.videncParams);
    ASSERT_NE(enc_, nullptr);
    struct ControlCase {
        const char *rule;
        int dynSize;
        int statusSize;
    } controls[] = {
        {"dynamic record of 124 bytes", 124, 156},
        {"dynamic record of 44 bytes", 44, 156},
        {"status record of 152 bytes", 128, 152},
        {"status record of 160 bytes", 128, 160},
    };
    for (const ControlCase &c : controls) {
        h264_ext_dyn_params d = dyn_params(4000000, 30);
        d.videncDynamicParams.size = c.dynSize;
        VIDENC1_Status status;
        std::memset(&status, 0, sizeof status);
        status.size = c.statusSize;
        EXPECT_EQ(VIDENC1_control(enc_, XDM_SETPARAMS, &d.videncDynamicParams, &status), VIDENC1_EFAIL) << c.rule;
        EXPECT_TRUE(status.extendedError & XDM_UNSUPPORTEDPARAM) << c.rule;
    }
    {
        h264_ext_dyn_params d = dyn_params(4000000, 30);
        d.videncDynamicParams.size = 44;
        VIDENC1_Status status;
        std::memset(&status, 0, sizeof status);
        status.size = sizeof status;
        EXPECT_EQ(VIDENC1_control(enc_, XDM_GETBUFINFO, &d.videncDynamicParams, &status), VIDENC1_EFAIL)
            << "buffer request with a dynamic record of 44 bytes";
    }
    int bytes = 0;
    EXPECT_EQ(encode(&bytes), VIDENC1_EFAIL) << "nothing applied yet: no picture size";
}

TEST_F(H264Encoder, ParameterValuesOutsideTheEncoderAreRefused)
{
    struct Case {
        const char *rule;
        void (*change)(h264_ext_params &, h264_ext_dyn_params &);
        bool createFails;
    } cases[] = {
        {"profile 88", [](h264_ext_params &p, h264_ext_dyn_params &) { p.profileIdc = 88; }, true},
        {"UYVY input", [](h264_ext_params &p, h264_ext_dyn_params &) { p.videncParams.inputChromaFormat = 4; }, true},
        {"odd width", [](h264_ext_params &, h264_ext_dyn_params &d) { d.videncDynamicParams.inputWidth = 703; }, false},
        {"above 1080 lines", [](h264_ext_params &, h264_ext_dyn_params &d) { d.videncDynamicParams.inputHeight = 1200; },
         false},
        {"no frame rate", [](h264_ext_params &, h264_ext_dyn_params &d) {
             d.videncDynamicParams.refFrameRate = d.videncDynamicParams.targetFrameRate = 0; }, false},
        {"B pictures beyond the create maximum",
         [](h264_ext_params &, h264_ext_dyn_params &d) { d.videncDynamicParams.interFrameInterval = 4; }, false},
        {"B pictures in baseline", [](h264_ext_params &p, h264_ext_dyn_params &d) {
             p.profileIdc = 66; d.videncDynamicParams.interFrameInterval = 1; }, false},
    };
    for (const Case &c : cases) {
        h264_ext_params p = create_params(4000000);
        h264_ext_dyn_params d = dyn_params(4000000, 30);
        c.change(p, d);
        VIDENC1_Handle h = VIDENC1_create(engine_, "h264enc_1080p", &p.videncParams);
        if (c.createFails) {
            EXPECT_EQ(h, nullptr) << c.rule;
            continue;
        }
        ASSERT_NE(h, nullptr) << c.rule;
        VIDENC1_Status status;
        std::memset(&status, 0, sizeof status);
        status.size = sizeof status;
        EXPECT_EQ(VIDENC1_control(h, XDM_SETPARAMS, &d.videncDynamicParams, &status), VIDENC1_EFAIL) << c.rule;
        VIDENC1_delete(h);
    }
}

TEST_F(H264Encoder, BPicturesDelayTheOutputByTheirCount)
{
    h264_ext_params p = create_params(4000000);
    enc_ = VIDENC1_create(engine_, "h264enc_1080p", &p.videncParams);
    ASSERT_NE(enc_, nullptr);
    h264_ext_dyn_params d = dyn_params(4000000, 30);
    d.videncDynamicParams.interFrameInterval = 2;
    VIDENC1_Status status;
    std::memset(&status, 0, sizeof status);
    status.size = sizeof status;
    ASSERT_EQ(VIDENC1_control(enc_, XDM_SETPARAMS, &d.videncDynamicParams, &status), VIDENC1_EOK);
    ASSERT_EQ(VIDENC1_control(enc_, XDM_GETBUFINFO, &d.videncDynamicParams, &status), VIDENC1_EOK);
    bufInfo_ = status.bufInfo;
    std::vector<int> types;
    int empty = 0;
    for (int n = 0; n < 12; ++n) {
        draw(in_, n, 4);
        int bytes = 0;
        VIDENC1_OutArgs outArgs;
        ASSERT_EQ(encode(&bytes, &outArgs), VIDENC1_EOK);
        if (bytes == 0)
            ++empty;
        else
            types.push_back(outArgs.encodedFrameType);
    }
    EXPECT_EQ(empty, 2);
    EXPECT_NE(std::find(types.begin(), types.end(), IVIDEO_B_FRAME), types.end());
}

}  // namespace

namespace {

TEST_F(H264Encoder, InterlacedInputKeepsEachFieldsChroma)
{
    h264_ext_params p = create_params(8000000);
    p.videncParams.inputContentType = IVIDEO_INTERLACED;
    enc_ = VIDENC1_create(engine_, "h264enc_1080p", &p.videncParams);
    ASSERT_NE(enc_, nullptr);
    h264_ext_dyn_params d = dyn_params(8000000, 30);
    VIDENC1_Status status;
    std::memset(&status, 0, sizeof status);
    status.size = sizeof status;
    ASSERT_EQ(VIDENC1_control(enc_, XDM_SETPARAMS, &d.videncDynamicParams, &status), VIDENC1_EOK);
    ASSERT_EQ(VIDENC1_control(enc_, XDM_GETBUFINFO, &d.videncDynamicParams, &status), VIDENC1_EOK);
    bufInfo_ = status.bufInfo;

    // Lines of the top field carry Cb 80, those of the bottom field Cb 180.
    draw(in_, 0, 0);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; x += 2)
            in_[kChromaOffset + y * kPitch + x] = y % 2 == 0 ? 80 : 180;
    Decoder decoder;
    int bytes = 0;
    ASSERT_EQ(encode(&bytes), VIDENC1_EOK);
    AVFrame *f = decoder.decode(reinterpret_cast<const uint8_t *>(out_), bytes);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->interlaced_frame);
    EXPECT_TRUE(f->top_field_first);
    double top = 0, bottom = 0;
    for (int y = 0; y < kHeight / 2; y += 2)
        for (int x = 0; x < kWidth / 2; x += 4) {
            top += f->data[1][y * f->linesize[1] + x];
            bottom += f->data[1][(y + 1) * f->linesize[1] + x];
        }
    const double samples = (kHeight / 4) * (kWidth / 8);
    EXPECT_NEAR(top / samples, 80, 4) << "chroma lines of the top field";
    EXPECT_NEAR(bottom / samples, 180, 4) << "chroma lines of the bottom field";
}

}  // namespace

namespace {

// The first byte after the start code and header of the first NAL unit of
// `type` in an access unit, or null.
const uint8_t *nal_payload(const uint8_t *au, int size, int type)
{
    for (int i = 0; i + 4 < size; ++i)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1f) == type)
            return au + i + 4;
    return nullptr;
}

TEST_F(H264Encoder, ProfileLevelAndEntropyModeReachTheParameterSets)
{
    struct Case {
        const char *rule;
        int profile, level, entropy;
        int spsProfile, spsLevel, ppsCabac;
    } cases[] = {
        {"high, level 4.0, CABAC", 100, 40, 1, 100, 40, 1},
        {"main, level 3.0, CAVLC", 77, 30, 0, 77, 30, 0},
        {"main, level 3.1, CABAC", 77, 31, 1, 77, 31, 1},
        {"baseline asks CABAC, gets CAVLC", 66, 30, 1, 66, 30, 0},
    };
    draw(in_, 0, 0);
    for (const Case &c : cases) {
        h264_ext_params p = create_params(4000000);
        p.profileIdc = c.profile;
        p.levelIdc = c.level;
        p.EntropyCodingMode = c.entropy;
        enc_ = VIDENC1_create(engine_, "h264enc_1080p", &p.videncParams);
        ASSERT_NE(enc_, nullptr) << c.rule;
        h264_ext_dyn_params d = dyn_params(4000000, 30);
        VIDENC1_Status status;
        std::memset(&status, 0, sizeof status);
        status.size = sizeof status;
        ASSERT_EQ(VIDENC1_control(enc_, XDM_SETPARAMS, &d.videncDynamicParams, &status), VIDENC1_EOK) << c.rule;
        ASSERT_EQ(VIDENC1_control(enc_, XDM_GETBUFINFO, &d.videncDynamicParams, &status), VIDENC1_EOK) << c.rule;
        bufInfo_ = status.bufInfo;
        int bytes = 0;
        ASSERT_EQ(encode(&bytes), VIDENC1_EOK) << c.rule;
        const auto *au = reinterpret_cast<const uint8_t *>(out_);
        const uint8_t *sps = nal_payload(au, bytes, 7);
        const uint8_t *pps = nal_payload(au, bytes, 8);
        ASSERT_NE(sps, nullptr) << c.rule;
        ASSERT_NE(pps, nullptr) << c.rule;
        EXPECT_EQ(sps[0], c.spsProfile) << c.rule;
        EXPECT_EQ(sps[2], c.spsLevel) << c.rule;
        // pic_parameter_set_id 0 and seq_parameter_set_id 0 are one bit each.
        ASSERT_EQ(pps[0] & 0xc0, 0xc0) << c.rule;
        EXPECT_EQ((pps[0] >> 5) & 1, c.ppsCabac) << c.rule;
        VIDENC1_delete(enc_);
        enc_ = nullptr;
    }
}

}  // namespace
