#include "output/streamer.h"

#include <fcntl.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/shared_state.h"
#include "core/system_cfg.h"
#include "output/kudp_ioctl.h"
#include "output/mpegts.h"
#include "output/mux_locks.h"
#include "output/udp.h"
#include "platform/board/dev.h"

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/rational.h>
}

AVFormatContext *output_ctx = nullptr;
AVPacket output_pkt;

namespace {

constexpr const char *kInterfacesPath = "./interfaces";
constexpr const char *kOutputFileName = "zandor.ts";
constexpr int kKudpSourcePort = 1234;    // the local port that udp_open binds
constexpr int32_t kMinTsBitRate = 1000000;  // lower rates, negative ones too, go to the driver as 800000
constexpr int32_t kFallbackTsBitRate = 800000;
constexpr int kOutputPacketSize = 4194304;
constexpr int kReadCfgKeyMax = 16384;

// The codec named on the command line of the encoder this set-up comes from;
// nothing sets it, so the stream's codec is the output format's default.
const char *video_codec_name = nullptr;

bool debug_setup() { return global_debug == 2; }

int kudp_device()
{
    return kudp_open_device(debug_setup() ? 1 : 0);
}

// One set request, then its read-back.
int kudp_set_get(unsigned long set, unsigned long get, unsigned long value)
{
    dev::ioctl(kudp_fd, set, value);
    return dev::ioctl(kudp_fd, get, 0ul);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Whether c separates a key from its value: the separator itself, or any
// blank when the separator is one.
bool separates(char c, char separator)
{
    return c == separator || (is_blank(separator) && is_blank(c));
}

// Whether c, the byte after a line's first letters that spell the key, ends
// the keyword there.
bool ends_keyword(char c, char separator)
{
    return separates(c, separator) || is_blank(c) || c == '\r' || c == '\n';
}

}  // namespace

// ---- Driver control ------------------------------------------------------

uint32_t parse_ip_address(const char *text)
{
    if (text == nullptr)
        return 0;
    uint32_t addr = 0;
    const char *p = text;
    for (int field = 0; field < 4; ++field) {
        if (field > 0) {
            if (*p != '.')
                return 0;
            ++p;
        }
        if (*p < '0' || *p > '9')
            return 0;
        unsigned value = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + unsigned(*p - '0');
            if (value > 255)
                return 0;
            ++p;
        }
        addr = addr << 8 | value;
    }
    if (*p != '\0')
        return 0;
    return htonl(addr);
}

int kudp_setup(const char *src_ip, const char *dst_ip, const char *dst_port, const char *ttl, const char *bit_rate)
{
    if (kudp_device() < 0)
        return -1;

    uint32_t src = parse_ip_address(src_ip);
    uint32_t dst = parse_ip_address(dst_ip);
    if (src == 0 || dst == 0) {
        printf("ip address parsing error!\n");
        exit(1);  // a failure: a supervisor must not take it for a clean stop
    }

    int ttl_value = int(atol(ttl));
    // The rate is a signed 32-bit number, as the configuration keeps it: a
    // negative one is no rate (unsigned it would pass as about 4.3 Gbit/s).
    int32_t rate = int32_t(uint32_t(atol(bit_rate)));
    int port = int(atol(dst_port));
    if (rate < kMinTsBitRate)
        rate = kFallbackTsBitRate;
    ts_mux_rate = int64_t(rate);

    const bool dbg = debug_setup();
    if (dbg)
        printf("To set src_ip to 0x%08x\n", src);
    int r = kudp_set_get(KUDP_IOCT_SET_SRC_IP, KUDP_IOCT_GET_SRC_IP, src);
    if (dbg)
        printf("src_ip read back: 0x%08x\n", unsigned(r));
    if (dbg)
        printf("To set dst_ip to 0x%08x\n", dst);
    r = kudp_set_get(KUDP_IOCT_SET_DST_IP, KUDP_IOCT_GET_DST_IP, dst);
    if (dbg)
        printf("dst_ip read back: 0x%08x\n", unsigned(r));
    if (dbg)
        printf("To set ttl to %d\n", ttl_value);
    r = kudp_set_get(KUDP_IOCT_SET_TTL, KUDP_IOCT_GET_TTL, (unsigned long)ttl_value);
    if (dbg)
        printf("ttl read back: %d\n", r);
    if (dbg)
        printf("To set src_port to %d\n", kKudpSourcePort);
    r = kudp_set_get(KUDP_IOCT_SET_SRC_PORT, KUDP_IOCT_GET_SRC_PORT, kKudpSourcePort);
    if (dbg)
        printf("src_port read back: %d\n", r);
    if (dbg)
        printf("To set dst_port to %d\n", port);
    r = kudp_set_get(KUDP_IOCT_SET_DST_PORT, KUDP_IOCT_GET_DST_PORT, (unsigned long)port);
    if (dbg)
        printf("dst_port read back: %d\n", r);
    if (dbg)
        printf("To set ts_bit_rate to %lu\n", (unsigned long)rate);
    r = kudp_set_get(KUDP_IOCT_SET_TS_BIT_RATE, KUDP_IOCT_GET_TS_BIT_RATE, uint32_t(rate));
    if (dbg)
        printf("ts_bit_rate read back: %d\n", r);
    return 0;
}

