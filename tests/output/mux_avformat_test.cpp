// The libavformat 51 interface: registries and format lookup, streams, the
// parameter and header steps, the URL layer and URL splitting.
#include <gtest/gtest.h>

#include <string>

#include "avformat/avformat.h"
#include "output/mpegts.h"
#include "output/udp.h"

namespace {

// Shared with the FormatContext test: it sets this to -7 and back to 0, to show that
// av_set_parameters returns the callback's own result.
int set_parameters_result = 0;
// Counts calls of other_write_header across the whole test binary, so the check for exactly 1
// holds only while a single test reaches av_write_header with other_format.
int write_header_calls = 0;

int other_set_parameters(AVFormatContext *, AVFormatParameters *) { return set_parameters_result; }
// Returns an arbitrary 3 so the test can see av_write_header hand the callback's result straight
// back.
int other_write_header(AVFormatContext *)
{
    ++write_header_calls;
    return 3;
}

// It shares the extension "ts" with the mpegts muxer, so guess_format's ties can be tested. The 16
// is the size of the priv_data block that av_set_parameters allocates and zeroes, as the 16 zero
// bytes checked below show.
AVOutputFormat other_format = {"other", "another format", "video/other", "ts,xyz", 16, CODEC_ID_AC3,
                               CODEC_ID_H264, other_write_header, nullptr, nullptr, 0, other_set_parameters,
                               nullptr, nullptr, nullptr};

TEST(Registry, RegisterAllIsIdempotentAndSetsTheLogThreshold)
{
    av_register_all();
    av_register_output_format(&other_format);
    av_register_all();
    av_register_output_format(&other_format);
    // Exactly two formats means the repeated registrations added each format once. With mpegts
    // still at the head, other_format must have been appended behind it rather than put in front.
    int formats = 0;
    for (AVOutputFormat *f = first_oformat; f; f = f->next)
        ++formats;
    EXPECT_EQ(formats, 2);
    EXPECT_EQ(first_oformat, &mpegts_muxer);
    int protocols = 0;
    for (URLProtocol *p = first_protocol; p; p = p->next)
        protocols += p == &udp_protocol;
    EXPECT_EQ(protocols, 1);
    EXPECT_EQ(av_log_get_level(), 1);
}

TEST(Registry, GuessFormat)
{
    av_register_all();
    av_register_output_format(&other_format);
    struct Case {
        const char *short_name, *filename, *mime;
        AVOutputFormat *expected;
    };
    // Extensions match without regard to case. A name or mime type outranks an extension. A bare
    // "ts", with no dot, and an empty extension after a trailing dot match nothing.
    const Case cases[] = {
        {nullptr, "zandor.ts", nullptr, &mpegts_muxer},  // the first of equal matches
        {nullptr, "ZANDOR.TS", nullptr, &mpegts_muxer},
        {nullptr, "a.b.xyz", nullptr, &other_format},
        {"other", "zandor.ts", nullptr, &other_format},  // the name counts most
        {nullptr, "zandor.ts", "video/other", &other_format},
        {"mpegts", nullptr, nullptr, &mpegts_muxer},
        {nullptr, "zandor.avi", nullptr, nullptr},
        {nullptr, "ts", nullptr, nullptr},
        {nullptr, "zandor.", nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.filename ? c.filename : "(none)");
        EXPECT_EQ(guess_format(c.short_name, c.filename, c.mime), c.expected);
    }
    // With no name or mime type to go on, the mpegts muxer's own codecs come back for video and
    // audio; any other media type gives CODEC_ID_NONE.
    EXPECT_EQ(av_guess_codec(&mpegts_muxer, nullptr, "zandor.ts", nullptr, AVMEDIA_TYPE_VIDEO),
              CODEC_ID_MPEG2VIDEO);
    EXPECT_EQ(av_guess_codec(&mpegts_muxer, nullptr, "zandor.ts", nullptr, AVMEDIA_TYPE_AUDIO), CODEC_ID_MP2);
    EXPECT_EQ(av_guess_codec(&mpegts_muxer, nullptr, "zandor.ts", nullptr, AVMEDIA_TYPE_DATA), CODEC_ID_NONE);
}

TEST(FormatContext, StreamsParametersAndHeader)
{
    AVFormatContext *s = av_alloc_format_context();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->nb_streams, 0u);
    // A fresh context has no oformat, so av_write_header refuses before any format callback can
    // run.
    EXPECT_EQ(av_write_header(s), -22);  // no output format
    av_log(s, 0, "%s", "");              // a valid log context

