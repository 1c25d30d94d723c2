#include "platform/board/pattern.h"

#include <cassert>
#include <cmath>
#include <cstring>
#include <numbers>

namespace board {
namespace {

struct Colour {
    uint8_t y, cb, cr;
};

// 75% colour bars, ITU-R BT.601 studio range.
constexpr Colour bars[8] = {
    {180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
    {84, 184, 198},  {65, 100, 212}, {35, 212, 114}, {16, 128, 128},
};
constexpr Colour black = {16, 128, 128};
constexpr Colour white = {235, 128, 128};

// Position along a path of `span` steps that bounces back and forth.
unsigned bounce(uint64_t step, unsigned span)
{
    if (span == 0)
        return 0;
    uint64_t p = step % (2 * uint64_t(span));
    return unsigned(p <= span ? p : 2 * span - p);
}

}  // namespace

void moving_box_position(unsigned width, unsigned height, uint64_t picture, unsigned &x, unsigned &y)
{
    unsigned span_x = width > box_width ? (width - box_width) / 8 : 0;
    unsigned span_y = height > box_height ? (height - box_height) / 4 : 0;
    x = bounce(picture, span_x) * 8;
    y = bounce(picture, span_y) * 4;
}

void draw_picture(uint8_t *buf, size_t length, unsigned width, unsigned height, unsigned bytesperline,
                  uint64_t picture, Pattern pattern)
{
    assert(width <= bytesperline);
    assert(size_t(height) * bytesperline <= length / 2);
    uint8_t *luma = buf;
    uint8_t *chroma = buf + length / 2;

    // One line of each plane, then copies of it.
    for (unsigned x = 0; x < bytesperline; ++x) {
        Colour c = black;
        if (pattern == Pattern::flash && x < width)
            c = white;
        else if (pattern != Pattern::black && x < width)
            c = bars[(x & ~1u) * 8 / width];
        luma[x] = c.y;
        chroma[x] = (x & 1) ? c.cr : c.cb;
    }
    for (unsigned line = 1; line < height; ++line) {
        std::memcpy(luma + size_t(line) * bytesperline, luma, bytesperline);
        std::memcpy(chroma + size_t(line) * bytesperline, chroma, bytesperline);
    }
    if (pattern != Pattern::bars || width < box_width || height < box_height)
        return;
    unsigned bx, by;
    moving_box_position(width, height, picture, bx, by);
    for (unsigned line = by; line < by + box_height; ++line) {
        std::memset(luma + size_t(line) * bytesperline + bx, white.y, box_width);
        uint8_t *c = chroma + size_t(line) * bytesperline + bx;
        for (unsigned i = 0; i < box_width; i += 2) {
            c[i] = white.cb;
            c[i + 1] = white.cr;
        }
    }
}

int16_t tone_sample(double hz, uint64_t frame)
{
    if (hz <= 0)
        return 0;
    // The phase is reduced per whole cycle count, so it stays exact over hours.
    double cycles = std::fmod(hz * double(frame % (48000ull * 3600)) / 48000.0, 1.0);
    return int16_t(std::lround(8192.0 * std::sin(2.0 * std::numbers::pi * cycles)));
}

int16_t flash_burst_sample(uint64_t ticks)
{
    // 562.5 ticks per sample frame at 48 kHz.
    if (ticks * 2 >= uint64_t(flash_burst_frames) * 1125)
        return 0;
    double cycles = 1000.0 * double(ticks) / 27e6;
    return int16_t(std::lround(8192.0 * std::sin(2.0 * std::numbers::pi * cycles)));
}

}  // namespace board