uint64_t kudp_get_pcr()
{
    if (kudp_device() < 0)
        return ~uint64_t(0);
    uint32_t high = uint32_t(dev::ioctl(kudp_fd, KUDP_IOCT_GET_PCR_HIGH, 0ul));
    uint32_t low = uint32_t(dev::ioctl(kudp_fd, KUDP_IOCT_GET_PCR_LOW, 0ul));
    return uint64_t(high) << 32 | low;
}

int kudp_set_pcr(uint64_t pcr)
{
    if (kudp_device() < 0)
        return -1;
    dev::ioctl(kudp_fd, KUDP_IOCT_SET_PCR_LOW, (unsigned long)(pcr & 0xFFFFFFFFu));
    dev::ioctl(kudp_fd, KUDP_IOCT_SET_PCR_HIGH, (unsigned long)(pcr >> 32));
    return 0;
}

int kudp_get_pcr_interval()
{
    if (kudp_device() < 0)
        return -1;
    return dev::ioctl(kudp_fd, KUDP_IOCT_GET_PCR_INTERVAL, 0ul);
}

// ---- Configuration key ---------------------------------------------------

int read_cfg_key(const char *path, const char *key, char *value, int value_size, char separator)
{
    int fd = dev::open(path, O_RDONLY);
    if (fd < 0) {
        printf("Fail&Failed to open %s (%s)\n", path, strerror(errno));
        return -1;
    }
    char data[kReadCfgKeyMax];
    ssize_t got = dev::read(fd, data, sizeof data);
    dev::close(fd);
    size_t n = got > 0 ? size_t(got) : 0;

    // The key is a line's keyword, as ifupdown reads "interfaces": the first
    // word of a line, after any blanks, ended by a blank, the separator or the
    // line end (the byte after it must be in the data). A longer word that
    // holds the key ("hwaddress") or a comment line is no match.
    const size_t key_len = strlen(key);
    size_t at = n;
    for (size_t line = 0; key_len > 0 && line < n;) {
        size_t p = line;
        while (p < n && is_blank(data[p]))
            ++p;
        if (p + key_len < n && memcmp(data + p, key, key_len) == 0 &&
            ends_keyword(data[p + key_len], separator)) {
            at = p;
            break;
        }
        const void *eol = memchr(data + line, '\n', n - line);
        if (eol == nullptr)
            break;
        line = size_t(static_cast<const char *>(eol) - data) + 1;
    }
    if (at == n) {
        fprintf(stderr, "Error: str %s not found.\n", key);
        return 0;
    }

    // The value is on the keyword's line: after the next separator (any
    // blank when the separator is a blank) and the blanks that follow it.
    const void *eol = memchr(data + at, '\n', n - at);
    const size_t line_end = eol != nullptr ? size_t(static_cast<const char *>(eol) - data) : n;
    size_t p = at + key_len;
    while (p < line_end && !separates(data[p], separator))
        ++p;
    if (p == line_end)
        return 0;  // no separator on the line: no value
    ++p;
    while (p < line_end && is_blank(data[p]))
        ++p;
    size_t start = p;
    // A zero byte ends the value as well: the value is handed on as a string,
    // and its length must be that string's.
    while (p < line_end && !is_blank(data[p]) && data[p] != '#' && data[p] != '\r' && data[p] != '\0')
        ++p;
    size_t len = p - start;
    if (len == 0)
        return 0;
    // A value longer than the caller's buffer is cut (no real address is). A
    // buffer without room for one character gets nothing: the result 0 leaves
    // it untouched.
    if (value_size <= 1)
        return 0;
    if (len > size_t(value_size - 1))
        len = size_t(value_size - 1);
    memcpy(value, data + start, len);
    value[len] = '\0';
    return int(len);
}