    // Streams take consecutive indexes and keep the caller's id. Once MAX_STREAMS are held,
    // av_new_stream returns null and nb_streams does not grow.
    for (int i = 0; i < MAX_STREAMS; ++i) {
        AVStream *st = av_new_stream(s, 40 + i);
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->index, i);
        EXPECT_EQ(st->id, 40 + i);
        EXPECT_EQ(st->codec->codec_type, AVMEDIA_TYPE_UNKNOWN);
        EXPECT_EQ(st->start_time, AV_NOPTS_VALUE);
        EXPECT_EQ(st->language[0], '\0');
    }
    EXPECT_EQ(av_new_stream(s, 99), nullptr);
    EXPECT_EQ(s->nb_streams, unsigned(MAX_STREAMS));

    s->oformat = &other_format;
    AVFormatParameters ap{};
    set_parameters_result = -7;
    // The failing callback still leaves priv_data allocated and zeroed, because the allocation
    // comes before the callback.
    EXPECT_EQ(av_set_parameters(s, &ap), -7);
    ASSERT_NE(s->priv_data, nullptr);
    EXPECT_EQ(std::string(16, '\0'), std::string(static_cast<char *>(s->priv_data), 16));
    set_parameters_result = 0;
    void *priv = s->priv_data;
    EXPECT_EQ(av_set_parameters(s, &ap), 0);
    EXPECT_EQ(s->priv_data, priv);  // allocated once
    EXPECT_EQ(av_write_header(s), 3);
    EXPECT_EQ(write_header_calls, 1);

    // No close function frees the context here. Each stream's codec context is freed before the
    // stream that points to it, then priv_data, then the context itself.
    for (unsigned i = 0; i < s->nb_streams; ++i) {
        avcodec_free_context(&s->streams[i]->codec);
        av_freep(&s->streams[i]);
    }
    av_freep(&s->priv_data);
    av_freep(&s);
}

