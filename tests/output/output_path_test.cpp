// The output path end to end: real H.264 access units (libx264) through the
// video writer with captions sent on the System V queue, real Layer II frames
// through the audio entry, out of the simulated streaming driver as UDP
// datagrams on loopback; then an independent decoder judges the stream.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "core/shared_state.h"
#include "output/mpegts.h"
#include "output/status_xml.h"
#include "output/streamer.h"
#include "output/udp.h"
#include "output/video_writer.h"
#include "platform/board/settings.h"
#include "platform/dmai/Buffer.h"
#include "tests/eventually.h"
#include "video/captions.h"

namespace {

constexpr int kWidth = 704, kHeight = 480;
// The checks at the end use these counts: ffprobe must list exactly kPictures frames, and only the
// first kCaptionedPictures pictures, each preceded by one caption message, may carry caption side
// data.
constexpr int kPictures = 60;
constexpr int kCaptionedPictures = 20;

// ---- Encoders of the test (libavcodec) -------------------------------------

struct Encoder {
    AVCodecContext *ctx = nullptr;
    AVFrame *frame = nullptr;
    AVPacket *pkt = nullptr;
    ~Encoder()
    {
        avcodec_free_context(&ctx);
        av_frame_free(&frame);
        av_packet_free(&pkt);
    }
    // Sends one frame (or null to drain) and collects what comes out.
    std::vector<std::vector<uint8_t>> encode(AVFrame *in)
    {
        std::vector<std::vector<uint8_t>> out;
        if (avcodec_send_frame(ctx, in) < 0)
            return out;
        // Collects every packet the encoder has ready and stops when it wants more input. The test
        // never drains, so it relies on each picture coming out in its own call, which the
        // zerolatency tuning and the absence of B-frames give.
        while (avcodec_receive_packet(ctx, pkt) == 0) {
            out.emplace_back(pkt->data, pkt->data + pkt->size);
            av_packet_unref(pkt);
        }
        return out;
    }
};

std::unique_ptr<Encoder> h264_encoder()
{
    auto e = std::make_unique<Encoder>();
    const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr)
        return nullptr;
    e->ctx = avcodec_alloc_context3(codec);
    e->ctx->width = kWidth;
    e->ctx->height = kHeight;
    e->ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    // One tick of 1001/30000 s per picture, so the frame pts counts pictures; in the stream's 90
    // kHz clock that tick is 90000 × 1001 / 30000 = 3003, the step the test adds per picture.
    e->ctx->time_base = {1001, 30000};
    e->ctx->framerate = {30000, 1001};
    // No B-frames keeps decode order equal to display order, so each access unit handed to
    // video_write belongs to the picture whose pts goes with it.
    e->ctx->gop_size = 30;
    e->ctx->max_b_frames = 0;
    e->ctx->bit_rate = 2000000;
    av_opt_set(e->ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(e->ctx->priv_data, "tune", "zerolatency", 0);
    if (avcodec_open2(e->ctx, codec, nullptr) < 0)
        return nullptr;
    e->frame = av_frame_alloc();
    e->frame->format = AV_PIX_FMT_YUV420P;
    e->frame->width = kWidth;
    e->frame->height = kHeight;
    av_frame_get_buffer(e->frame, 0);
    e->pkt = av_packet_alloc();
    return e;
}

std::unique_ptr<Encoder> mp2_encoder()
{
    auto e = std::make_unique<Encoder>();
    const AVCodec *codec = avcodec_find_encoder_by_name("mp2");
    e->ctx = avcodec_alloc_context3(codec);
    e->ctx->sample_rate = 48000;
    e->ctx->sample_fmt = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&e->ctx->ch_layout, 2);
    e->ctx->bit_rate = 192000;
    if (avcodec_open2(e->ctx, codec, nullptr) < 0)
        return nullptr;
    e->frame = av_frame_alloc();
    e->frame->format = AV_SAMPLE_FMT_S16;
    // At 48 kHz a 1152-sample frame lasts 24 ms, which in the 90 kHz clock is 1152 × 90000 / 48000
    // = 2160, the audio PTS step used in the test.
    e->frame->nb_samples = e->ctx->frame_size;  // 1152
    av_channel_layout_copy(&e->frame->ch_layout, &e->ctx->ch_layout);
    e->frame->sample_rate = 48000;
    av_frame_get_buffer(e->frame, 0);
    e->pkt = av_packet_alloc();
    return e;
}

