// FFmpeg's own MPEG-TS muxer (libavformat of the installed FFmpeg), driven on
// the same access units as the system's multiplexer. Kept in a translation
// unit of its own: the installed libavformat's records share names with the
// libavformat 51 interface of the system.
#include "bench/mux_bench_ffmpeg.h"

#include <cassert>

extern "C" {
#include <libavformat/avformat.h>
}

struct FfMux {
    AVFormatContext *ctx = nullptr;
    AVIOContext *io = nullptr;
    uint8_t *io_buffer = nullptr;
    AVPacket *pkt = nullptr;
    uint64_t bytes = 0;
};

namespace {

int discard(void *opaque, uint8_t *, int size)
{
    static_cast<FfMux *>(opaque)->bytes += uint64_t(size);
    return size;
}

}  // namespace

FfMux *ff_mux_open()
{
    auto *m = new FfMux;
    int ret = avformat_alloc_output_context2(&m->ctx, nullptr, "mpegts", nullptr);
    assert(ret >= 0);
    // 1316-byte writes, as the system's output block.
    m->io_buffer = static_cast<uint8_t *>(av_malloc(1316));
    m->io = avio_alloc_context(m->io_buffer, 1316, 1, m, nullptr, discard, nullptr);
    m->ctx->pb = m->io;
    m->ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    AVStream *st = avformat_new_stream(m->ctx, nullptr);
    st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    st->codecpar->codec_id = AV_CODEC_ID_H264;
    st->codecpar->width = 704;
    st->codecpar->height = 480;
    st->time_base = AVRational{1, 90000};
    ret = avformat_write_header(m->ctx, nullptr);
    assert(ret >= 0);
    (void)ret;
    m->pkt = av_packet_alloc();
    return m;
}

void ff_mux_write(FfMux *m, const uint8_t *data, int size, int64_t pts, int64_t dts)
{
    m->pkt->data = const_cast<uint8_t *>(data);
    m->pkt->size = size;
    m->pkt->pts = pts;
    m->pkt->dts = dts;
    m->pkt->stream_index = 0;
    int ret = av_write_frame(m->ctx, m->pkt);
    assert(ret >= 0);
    (void)ret;
    // Each access unit leaves the muxer whole, as the system's does.
    avio_flush(m->io);
}

uint64_t ff_mux_bytes(FfMux *m)
{
    return m->bytes;
}

void ff_mux_close(FfMux *m)
{
    av_write_trailer(m->ctx);
    av_packet_free(&m->pkt);
    avio_context_free(&m->io);  // frees its buffer too
    avformat_free_context(m->ctx);
    delete m;
}