// ---- Output context ------------------------------------------------------

enum AVCodecID find_codec_or_die(const char *name, enum AVMediaType type, int encoder)
{
    if (name == nullptr)
        return CODEC_ID_NONE;
    const char *codec_string = encoder ? "encoder" : "decoder";
    const AVCodec *codec = encoder ? avcodec_find_encoder_by_name(name) : avcodec_find_decoder_by_name(name);
    if (codec == nullptr) {
        av_log(nullptr, AV_LOG_PANIC, "Unknown %s '%s'\n", codec_string, name);
        exit(1);
    }
    if (codec->type != type) {
        av_log(nullptr, AV_LOG_PANIC, "Invalid %s type '%s'\n", codec_string, name);
        exit(1);
    }
    return codec->id;
}

AVStream *new_video_stream(AVFormatContext *oc)
{
    AVStream *st = av_new_stream(oc, int(oc->nb_streams));
    if (st == nullptr) {
        printf("Could not alloc stream\n");
        exit(1);
    }
    avcodec_get_context_defaults2(st->codec, CODEC_TYPE_VIDEO);
    AVCodecContext *c = st->codec;
    c->codec_type = CODEC_TYPE_VIDEO;

    if (video_codec_name != nullptr)
        c->codec_id = find_codec_or_die(video_codec_name, CODEC_TYPE_VIDEO, 1);
    else
        c->codec_id = av_guess_codec(oc->oformat, nullptr, oc->filename, nullptr, CODEC_TYPE_VIDEO);
    const AVCodec *codec = avcodec_find_encoder(c->codec_id);

    // The encoder's frame rate nearest to 25/1; the first of equally near wins.
    AVRational frame_rate = {25, 1};
    if (codec != nullptr && codec->supported_framerates != nullptr) {
        const AVRational req = frame_rate;
        AVRational best_error = {2147483647, 1};
        for (const AVRational *p = codec->supported_framerates; p->den != 0; ++p) {
            AVRational error = av_sub_q(req, *p);
            if (error.num < 0)
                error.num = -error.num;
            if (av_cmp_q(error, best_error) < 0) {
                best_error = error;
                frame_rate = *p;
            }
        }
    }
    c->time_base.num = frame_rate.den;
    c->time_base.den = frame_rate.num;

    // The rest is not read by anybody: no encoder is opened and the
    // multiplexer reads only the media type and the codec id.
    c->pix_fmt = AV_PIX_FMT_NONE;
    if (codec != nullptr && codec->pix_fmts != nullptr)
        c->pix_fmt = codec->pix_fmts[0];
    c->width = 0;
    c->height = 0;
    c->max_qdiff = 3;
    c->thread_count = 1;
    c->intra_dc_precision = 0;
    c->rc_override_count = 0;
    if (c->rc_initial_buffer_occupancy == 0)
        c->rc_initial_buffer_occupancy = c->rc_buffer_size * 3 / 4;
    return st;
}

