#include "platform/board/pattern.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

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

// A box of w x h that moves 8 pixels and 4 lines a picture, bouncing off the edges.
void bouncing_box_position(unsigned width, unsigned height, unsigned w, unsigned h, uint64_t picture, unsigned &x,
                           unsigned &y)
{
    unsigned span_x = width > w ? (width - w) / 8 : 0;
    unsigned span_y = height > h ? (height - h) / 4 : 0;
    x = bounce(picture, span_x) * 8;
    y = bounce(picture, span_y) * 4;
}

// Pattern::detail's textures. The scene: a luma tile and a Cb/Cr tile (Cb in
// the even bytes) of zone plates and noise that repeat every `scene_tile`
// pixels and lines. The grain: low noise that repeats every `grain_tile`. Each
// row ends in a copy of its first `max_width` bytes, so that a window as wide
// as a picture never wraps within a row.
constexpr unsigned scene_tile = 1024;
constexpr unsigned grain_tile = 256;
constexpr unsigned max_width = 1920;
// The grain's amplitude around 128 (the scene's level stays unchanged): it
// sets how many bits a picture needs at a given quantiser.
constexpr int grain_luma = 12, grain_chroma = 6;

struct Tile {
    unsigned size = 0;  // samples and lines before it repeats
    std::vector<uint8_t> luma, chroma;

    explicit Tile(unsigned n) : size(n), luma(size_t(n) * row_length()), chroma(size_t(n) * row_length()) {}
    size_t row_length() const { return size + max_width; }
    // The window of row `line` from sample `x` on (x < size).
    size_t at(unsigned line, unsigned x) const { return size_t(line % size) * row_length() + x; }
    // Repeats each row's first `size` samples up to its end, a tile's width at
    // a time (a copy of max_width bytes at once would overlap its source).
    void repeat_row_starts()
    {
        for (unsigned y = 0; y < size; ++y) {
            for (size_t x = size; x < row_length(); x += size) {
                const size_t n = std::min<size_t>(size, row_length() - x);
                std::memcpy(&luma[at(y, 0) + x], &luma[at(y, 0)], n);
                std::memcpy(&chroma[at(y, 0) + x], &chroma[at(y, 0)], n);
            }
        }
    }
};

struct DetailTextures {
    Tile scene{scene_tile}, grain{grain_tile};
};

// Noise evenly spread over -1..1, the same for the same (x, y, seed).
double noise(unsigned x, unsigned y, unsigned seed)
{
    uint32_t h = x * 0x9E3779B1u ^ y * 0x85EBCA77u ^ seed * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    h *= 0x297A2D39u;
    h ^= h >> 15;
    return double(h) / 2147483647.5 - 1.0;
}

// A zone plate around (cx, cy): its frequency rises with the distance from the
// centre, to half a cycle a sample px / 2 samples (py / 2 lines) away. With even
// px and py it repeats every px samples and py lines without a seam.
double zone_plate(unsigned x, unsigned y, unsigned cx, unsigned cy, unsigned px, unsigned py)
{
    double dx = double(x) - cx, dy = double(y) - cy;
    return std::cos(std::numbers::pi * (dx * dx / px + dy * dy / py));
}

uint8_t level(double v, double lo, double hi)
{
    return uint8_t(std::lround(std::clamp(v, lo, hi)));
}

const DetailTextures &detail_textures()
{
    static const DetailTextures t = [] {
        DetailTextures t;
        const unsigned n = scene_tile;
        for (unsigned y = 0; y < n; ++y) {
            uint8_t *l = &t.scene.luma[t.scene.at(y, 0)];
            uint8_t *c = &t.scene.chroma[t.scene.at(y, 0)];
            for (unsigned x = 0; x < n; ++x)
                l[x] = level(126 + 45 * zone_plate(x, y, n / 2, n / 2, n, n) + 20 * noise(x, y, 1), 16 + grain_luma,
                             235 - grain_luma);
            // Chroma samples come in Cb/Cr pairs: their zone plates repeat every n / 2 pairs.
            for (unsigned x = 0; x < n; x += 2) {
                c[x] = level(128 + 40 * zone_plate(x / 2, y, n / 4, n / 2, n / 2, n) + 15 * noise(x, y, 2),
                             16 + grain_chroma, 240 - grain_chroma);
                c[x + 1] = level(128 + 40 * zone_plate(x / 2, y, 0, 0, n / 2, n) + 15 * noise(x, y, 3),
                                 16 + grain_chroma, 240 - grain_chroma);
            }
        }
        for (unsigned y = 0; y < grain_tile; ++y) {
            uint8_t *l = &t.grain.luma[t.grain.at(y, 0)];
            uint8_t *c = &t.grain.chroma[t.grain.at(y, 0)];
            for (unsigned x = 0; x < grain_tile; ++x) {
                l[x] = level(128 + grain_luma * noise(x, y, 4), 0, 255);
                c[x] = level(128 + grain_chroma * noise(x, y, 5), 0, 255);
            }
        }
        t.scene.repeat_row_starts();
        t.grain.repeat_row_starts();
        return t;
    }();
    return t;
}