TEST(FormatContext, CodecContextDefaultsForAMediaType)
{
    AVCodecContext *c = avcodec_alloc_context3(nullptr);
    c->codec_id = CODEC_ID_H264;
    c->width = 704;
    c->bit_rate = 1;
    c->time_base = AVRational{1, 25};
    // The defaults wipe every field set just above: codec_id, width and time_base go back to zero
    // or none. Only codec_type takes the given media type, and bit_rate takes 200000.
    avcodec_get_context_defaults2(c, AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(c->codec_type, CODEC_TYPE_VIDEO);
    EXPECT_EQ(c->codec_id, CODEC_ID_NONE);
    EXPECT_EQ(c->width, 0);
    EXPECT_EQ(c->bit_rate, 200000);  // the library's default
    EXPECT_EQ(c->time_base.num, 0);
    EXPECT_EQ(c->pix_fmt, AV_PIX_FMT_NONE);
    avcodec_free_context(&c);
}

TEST(Helpers, DynarrayAddAndCrcTable)
{
    int **tab = nullptr;
    int nb = 0, a = 1, b = 2;
    // Starting from a null table and a count of 0, each call appends one pointer and raises the
    // count by one.
    __dynarray_add(&tab, &nb, &a);
    __dynarray_add(&tab, &nb, &b);
    ASSERT_EQ(nb, 2);
    EXPECT_EQ(tab[0], &a);
    EXPECT_EQ(tab[1], &b);
    av_freep(&tab);
    // The PSI CRC table: "123456789" has the MPEG-2 CRC 0x0376E6E7 (bytes reversed).
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(__builtin_bswap32(av_crc(av_crc04C11DB7, UINT32_MAX, check, sizeof(check))), 0x0376E6E7u);
}

TEST(Url, SplitIntoItsParts)
{
    struct Case {
        const char *url, *proto, *auth, *host;
        int port;
        const char *path;
    };
    // The port is -1 when absent. Whatever comes before '@' is the auth part. The path starts at
    // the first '/' or '?' after the host. A URL with no colon has an empty protocol and is all
    // path.
    const Case cases[] = {
        {"udp:127.0.0.1:1234", "udp", "", "127.0.0.1", 1234, ""},
        {"udp://239.1.2.3:5000?ttl=4", "udp", "", "239.1.2.3", 5000, "?ttl=4"},
        {"rtp://user:pw@host:99/a/b", "rtp", "user:pw", "host", 99, "/a/b"},
        {"udp:", "udp", "", "", -1, ""},
        {"udp:?", "udp", "", "", -1, "?"},
        {"udp:hostonly", "udp", "", "hostonly", -1, ""},
        {"plain/file.ts", "", "", "", -1, "plain/file.ts"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        char proto[16], auth[16], host[32], path[32];
        int port = 0;
        url_split(proto, sizeof(proto), auth, sizeof(auth), host, sizeof(host), &port, path, sizeof(path), c.url);
        EXPECT_STREQ(proto, c.proto);
        EXPECT_STREQ(auth, c.auth);
        EXPECT_STREQ(host, c.host);
        EXPECT_EQ(port, c.port);
        EXPECT_STREQ(path, c.path);
    }
    char host[4];
    // Parts given a null buffer and a size of 0 are skipped. The host is cut to the room minus one
    // for the terminator: 4 bytes hold "abc".
    url_split(nullptr, 0, nullptr, 0, host, sizeof(host), nullptr, nullptr, 0, "udp:abcdef:1");
    EXPECT_STREQ(host, "abc");  // cut to the room given
}

TEST(Url, ResolveHost)
{
    in_addr a{};
    // On success resolve_host returns 1 and stores the address in network byte order; a name that
    // does not resolve gives 0.
    EXPECT_EQ(resolve_host(&a, "127.0.0.5"), 1);
    EXPECT_EQ(a.s_addr, htonl(0x7F000005));
    EXPECT_EQ(resolve_host(&a, "localhost"), 1);
    EXPECT_EQ(a.s_addr >> 0 & 0xFF, 127u);
    EXPECT_EQ(resolve_host(&a, "no.such.host.invalid"), 0);
}

struct Plain {
    static int open(URLContext *h, const char *, int)
    {
        // The largest write url_write will pass on for this protocol: 10 is accepted, 11 refused.
        h->max_packet_size = 10;
        return 0;
    }
    static int read(URLContext *, unsigned char *, int size) { return size; }
    static int write(URLContext *, unsigned char *, int size) { return size; }
    static int fail_open(URLContext *, const char *, int) { return -13; }
};
URLProtocol plain_protocol = {"plain", Plain::open, Plain::read, Plain::write, nullptr, nullptr, nullptr};
// Its open always fails with -13, so url_open must hand that value back and leave h null.
URLProtocol failing_protocol = {"failing", Plain::fail_open, nullptr, nullptr, nullptr, nullptr, nullptr};

TEST(Url, OpenReadWriteSeekRules)
{
    register_protocol(&plain_protocol);
    register_protocol(&failing_protocol);
    URLContext *h = nullptr;
    // An unknown protocol name fails with -2 before any protocol's open is called.
    EXPECT_EQ(url_open(&h, "nosuch:x", URL_WRONLY), -2);
    EXPECT_EQ(url_open(&h, "noproto", URL_WRONLY), -2);  // "file", not registered
    EXPECT_EQ(url_open(&h, "failing:x", URL_WRONLY), -13);
    EXPECT_EQ(h, nullptr);

    uint8_t buf[32] = {};
    ASSERT_EQ(url_open(&h, "plain:abc", URL_RDONLY), 0);
    EXPECT_STREQ(h->filename, "plain:abc");
    EXPECT_EQ(h->flags, URL_RDONLY);
    // The open flags decide the direction: writing on a read-only context and reading on a
    // write-only one both fail with -5. Seeking with no seek callback fails with -32.
    EXPECT_EQ(url_write(h, buf, 4), -5);  // not opened for writing
    EXPECT_EQ(url_read(h, buf, 4), 4);
    EXPECT_EQ(url_seek(h, 0, SEEK_SET), -32);
    EXPECT_EQ(url_close(h), 0);

    ASSERT_EQ(url_open(&h, "plain:abc", URL_RDWR), 0);
    EXPECT_EQ(url_write(h, buf, 10), 10);
    EXPECT_EQ(url_write(h, buf, 11), -5);  // above the largest write
    EXPECT_EQ(url_read(h, buf, 4), 4);
    EXPECT_EQ(url_close(h), 0);

    ASSERT_EQ(url_open(&h, "plain:abc", URL_WRONLY), 0);
    EXPECT_EQ(url_read(h, buf, 4), -5);  // opened write-only
    EXPECT_EQ(url_close(h), 0);
}

}  // namespace