int open_output(const char *dst_ip, const char *dst_port)
{
    extra_audio_pid_count = 1;

    char url[100];
    snprintf(url, sizeof url, "udp:%s:%s", dst_ip, dst_port);

    av_register_all();

    output_ctx = av_alloc_format_context();
    if (output_ctx == nullptr) {
        printf("Could not allocate the output context\n");
        return -1;
    }
    output_ctx->oformat = guess_format(nullptr, kOutputFileName, nullptr);
    if (output_ctx->oformat == nullptr) {
        printf("Unable to find a suitable output format for '%s'\n", kOutputFileName);
        return -1;
    }

    av_strlcpy(output_ctx->filename, url, 50);
    if (url_fopen(&output_ctx->pb, output_ctx->filename, URL_WRONLY) < 0) {
        printf("Could not open '%s'\n", url);
        return -1;
    }

    AVFormatParameters params;
    memset(&params, 0, sizeof params);
    if (av_set_parameters(output_ctx, &params) < 0) {
        printf("%s: Invalid encoding parameters\n", output_ctx->filename);
        return -1;
    }

    AVStream *st = new_video_stream(output_ctx);
    st->codec->codec_id = CODEC_ID_H264;
    output_ctx->timestamp = 0;

    if (av_write_header(output_ctx) < 0) {
        printf("Could not write header for output file (incorrect codec parameters ?)\n");
        return -1;
    }

    // The video writer points the packet at its own buffers per access unit.
    av_new_packet(&output_pkt, kOutputPacketSize);
    mux_locks_init();
    if (debug_setup())
        printf("encoding...\n");
    return 0;
}

// ---- Set-up and watchdog -------------------------------------------------

int streamer_main(StreamerEnv *env)
{
    assert(env != nullptr);
    int result = 0;
    char dst_ip[64];
    char dst_port[64];
    char ttl[64];
    char bit_rate[64];
    char src_ip[64];

    static const char kRule[] = "------------------------------------------------";
    printf("%s\n", kRule);
    printf("dest_ip:%s, dest_porit:%d\n", multicast_address, multicast_port);
    printf("encoder_ttl:%d, encoder_bit_rate:%d\n", multicast_ttl, i4_bit_rate);
    printf("%s\n", kRule);

    snprintf(dst_ip, sizeof dst_ip, "%s", multicast_address);
    snprintf(dst_port, sizeof dst_port, "%d", multicast_port);
    snprintf(ttl, sizeof ttl, "%d", multicast_ttl);
    snprintf(bit_rate, sizeof bit_rate, "%d", i4_bit_rate);
    if (debug_setup())
        printf("Streamer: encoder multicast/unicast address=%s, port=%s, ttl=%s, bit_rate=%s\n", dst_ip, dst_port,
               ttl, bit_rate);

    udp_ttl = int(strtol(ttl, nullptr, 10));

    do {
        // Destination: a '.' among the second to fourth characters; the
        // first octet decides between multicast and unicast.
        size_t len = strlen(dst_ip);
        bool dotted = (len > 3 && dst_ip[3] == '.') || (len > 2 && dst_ip[2] == '.') ||
                      (len > 1 && dst_ip[1] == '.');
        if (!dotted) {
            printf("Wrong Unicast/Multicast address '%s', exit.\n", dst_ip);
            result = -1;
            break;
        }
        long first_octet = strtol(dst_ip, nullptr, 10);
        udp_is_multicast = (first_octet >= 224 && first_octet <= 239) ? 1 : 0;
        if (debug_setup())
            printf("To do rtp streaming, ip=%s, port = %s, multicast=%d, ttl=%s\n", dst_ip, dst_port,
                   udp_is_multicast, ttl);

        src_ip[0] = '\0';
        read_cfg_key(kInterfacesPath, "address", src_ip, sizeof src_ip, ' ');
        if (src_ip[0] == '\0') {
            printf("multicast_address of encoder not defined in %s. exit.\n", "./vid_enc_cfg_720x480.txt");
            result = -1;
            break;
        }
        if (debug_setup())
            printf("src address: %s\n", src_ip);

        kudp_setup(src_ip, dst_ip, dst_port, ttl, bit_rate);

        if (udp_hook_noop(open_output(dst_ip, dst_port)) < 0) {
            result = -1;
            break;
        }

        Rendezvous_meet(env->startRendezvous);

        while (!gbl_get_quit()) {
            sleep(1);
            // A stop during the second is no stopped video: the workers have
            // ceased taking pictures because they were told to.
            if (gbl_get_quit())
                break;
            if (!is_life_cnt_changed()) {
                printf("encoder is stopped, check if video is present !\n");
                dsp_lock_for_exit(GBL_QUIT_FAILURE);
                exit(-1);
            }
        }
    } while (false);

    if (result < 0)
        gbl_set_quit();
    Rendezvous_force(env->startRendezvous);
    Rendezvous_meet(env->stopRendezvous);
    return result;
}