// The offset into a tile of `size` of a window that starts at `start` and
// moves by `step` (pixels or lines, negative: backwards) a picture.
unsigned pan(uint64_t picture, int step, unsigned start, unsigned size)
{
    int64_t at = (int64_t(picture % size) * step + start) % int64_t(size);
    return unsigned(at < 0 ? at + size : at);
}

// Where the detail object's texture comes from in the scene tile.
constexpr unsigned object_tile_x = 100, object_tile_y = 200;

// Pattern::detail: the scene panning 4 pixels left and 2 lines up a picture,
// the grain on it moving 2 pixels right and 3 lines down (no single motion
// predicts both), and the object on top. Every horizontal offset is even, so
// that the chroma windows start on a Cb sample.
void draw_detail(uint8_t *luma, uint8_t *chroma, unsigned width, unsigned height, unsigned bytesperline,
                 uint64_t picture)
{
    assert(width <= max_width);
    const DetailTextures &t = detail_textures();
    const Tile &s = t.scene, &g = t.grain;
    const unsigned sx = pan(picture, 4, 0, s.size), sy = pan(picture, 2, 0, s.size);
    const unsigned gx = pan(picture, -2, 0, g.size), gy = pan(picture, -3, 0, g.size);
    for (unsigned line = 0; line < height; ++line) {
        const uint8_t *ls = &s.luma[s.at(line + sy, sx)], *lg = &g.luma[g.at(line + gy, gx)];
        const uint8_t *cs = &s.chroma[s.at(line + sy, sx)], *cg = &g.chroma[g.at(line + gy, gx)];
        uint8_t *l = luma + size_t(line) * bytesperline;
        uint8_t *c = chroma + size_t(line) * bytesperline;
        // The scene leaves room for the grain: no sum leaves the studio range.
        for (unsigned x = 0; x < width; ++x) {
            l[x] = uint8_t(ls[x] + lg[x] - 128);
            c[x] = uint8_t(cs[x] + cg[x] - 128);
        }
        std::memset(l + width, black.y, bytesperline - width);
        std::memset(c + width, black.cb, bytesperline - width);  // Cb and Cr alike
    }
    if (width < detail_object_width || height < detail_object_height)
        return;
    unsigned ox, oy;
    detail_object_position(width, height, picture, ox, oy);
    for (unsigned line = 0; line < detail_object_height; ++line) {
        size_t from = s.at(object_tile_y + line, object_tile_x), to = size_t(oy + line) * bytesperline + ox;
        std::memcpy(luma + to, &s.luma[from], detail_object_width);
        std::memcpy(chroma + to, &s.chroma[from], detail_object_width);
    }
}

}  // namespace

void moving_box_position(unsigned width, unsigned height, uint64_t picture, unsigned &x, unsigned &y)
{
    bouncing_box_position(width, height, box_width, box_height, picture, x, y);
}

void detail_object_position(unsigned width, unsigned height, uint64_t picture, unsigned &x, unsigned &y)
{
    bouncing_box_position(width, height, detail_object_width, detail_object_height, picture, x, y);
}

void prepare_detail_textures()
{
    detail_textures();
}

void draw_picture(uint8_t *buf, size_t length, unsigned width, unsigned height, unsigned bytesperline,
                  uint64_t picture, Pattern pattern)
{
    assert(width <= bytesperline);
    assert(size_t(height) * bytesperline <= length / 2);
    uint8_t *luma = buf;
    uint8_t *chroma = buf + length / 2;
    if (pattern == Pattern::detail) {
        draw_detail(luma, chroma, width, height, bytesperline, picture);
        return;
    }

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
