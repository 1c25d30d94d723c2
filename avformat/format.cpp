// Output format registry, format contexts and streams of the libavformat 51
// interface.
#include <strings.h>

#include <cassert>

#include <cstring>

#include "avformat/avformat.h"

extern "C" {
#include <libavutil/opt.h>
}

AVOutputFormat *first_oformat = nullptr;

// Appends the format at the tail by walking the addresses of the next links. A format that is
// already listed is left where it is, so registering it twice neither duplicates it nor cuts off
// the formats after it.
void av_register_output_format(AVOutputFormat *format)
{
    AVOutputFormat **p = &first_oformat;
    for (; *p != nullptr; p = &(*p)->next)
        if (*p == format)
            return;
    // next is cleared only after the duplicate check. The appended format then ends the list;
    // clearing it for a format already listed would drop every format after it.
    format->next = nullptr;
    *p = format;
}

namespace {

// True when the extension of filename (after its last '.') is one of the
// comma-separated extensions, compared without regard to case.
bool match_ext(const char *filename, const char *extensions)
{
    // strrchr takes the last dot, so "a.b.ts" yields "ts", and a name with no dot matches nothing.
    const char *dot = std::strrchr(filename, '.');
    if (dot == nullptr)
        return false;
    const char *ext = dot + 1;
    size_t ext_len = std::strlen(ext);
    // Each entry is compared by length first and then without case. For "mpg,MPEG" against
    // "clip.mpeg": "mpg" has length 3, not 4, so it fails; "MPEG" has length 4 and matches. Empty
    // entries never match, so a name ending in '.' matches no list.
    for (const char *p = extensions; *p != '\0';) {
        const char *end = std::strchr(p, ',');
        size_t n = end ? size_t(end - p) : std::strlen(p);
        if (n == ext_len && n > 0 && strncasecmp(p, ext, n) == 0)
            return true;
        // The last entry has no comma after it, so the scan stops once it has been checked.
        if (end == nullptr)
            break;
        p = end + 1;
    }
    return false;
}

// Item name callback of the class: the context is named after its output format, or "NULL" while
// none is set.
const char *format_context_item_name(void *ctx)
{
    const AVFormatContext *s = static_cast<const AVFormatContext *>(ctx);
    return s->oformat ? s->oformat->name : "NULL";
}

AVClass make_format_context_class()
{
    // Value-initialised, so every AVClass field not set below is zero.
    AVClass c{};
    c.class_name = "AVFormatContext";
    c.item_name = format_context_item_name;
    c.version = LIBAVUTIL_VERSION_INT;
    return c;
}

// One class object serves every context that av_alloc_format_context returns; it has static
// storage, so the address stored in them stays valid.
const AVClass format_context_class = make_format_context_class();

}  // namespace

// Scores are summed per format: 100 for the short name, 10 for the MIME type and 5 for the
// extension. Given short name "mpegts" matching format A (100) and "x.ts" matching format B (5), A
// wins, and a format matching both scores 105. The strict '>' keeps the earliest registered format
// among ties. A format scoring 0 is never chosen, so the result is null when nothing matches.
AVOutputFormat *guess_format(const char *short_name, const char *filename, const char *mime_type)
{
    AVOutputFormat *best = nullptr;
    int best_score = 0;
    for (AVOutputFormat *f = first_oformat; f != nullptr; f = f->next) {
        int score = 0;
        if (f->name && short_name && std::strcmp(f->name, short_name) == 0)
            score += 100;
        if (f->mime_type && mime_type && std::strcmp(f->mime_type, mime_type) == 0)
            score += 10;
        if (filename && f->extensions && match_ext(filename, f->extensions))
            score += 5;
        if (score > best_score) {
            best_score = score;
            best = f;
        }
    }
    return best;
}

// Only the format and the media type decide the result; the three name arguments are ignored. A
// null format, or a type other than video or audio, gives AV_CODEC_ID_NONE.
enum AVCodecID av_guess_codec(AVOutputFormat *fmt, const char *, const char *, const char *,
                              enum AVMediaType type)
{
    if (fmt == nullptr)
        return AV_CODEC_ID_NONE;
    if (type == AVMEDIA_TYPE_VIDEO)
        return fmt->video_codec;
    if (type == AVMEDIA_TYPE_AUDIO)
        return fmt->audio_codec;
    return AV_CODEC_ID_NONE;
}

AVFormatContext *av_alloc_format_context(void)
{
    // av_mallocz zeroes the context, so oformat, priv_data and nb_streams start null or zero;
    // alloc_priv_data allocates only while priv_data is null.
    auto *s = static_cast<AVFormatContext *>(av_mallocz(sizeof(AVFormatContext)));
    if (s != nullptr)
        s->av_class = &format_context_class;
    return s;
}