void draw_picture(AVFrame *f, int n)
{
    // The encoder may still reference the previous picture's buffers; this gives the frame buffers
    // that can be overwritten.
    av_frame_make_writable(f);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            f->data[0][y * f->linesize[0] + x] = uint8_t(x + y + 4 * n);
    for (int y = 0; y < kHeight / 2; ++y)
        for (int x = 0; x < kWidth / 2; ++x) {
            f->data[1][y * f->linesize[1] + x] = uint8_t(128 + x / 4);
            f->data[2][y * f->linesize[2] + x] = uint8_t(128 + y / 4 - n);
        }
    f->pts = n;
}

void fill_tone(AVFrame *f, int n)
{
    av_frame_make_writable(f);
    auto *s = reinterpret_cast<int16_t *>(f->data[0]);
    for (int i = 0; i < f->nb_samples; ++i) {
        // Time counts samples from the start of frame 0, so the tones run on across frame
        // boundaries: frame 2 starts at sample 2304, 48 ms in.
        double t = double(n * f->nb_samples + i) / 48000.0;
        s[2 * i] = int16_t(8000 * std::sin(2 * M_PI * 1000 * t));
        s[2 * i + 1] = int16_t(8000 * std::sin(2 * M_PI * 500 * t));
    }
    f->pts = int64_t(n) * f->nb_samples;
}

// ---- Receiver of the datagrams -----------------------------------------------

