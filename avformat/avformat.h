// The libavformat 51 interface that the output subsystem is written against:
// the output format and protocol registries, the format context with its
// embedded byte output `pb`, streams, and the header step. It sits on
// libavutil and libavcodec of the installed FFmpeg (memory, logging, CRC,
// codec ids, codec contexts, AVPacket); the installed libavformat is not used.
//
// The system's own multiplexer "mpegts" and protocol "udp" are registered by
// av_register_all (defined beside them in output/).
#pragma once

#include <netinet/in.h>

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/avutil.h>
#include <libavutil/crc.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "avformat/avio.h"

// ----------------------------------------------- libavcodec 51 names in use
// The media types and codec ids under their libavcodec 51 names; the values
// are the installed libavcodec's.
#define CODEC_TYPE_UNKNOWN AVMEDIA_TYPE_UNKNOWN
#define CODEC_TYPE_VIDEO AVMEDIA_TYPE_VIDEO
#define CODEC_TYPE_AUDIO AVMEDIA_TYPE_AUDIO
#define CODEC_TYPE_DATA AVMEDIA_TYPE_DATA
#define CODEC_TYPE_SUBTITLE AVMEDIA_TYPE_SUBTITLE
typedef enum AVMediaType CodecType;

#define CODEC_ID_NONE AV_CODEC_ID_NONE
#define CODEC_ID_MPEG1VIDEO AV_CODEC_ID_MPEG1VIDEO
#define CODEC_ID_MPEG2VIDEO AV_CODEC_ID_MPEG2VIDEO
#define CODEC_ID_MPEG4 AV_CODEC_ID_MPEG4
#define CODEC_ID_H264 AV_CODEC_ID_H264
#define CODEC_ID_MP2 AV_CODEC_ID_MP2
#define CODEC_ID_MP3 AV_CODEC_ID_MP3
#define CODEC_ID_AAC AV_CODEC_ID_AAC
#define CODEC_ID_AC3 AV_CODEC_ID_AC3
typedef enum AVCodecID CodecID;

// The MPEG-2 CRC-32 table (polynomial 0x04C11DB7) of the PSI sections.
#define av_crc04C11DB7 av_crc_get_table(AV_CRC_32_IEEE)

// Resets a codec context to the library's defaults for a media type
// (libavcodec 51's avcodec_get_context_defaults2). The context must come from
// avcodec_alloc_context3; its allocated parts are released first.
void avcodec_get_context_defaults2(AVCodecContext *s, enum AVMediaType codec_type);

// ------------------------------------------------------------------ records

#define MAX_STREAMS 20

struct AVFormatContext;

struct AVFormatParameters {
    AVRational time_base;
    int sample_rate;
    int channels;
    int width;
    int height;
    enum AVPixelFormat pix_fmt;
    int channel;
    const char *device;
    const char *standard;
    int mpeg2ts_raw : 1;
    int mpeg2ts_compute_pcr : 1;
    int initial_pause : 1;
    int prealloced_context : 1;
    enum AVCodecID video_codec_id;
    enum AVCodecID audio_codec_id;
};

struct AVCodecTag;

struct AVOutputFormat {
    const char *name;
    const char *long_name;
    const char *mime_type;
    const char *extensions;  // comma-separated file name extensions
    int priv_data_size;      // size of the format context's priv_data
    enum AVCodecID audio_codec;
    enum AVCodecID video_codec;
    int (*write_header)(AVFormatContext *);
    int (*write_packet)(AVFormatContext *, AVPacket *pkt);
    int (*write_trailer)(AVFormatContext *);
    int flags;
    int (*set_parameters)(AVFormatContext *, AVFormatParameters *);
    int (*interleave_packet)(AVFormatContext *, AVPacket *out, AVPacket *in, int flush);
    const AVCodecTag *const *codec_tag;
    AVOutputFormat *next;
};

struct AVStream {
    int index;              // position in the format context's streams
    int id;                 // format-specific stream id
    AVCodecContext *codec;  // codec parameters (allocated with the stream)
    AVRational r_frame_rate;
    void *priv_data;  // the multiplexer's per-stream record
    AVRational time_base;
    int pts_wrap_bits;
    int stream_copy;
    float quality;
    int64_t start_time;
    int64_t duration;
    char language[4];  // ISO 639 three-letter code, or empty
    int64_t cur_dts;
};

struct AVFormatContext {
    const AVClass *av_class;  // makes the context a valid av_log() context
    const struct AVInputFormat *iformat;
    AVOutputFormat *oformat;
    void *priv_data;  // the output format's private record
    ByteIOContext pb;
    unsigned int nb_streams;
    AVStream *streams[MAX_STREAMS];
    char filename[1024];
    int64_t timestamp;
    char title[512];
    char author[512];
    char copyright[512];
    char comment[512];
    char album[512];
    int year;
    int track;
    char genre[32];
    int ctx_flags;
    int64_t start_time;
    int64_t duration;
    int64_t file_size;
    int bit_rate;
    int mux_rate;
    int packet_size;
    int preload;
    int max_delay;
    int loop_output;
    int flags;
};

// ---------------------------------------------------------------- registry

// Head of the output format registry (linked through `next`).
extern AVOutputFormat *first_oformat;

// Appends a format to the registry; a record already on it changes nothing.
void av_register_output_format(AVOutputFormat *format);

// Sets the library's log threshold (1) and registers the system's formats and
// protocols ("mpegts", "udp"). Calls after the first change nothing.
void av_register_all(void);

// The registered format that best matches: its name equals short_name (best),
// its MIME type equals mime_type, or the extension of filename is in its
// extension list; null when none matches at all.
AVOutputFormat *guess_format(const char *short_name, const char *filename, const char *mime_type);

// The format's default codec for a media type; CODEC_ID_NONE for other types.
enum AVCodecID av_guess_codec(AVOutputFormat *fmt, const char *short_name, const char *filename,
                              const char *mime_type, enum AVMediaType type);

// ---------------------------------------------------------- format context

// A zero-filled format context, or null.
AVFormatContext *av_alloc_format_context(void);

// Adds a stream with the given id and a codec context with the library's
// defaults; null when MAX_STREAMS are there or memory runs out.
AVStream *av_new_stream(AVFormatContext *s, int id);

// Allocates the output format's private record (zero-filled) and passes the
// parameters to its set_parameters step. 0, -12, or that step's result.
int av_set_parameters(AVFormatContext *s, AVFormatParameters *ap);

// Calls the output format's write_header step (allocating its private record
// first when av_set_parameters did not). Its result, -12, or -22 without a format.
int av_write_header(AVFormatContext *s);

// ------------------------------------------------------------- URL helpers

// libavformat 51's growable pointer array: appends elem, growing *tab_ptr.
// On failure the array is freed and *nb_ptr set to 0.
void __dynarray_add(void *tab_ptr, int *nb_ptr, void *elem);

// Splits "proto:[//][auth@]host[:port][/path or ?options]". Every output is
// optional (null or size 0); a missing port gives -1.
void url_split(char *proto, int proto_size, char *authorization, int authorization_size,
               char *hostname, int hostname_size, int *port_ptr, char *path, int path_size,
               const char *url);

// Turns a dotted quad or a host name into an IPv4 address: 1 on success, 0 not.
int resolve_host(struct in_addr *sin_addr, const char *hostname);
