// Datagram records to the kernel streaming driver: record header bytes, kind
// and sequence rules, the missing device, the protocol's socket side, and the
// whole output path through the simulated /dev/kudp to a loopback receiver.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "output/mpegts.h"
#include "output/udp.h"
#include "platform/board/dev.h"
#include "platform/board/kudp.h"
#include "platform/board/settings.h"
#include "tests/eventually.h"
#include "tests/output/mux_test_util.h"

using namespace muxtest;

namespace {

Bytes header_bytes(uint8_t kind, uint8_t seq, uint64_t pts)
{
    Bytes b(10);
    kudp_record_header_put(b.data(), KudpRecordHeader{kind, seq, pts});
    return b;
}

TEST(KudpRecord, HeaderLayout)
{
    const Bytes bytes = {0x02, 0xFE, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(header_bytes(2, 0xFE, 0x0102030405060708ULL), bytes);
    KudpRecordHeader h = kudp_record_header_get(bytes.data());
    EXPECT_EQ(h.kind, 2);
    EXPECT_EQ(h.seq, 0xFE);
    EXPECT_EQ(h.pts, 0x0102030405060708ULL);
}

// The output of the system, over a record sink that stands in for the driver:
// a datagram socket pair whose first end is the driver's descriptor.
class Records : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_mux_globals();
        kudp_last_pts = 0;
        kudp_seq = 0;
        udp_is_multicast = 0;
        udp_ttl = 1;
        close_kudp();
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sink), 0);
        kudp_fd = sink[0];
    }

    void TearDown() override
    {
        close_output();
        if (sink[0] >= 0 && kudp_fd != sink[0])
            ::close(sink[0]);
        close_kudp();
        if (sink[1] >= 0)
            ::close(sink[1]);
    }

    void close_output()
    {
        if (s == nullptr)
            return;
        url_fclose(&s->pb);  // the protocol's socket holds local port 1234
        for (unsigned i = 0; i < s->nb_streams; ++i) {
            av_freep(&s->streams[i]->priv_data);
            avcodec_free_context(&s->streams[i]->codec);
            av_freep(&s->streams[i]);
        }
        mpegts_write_trailer(s);
        av_freep(&s->priv_data);
        av_freep(&s);
    }

    static void close_kudp()
    {
        if (kudp_fd >= 0)
            dev::close(kudp_fd);
        kudp_fd = -1;
    }

    // The output as the stream set-up builds it: "zandor.ts", the udp URL,
    // one H.264 stream, the header written.
    void open_output(const char *url = "udp:127.0.0.1:5004")
    {
        av_register_all();
        s = av_alloc_format_context();
        s->oformat = guess_format(nullptr, "zandor.ts", nullptr);
        ASSERT_EQ(s->oformat, &mpegts_muxer);
        ASSERT_EQ(url_fopen(&s->pb, url, URL_WRONLY), 0);
        AVFormatParameters ap{};
        ASSERT_EQ(av_set_parameters(s, &ap), 0);
        AVStream *st = av_new_stream(s, 0);
        st->codec->codec_type = CODEC_TYPE_VIDEO;
        st->codec->codec_id = CODEC_ID_H264;
        ts_mux_rate = 5000000;
        ASSERT_EQ(av_write_header(s), 0);
    }

    void picture(size_t size, int64_t pts, int64_t dts)
    {
        const Bytes au = counting(size);
        AVPacket pkt{};
        pkt.data = const_cast<uint8_t *>(au.data());
        pkt.size = int(size);
        pkt.pts = pts;
        pkt.dts = dts;
        s->oformat->write_packet(s, &pkt);
    }

    // Every record written to the sink so far.
    std::vector<Bytes> records()
    {
        std::vector<Bytes> out;
        uint8_t buf[2000];
        for (;;) {
            ssize_t n = ::recv(sink[1], buf, sizeof(buf), MSG_DONTWAIT);
            if (n < 0)
                break;
            out.emplace_back(buf, buf + n);
        }
        return out;
    }

    int sink[2] = {-1, -1};
    AVFormatContext *s = nullptr;
};