class Receiver {
public:
    Receiver()
    {
        sock_ = socket(AF_INET, SOCK_DGRAM, 0);
        // 8 MiB lets the whole run wait in the socket if the thread falls behind; SO_RCVBUFFORCE
        // needs CAP_NET_ADMIN, and without it SO_RCVBUF is tried, which the kernel caps at its
        // rmem_max.
        int size = 8 << 20;
        if (setsockopt(sock_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
            setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(sock_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(sock_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        // The 200 ms timeout makes recv return now and then, so the loop sees stop_; without it
        // the join could wait for a datagram that never comes.
        timeval tv{0, 200000};
        setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // datagrams_ is written only by this thread until finish or the destructor has joined it,
        // which is why reading it there needs no lock.
        thread_ = std::thread([this] {
            char buf[2048];
            while (!stop_) {
                ssize_t n = recv(sock_, buf, sizeof buf, 0);
                if (n > 0)
                    datagrams_.emplace_back(buf, size_t(n));
            }
        });
    }
    ~Receiver()
    {
        stop_ = true;
        thread_.join();
        close(sock_);
    }
    // Stops, then takes what still waits in the socket: the driver sends each
    // datagram before its write returns, so every one is there, however late
    // the receiving thread ran.
    std::vector<std::string> finish()
    {
        stop_ = true;
        thread_.join();
        // join on a thread that is not joinable throws, so an empty thread is put in place for the
        // destructor to join.
        thread_ = std::thread([] {});
        char buf[2048];
        for (ssize_t n; (n = recv(sock_, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
            datagrams_.emplace_back(buf, size_t(n));
        return std::move(datagrams_);
    }
    int port() const { return port_; }

private:
    int sock_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<std::string> datagrams_;
    std::thread thread_;
};

// ---- Helpers -------------------------------------------------------------------

using testwait::eventually;

// Gives the process its own System V IPC namespace, so the caption queue at CC_MAILBOX_KEY is new
// and shares its key with no queue of another process or earlier run. Plain unshare needs
// CAP_SYS_ADMIN; otherwise a user namespace is created with it, in which the process holds that
// capability.
bool enter_private_ipc_namespace()
{
    if (unshare(CLONE_NEWIPC) == 0)
        return true;
    // Read before the unshare: inside the new user namespace these ids show as the overflow id
    // until the maps are written.
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWIPC) != 0)
        return false;
    // Linux lets an unprivileged process write gid_map only after setgroups holds deny.
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << uid << ' ' << uid << " 1";
    std::ofstream("/proc/self/gid_map") << gid << ' ' << gid << " 1";
    return true;
}

// What the caption source on the device does: one message of type 1.
void send_caption(const uint8_t (&cc)[4], uint16_t seq)
{
    // The long message type comes first and is not counted in the size given to msgsnd; the body
    // is the four caption bytes, seq low byte then high byte, and two zero bytes.
    struct {
        long mtype;
        uint8_t body[8];
    } m{1, {cc[0], cc[1], cc[2], cc[3], uint8_t(seq), uint8_t(seq >> 8), 0, 0}};
    msgsnd(msgget(CC_MAILBOX_KEY, 0), &m, sizeof m.body, 0);
}

std::string run(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

int count(const std::string &text, const std::string &what)
{
    int n = 0;
    // The search resumes one character after each match, so overlapping matches count: "aa" in
    // "aaa" gives 2.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

int pid_of(const std::string &d, size_t packet)
{
    // The 13-bit PID from bytes 1 and 2 of the packet at index packet in a datagram; bytes 0x41
    // 0x00 give 0x100.
    return (uint8_t(d[packet * 188 + 1]) & 0x1F) << 8 | uint8_t(d[packet * 188 + 2]);
}

TEST(OutputPath, RealAccessUnitsCaptionsAndAudioMakeAStreamAnyDecoderPlays)
{
    // Must come before any thread starts: unshare with CLONE_NEWUSER fails in a process with more
    // than one thread, and the receiver and caption threads are created below.
    ASSERT_TRUE(enter_private_ipc_namespace()) << "the caption queue needs a private IPC namespace";
    auto video = h264_encoder();
    auto audio = mp2_encoder();
    ASSERT_TRUE(video && audio) << "libx264 and mp2 encoders of libavcodec";

    std::string dir = std::string(::testing::TempDir()) + "output-path-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string ts_file = dir + "/stream.ts";

    board::power_up(board::Settings{});
    Receiver receiver;

    // What the start-up and the video thread do before the first picture.
    pthread_t cc_thread;
    ASSERT_EQ(pthread_create(&cc_thread, nullptr, ccThrFxn, nullptr), 0);
    ASSERT_TRUE(eventually([] { return msgget(CC_MAILBOX_KEY, 0) >= 0; })) << "the caption receiver opens its queue";
    status_set_root_name("KorvelQXM");
    cc_sei_init(20);
    udp_ttl = 64;
    const std::string port = std::to_string(receiver.port());
    ASSERT_EQ(kudp_setup("127.0.0.1", "127.0.0.1", port.c_str(), "64", "5000000"), 0);
    ASSERT_EQ(open_output("127.0.0.1", port.c_str()), 0);

    // The picture clock one second ahead of the driver's, as in the system.
    const uint64_t base = kudp_get_pcr() / 300 + 90000;
    // base divides the driver's 27 MHz PCR by 300 into 90 kHz ticks and adds 90000; a PCR of
    // 27,000,000 gives 90000 + 90000 = 180000.
    Buffer_Handle au_buf = Buffer_create(1 << 20, &Buffer_Attrs_DEFAULT);
    int audio_frames = 0;
    uint64_t audio_pts = base;
    auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < kPictures; ++n) {
        uint64_t pts = base + 3003 * uint64_t(n);
        if (n < kCaptionedPictures) {
            const uint8_t cc[4] = {0x94, 0x2C, 0x80, 0x80};
            send_caption(cc, uint16_t(n));
            // Waits until the caption thread has moved the message into gblSdccb, so video_write
            // finds it with this picture; otherwise it could land on a later one and the count of
            // captioned frames could be off.
            ASSERT_TRUE(eventually([] { return frm_buf_check(&gblSdccb) > 0; })) << "caption " << n;
        }
        draw_picture(video->frame, n);
        for (auto &au : video->encode(video->frame)) {
            memcpy(Buffer_getUserPtr(au_buf), au.data(), au.size());
            Buffer_setNumBytesUsed(au_buf, int32_t(au.size()));
            ASSERT_EQ(video_write(au_buf, pts), 0);
        }
        // Audio frames up to this picture's time.
        while (audio_pts <= pts) {
            // Audio frames go out while audio_pts ≤ pts: picture 0 gets the frame at base, picture
            // 1 (base + 3003) the one at base + 2160, and base + 4320 waits. Up to the last pts,
            // base + 177177, that is 83 frames.
            fill_tone(audio->frame, audio_frames);
            for (auto &frame : audio->encode(audio->frame))
                mux_write_audio(0, frame.data(), int(frame.size()), audio_pts);
            audio_pts += 2160;
            ++audio_frames;
        }
        // Sleeping to absolute deadlines paces pictures at 33367 µs, about 1001/30000 s, like a
        // live source, and a late picture does not delay the later ones.
        std::this_thread::sleep_until(start + std::chrono::microseconds(33367 * (n + 1)));
    }
    std::vector<std::string> datagrams = receiver.finish();
    Buffer_delete(au_buf);
    gbl_set_quit();
    // The empty caption is sent after the quit flag is set, so the caption thread's next message
    // comes after the flag; the join then waits for the thread to end.
    send_caption({0, 0, 0, 0}, 0);
    pthread_join(cc_thread, nullptr);

    // Every datagram: seven packets, the payload packets of one PES only.
    ASSERT_GT(datagrams.size(), size_t(kPictures * 2));
    // The datagrams go into one file in arrival order, so ffprobe and ffmpeg read exactly what the
    // receiver got. The PES count expected below is one video and one private PES per picture plus
    // one per audio frame.
    std::ofstream out(ts_file, std::ios::binary);
    int pes_starts = 0;
    for (size_t i = 0; i < datagrams.size(); ++i) {
        const std::string &d = datagrams[i];
        out << d;
        ASSERT_EQ(d.size(), 1316u) << "datagram " << i;
        int pid = -1, starts = 0;
        for (size_t k = 0; k < 7; ++k) {
            ASSERT_EQ(uint8_t(d[k * 188]), 0x47);
            int p = pid_of(d, k);
            bool payload = uint8_t(d[k * 188 + 3]) & 0x10;
            if (p == 0x1FFF || p == 0 || p == 0x0FFF || !payload)
                continue;  // null, PAT, PMT, and the driver's PCR-only packets
            if (uint8_t(d[k * 188 + 1]) & 0x40)
                ++starts;
            if (pid < 0)
                pid = p;
            EXPECT_EQ(p, pid) << "datagram " << i << " mixes PIDs";
        }
        EXPECT_LE(starts, 1) << "datagram " << i << " holds the start of two PES";
        pes_starts += starts;
    }
    out.close();
    // With 60 pictures and 83 audio frames that is 120 + 83 = 203.
    EXPECT_EQ(pes_starts, 2 * kPictures + audio_frames) << "every PES ends its own datagram, none lost";

    // ffprobe lists the three streams on their PIDs.
    std::string streams = run("ffprobe -v error -show_entries stream=id,codec_type,codec_name "
                              "-of compact " + ts_file + " 2>&1");
    EXPECT_NE(streams.find("codec_name=h264|codec_type=video|id=0x100"), std::string::npos) << streams;
    EXPECT_NE(streams.find("codec_name=mp2|codec_type=audio|id=0x200"), std::string::npos) << streams;
    EXPECT_NE(streams.find("id=0x264"), std::string::npos) << streams;

    // Both decode without a single complaint.
    std::string decode = run("ffmpeg -nostdin -v warning -i " + ts_file + " -map 0:v -map 0:a -f null - 2>&1");
    // With -v warning ffmpeg prints only warnings and errors, so any text at all fails the decode
    // of both streams.
    EXPECT_EQ(decode, "");
    if (::testing::Test::HasFailure())
        printf("stream kept in %s\n", ts_file.c_str());

    // The A/53 captions reach the decoder as side data of the captioned pictures.
    std::string frames = run("ffprobe -v error -select_streams v -show_frames -show_entries "
                             "frame=pts:frame_side_data=side_data_type -of compact " + ts_file + " 2>&1");
    // The compact output has one line per side data entry and one starting "frame|" per frame, so
    // side data is counted against captioned pictures and frames against pictures sent.
    EXPECT_EQ(count(frames, "ATSC A53 Part 4 Closed Captions"), kCaptionedPictures) << frames.substr(0, 2000);
    EXPECT_EQ(count(frames, "frame|"), kPictures);

    if (!::testing::Test::HasFailure())
        system(("rm -rf " + dir).c_str());
}

}  // namespace
