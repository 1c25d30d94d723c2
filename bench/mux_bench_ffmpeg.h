// FFmpeg's own MPEG-TS muxer behind a small interface (see mux_bench_ffmpeg.cpp).
#pragma once

#include <cstdint>

struct FfMux;
FfMux *ff_mux_open();
void ff_mux_write(FfMux *m, const uint8_t *data, int size, int64_t pts, int64_t dts);
uint64_t ff_mux_bytes(FfMux *m);
void ff_mux_close(FfMux *m);