TEST_F(Records, HeaderRecordIsVideoKindWithSeq1AndPts0)
{
    open_output();
    EXPECT_EQ(s->pb.buffer_size, 1316);
    EXPECT_EQ(s->pb.is_streamed, 1);
    auto r = records();
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].size(), 1326u);
    EXPECT_EQ(slice(r[0], 0, 10), Bytes({0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(slice(r[0], 10, 5), Bytes({0x47, 0x40, 0x00, 0x11, 0x00}));
    EXPECT_EQ(slice(r[0], 10 + 188, 5), Bytes({0x47, 0x4F, 0xFF, 0x11, 0x00}));
}

TEST_F(Records, KindAndSequenceOfThePesOfPictures)
{
    open_output();
    records();
    picture(165 + 9 * 184, 3003, 0);  // 10 packets: two records
    const Bytes status = counting(300);
    mpegts_write_private_pes(s, status.data(), int(status.size()), 3003);
    mpegts_write_audio_pes(s, 0, status.data(), 100, 90000);
    picture(100, 6006, 3003);
    auto r = records();
    ASSERT_EQ(r.size(), 5u);
    const Bytes expected[] = {
        {0x00, 0x00, 0xBB, 0x0B, 0, 0, 0, 0, 0, 0},  // first record of the picture
        {0x00, 0x01, 0xBB, 0x0B, 0, 0, 0, 0, 0, 0},
        {0x02, 0x02, 0xBB, 0x0B, 0, 0, 0, 0, 0, 0},  // status document
        {0x01, 0x03, 0xBB, 0x0B, 0, 0, 0, 0, 0, 0},  // audio: the video PTS still
        {0x00, 0x00, 0x76, 0x17, 0, 0, 0, 0, 0, 0},  // next picture
    };
    for (size_t i = 0; i < r.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r[i].size(), 1326u);
        EXPECT_EQ(slice(r[i], 0, 10), expected[i]);
    }
    EXPECT_EQ(pid_of(slice(r[2], 10, 188)), 0x264);
    EXPECT_EQ(pid_of(slice(r[3], 10, 188)), 0x200);
}

TEST_F(Records, SequenceWrapsAndEveryRecordCarriesTheWholePts)
{
    ts_last_pes_pts = 0x1FFFFFFFFLL;
    uint8_t block[1316] = {};
    std::vector<Bytes> r;
    for (int i = 0; i < 258; ++i) {
        ASSERT_EQ(udp_write(nullptr, block, 1316), 1326);
        for (Bytes &b : records())  // keep the sink from filling up
            r.push_back(std::move(b));
    }
    ASSERT_EQ(r.size(), 258u);
    EXPECT_EQ(slice(r[0], 0, 10), header_bytes(0, 0, 0x1FFFFFFFF));
    EXPECT_EQ(slice(r[254], 0, 10), Bytes({0x00, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00}));
    EXPECT_EQ(slice(r[255], 0, 10), header_bytes(0, 0xFF, 0x1FFFFFFFF));
    EXPECT_EQ(slice(r[256], 0, 10), header_bytes(0, 0x00, 0x1FFFFFFFF));
    EXPECT_EQ(slice(r[257], 0, 10), header_bytes(0, 0x01, 0x1FFFFFFFF));
}

TEST_F(Records, KindFollowsThePesWriterPrivateFirst)
{
    struct Case {
        int audio, priv;
        uint8_t kind;
    };
    uint8_t block[188] = {0x47};
    for (Case c : {Case{0, 0, 0}, Case{1, 0, 1}, Case{0, 1, 2}, Case{1, 1, 2}}) {
        ts_audio_pes_active = c.audio;
        ts_private_pes_active = c.priv;
        EXPECT_EQ(udp_write(nullptr, block, 188), 198);
        auto r = records();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0][0], c.kind);
        EXPECT_EQ(slice(r[0], 10, 188), Bytes(block, block + 188));
    }
}

TEST_F(Records, BlockLargerThanTheRecordIsRefusedWithoutCountingIt)
{
    uint8_t block[1317] = {};
    EXPECT_EQ(udp_write(nullptr, block, 1317), -22);
    EXPECT_EQ(udp_write(nullptr, block, -1), -22);
    EXPECT_EQ(kudp_seq, 0);
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(kudp_write_raw(block, 5), 5);
    EXPECT_EQ(records(), std::vector<Bytes>({Bytes(5, 0)}));
}

TEST_F(Records, ProtocolRecordAndSocketSide)
{
    EXPECT_STREQ(udp_protocol.name, "udp");
    EXPECT_EQ(udp_protocol.url_seek, nullptr);
    av_register_all();

    URLContext *h = nullptr;
    ASSERT_EQ(url_open(&h, "udp:127.0.0.1:5004", URL_WRONLY), 0);
    EXPECT_EQ(h->is_streamed, 1);
    EXPECT_EQ(url_get_max_packet_size(h), 1316);
    EXPECT_EQ(udp_get_local_port(h), 1234);
    EXPECT_GE(udp_get_file_handle(h), 0);
    auto *c = static_cast<UDPContext *>(h->priv_data);
    EXPECT_EQ(c->dest_addr_len, 16);
    EXPECT_EQ(c->dest_addr.sin_port, htons(5004));
    EXPECT_EQ(c->dest_addr.sin_addr.s_addr, htonl(0x7F000001));
    EXPECT_EQ(udp_set_remote_url(h, "udp:127.0.0.2:6000"), 0);
    EXPECT_EQ(c->dest_addr.sin_port, htons(6000));
    EXPECT_EQ(udp_set_remote_url(h, "udp:no.such.host.invalid:6000"), 0);
    EXPECT_EQ(c->dest_addr_len, -5);
    EXPECT_EQ(c->dest_addr.sin_port, htons(6000));  // unchanged
    uint8_t buf[16];
    EXPECT_EQ(url_read(h, buf, 16), -5);  // opened write-only
    EXPECT_EQ(url_seek(h, 0, SEEK_SET), -32);
    EXPECT_EQ(url_write(h, buf, 1317), -5);  // above the largest write
    EXPECT_EQ(url_close(h), 0);

    EXPECT_EQ(url_open(&h, "udp:", URL_WRONLY), -5);  // no host for writing
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(udp_hook_noop(-7), -7);
    kudp_set_pcr_pid(0x1234);
    EXPECT_EQ(kudp_pcr_pid, 0x1234);
}