AVStream *av_new_stream(AVFormatContext *s, int id)
{
    // Returns null both when the table is full and when an allocation fails, and nb_streams is
    // unchanged in either case.
    if (s->nb_streams >= MAX_STREAMS)
        return nullptr;
    auto *st = static_cast<AVStream *>(av_mallocz(sizeof(AVStream)));
    if (st == nullptr)
        return nullptr;
    // The codec context is allocated with no codec; if that fails, the stream is freed so that
    // nothing is left behind.
    st->codec = avcodec_alloc_context3(nullptr);
    if (st->codec == nullptr) {
        av_free(st);
        return nullptr;
    }
    // The index is the slot of s->streams where the stream is stored below.
    st->index = int(s->nb_streams);
    st->id = id;
    // Start time, duration and current DTS are unknown until packets arrive.
    st->start_time = AV_NOPTS_VALUE;
    st->duration = AV_NOPTS_VALUE;
    st->cur_dts = AV_NOPTS_VALUE;
    // Timestamps of the stream are 33-bit 90 kHz values.
    st->pts_wrap_bits = 33;
    st->time_base = AVRational{1, 90000};
    // The count rises only after every field is set, so a stream that failed to allocate is never
    // counted.
    s->streams[s->nb_streams++] = st;
    return st;
}

// Needs s->oformat to be set; both callers check it. The block is allocated once: an existing
// priv_data is kept, so av_set_parameters followed by av_write_header share one block. A format
// whose size is zero or less gets none. Returns -ENOMEM if the allocation fails.
static int alloc_priv_data(AVFormatContext *s)
{
    if (s->priv_data != nullptr || s->oformat->priv_data_size <= 0)
        return 0;
    s->priv_data = av_mallocz(size_t(s->oformat->priv_data_size));
    return s->priv_data ? 0 : -ENOMEM;
}

int av_set_parameters(AVFormatContext *s, AVFormatParameters *ap)
{
    if (s->oformat == nullptr)
        return -EINVAL;
    int ret = alloc_priv_data(s);
    if (ret < 0)
        return ret;
    // set_parameters is optional. A negative result is passed back, and any other result becomes
    // 0.
    if (s->oformat->set_parameters) {
        ret = s->oformat->set_parameters(s, ap);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Works whether or not av_set_parameters ran first, since private data is allocated by whichever
// runs first. The result of write_header is returned as it is.
int av_write_header(AVFormatContext *s)
{
    if (s->oformat == nullptr)
        return -EINVAL;
    int ret = alloc_priv_data(s);
    if (ret < 0)
        return ret;
    if (s->oformat->write_header == nullptr)
        return 0;
    return s->oformat->write_header(s);
}

// Same as av_dynarray_add, under the name this interface uses.
void __dynarray_add(void *tab_ptr, int *nb_ptr, void *elem)
{
    av_dynarray_add(tab_ptr, nb_ptr, elem);
}

void avcodec_get_context_defaults2(AVCodecContext *s, enum AVMediaType codec_type)
{
    // A fresh context of the library takes the place of the old contents, with
    // the option defaults of this media type (so "b" is the video, not the
    // audio rate). What the old contents owned is released first.
    AVCodecContext *fresh = avcodec_alloc_context3(nullptr);
    assert(fresh != nullptr);
    int flags = 0;
    if (codec_type == AVMEDIA_TYPE_VIDEO)
        flags = AV_OPT_FLAG_VIDEO_PARAM;
    else if (codec_type == AVMEDIA_TYPE_AUDIO)
        flags = AV_OPT_FLAG_AUDIO_PARAM;
    else if (codec_type == AVMEDIA_TYPE_SUBTITLE)
        flags = AV_OPT_FLAG_SUBTITLE_PARAM;
    // The flags serve as both mask and value, so only options flagged for this media type get
    // their defaults. For any other type the flags are 0, and every option gets its default.
    av_opt_set_defaults2(fresh, flags, flags);
    fresh->codec_type = codec_type;

    // The members the old contents own are released here, before the copy below overwrites their
    // pointers; released after it, they could no longer be reached.
    av_opt_free(s);
    av_freep(&s->extradata);
    av_freep(&s->subtitle_header);
    av_freep(&s->intra_matrix);
    av_freep(&s->inter_matrix);
    av_freep(&s->rc_override);
    av_buffer_unref(&s->hw_frames_ctx);
    av_buffer_unref(&s->hw_device_ctx);
    // A byte copy of the whole struct: every pointer in s now refers to what the fresh context
    // allocated.
    std::memcpy(static_cast<void *>(s), fresh, sizeof(*s));
    av_free(fresh);  // its members now belong to s
}