// The bytes a socket's queue of received datagrams takes up.
uint32_t queued_bytes(int fd)
{
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof info;
    EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len), 0);
    return info[SK_MEMINFO_RMEM_ALLOC];
}

TEST_F(Records, ReadSideGathersDatagrams)
{
    av_register_all();
    URLContext *h = nullptr;
    ASSERT_EQ(url_open(&h, "udp:?", URL_RDONLY), 0);  // no host: receive only
    EXPECT_EQ(url_get_max_packet_size(h), 42112);
    int port = udp_get_local_port(h);
    EXPECT_EQ(port, 1234);

    int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(0x7F000001);
    const Bytes a = counting(100), b = counting(50, 100);
    // Both datagrams wait in the socket before the read (which waits without a
    // time limit): the first makes it readable, the second adds to its queue.
    const int fd = udp_get_file_handle(h);
    ::sendto(tx, a.data(), a.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1);  // a hang guard: the datagram is sent already
    const uint32_t first = queued_bytes(fd);
    ::sendto(tx, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
    ::close(tx);
    ASSERT_TRUE(testwait::eventually([&] { return queued_bytes(fd) > first; })) << "the second datagram arrived";
    uint8_t buf[400];
    EXPECT_EQ(url_read(h, buf, sizeof(buf)), 150);
    EXPECT_EQ(Bytes(buf, buf + 150), counting(150));
    EXPECT_EQ(url_close(h), 0);
}

// ------------------------------------------- the simulated streaming driver

// The board clock is stepped and nothing steps it: the driver's PCR timer
// never finds a PCR of its own due, however long the test takes between two
// records, so the datagrams are exactly the records.
class Driver : public Records {
protected:
    void SetUp() override
    {
        Records::SetUp();
        kudp_fd = -1;
        board::Settings settings;
        settings.kudp_present = present;
        settings.clock_stepped = true;
        board::power_up(settings);
    }
    bool present = true;
};

class MissingDriver : public Driver {
protected:
    void SetUp() override
    {
        present = false;
        Driver::SetUp();
    }
};

TEST_F(MissingDriver, EveryRecordReportsTheFailedOpenAndIsLost)
{
    testing::internal::CaptureStdout();
    open_output();
    picture(100, 3003, 0);
    picture(100, 6006, 3003);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "udp_open(): qel_dbg s->is_multicast=0 s->ttl=1\n"
              "open /dev/kudp failed\n"
              "open /dev/kudp failed\n"
              "open /dev/kudp failed\n");
    EXPECT_EQ(kudp_fd, -1);
    EXPECT_EQ(url_ferror(&s->pb), -1);
    EXPECT_EQ(kudp_seq, 0);  // records counted although lost: 1 (header), 0, 0
}

TEST_F(Driver, StreamReachesALoopbackReceiver)
{
    int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(0x7F000001);
    ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(rx, reinterpret_cast<sockaddr *>(&addr), &len);

    // The driver set-up's part: open the device, point it at the receiver.
    testing::internal::CaptureStdout();
    ASSERT_GE(kudp_open_device(1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "open /dev/kudp ok\n");
    dev::ioctl(kudp_fd, board::kudp::set_dst_ip, (unsigned long)htonl(0x7F000001));
    dev::ioctl(kudp_fd, board::kudp::set_dst_port, (unsigned long)ntohs(addr.sin_port));

    // The stream header and one picture through the driver.
    testing::internal::CaptureStdout();
    open_output();
    picture(3000, 3003, 0);
    std::vector<Bytes> received;
    for (int i = 0; i < 4; ++i) {
        pollfd p{rx, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 60000), 1);  // a hang guard: the datagram is sent already
        uint8_t buf[2000];
        ssize_t n = ::recv(rx, buf, sizeof(buf), 0);
        received.emplace_back(buf, buf + n);
    }
    EXPECT_EQ(board::kudp_stats().records, 4u);
    ::close(rx);

    // The same again into the record sink, to know what was written.
    close_output();
    reset_mux_globals();
    kudp_last_pts = 0;
    kudp_seq = 0;
    dev::close(kudp_fd);
    kudp_fd = sink[0];
    open_output();
    picture(3000, 3003, 0);
    testing::internal::GetCapturedStdout();
    std::vector<Bytes> written = records();
    ASSERT_EQ(written.size(), 4u);

    for (size_t r = 0; r < 4; ++r) {
        ASSERT_EQ(received[r].size(), 1316u);
        for (size_t i = 0; i < 7; ++i) {
            Bytes got = slice(received[r], i * 188, 188);
            Bytes sent = slice(written[r], 10 + i * 188, 188);
            if (pid_of(sent) == 0x1FFF && pid_of(got) == 0x100)
                EXPECT_EQ(got[3] & 0x30, 0x20);  // the driver's PCR in place of a null packet
            else
                EXPECT_EQ(got, sent) << "record " << r << " packet " << i;
        }
    }
}

}  // namespace
