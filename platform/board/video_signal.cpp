#include "platform/board/video_signal.h"

#include <array>
#include <atomic>

#include "platform/board/clock.h"

namespace board {
namespace {

// The program clock's range: a 33-bit base times 300 plus the extension.
constexpr uint64_t pcr_modulus = 300ull << 33;

// The 14 stamp bytes: byte pair k carries value byte V(k), its low nibble in the
// even byte's low nibble and its high nibble in the odd byte's high nibble;
// V(0) is the extension's bits 0-7, bit 0 of byte 2 its bit 8, V(2)..V(5) the
// base's bits 0-31, bit 0 of byte 12 its bit 32. The other bits stay as drawn.
void put_stamp(const std::array<uint8_t *, 14> &b, uint64_t stamp)
{
    stamp %= pcr_modulus;
    uint64_t base = stamp / 300;
    unsigned ext = unsigned(stamp % 300);
    auto put_value = [&](int k, uint8_t v) {
        *b[2 * k] = uint8_t((*b[2 * k] & 0xF0) | (v & 0x0F));
        *b[2 * k + 1] = uint8_t((*b[2 * k + 1] & 0x0F) | (v & 0xF0));
    };
    put_value(0, uint8_t(ext));
    *b[2] = uint8_t((*b[2] & 0xFE) | ((ext >> 8) & 1));
    for (int k = 2; k <= 5; ++k)
        put_value(k, uint8_t(base >> (8 * (k - 2))));
    *b[12] = uint8_t((*b[12] & 0xFE) | ((base >> 32) & 1));
}

}  // namespace

const StandardInfo &standard_info(VideoStandard std)
{
    static const StandardInfo ntsc{720, 480, 900900, 240, 240, true};
    static const StandardInfo pal{720, 576, 1080000, 288, 288, true};
    static const StandardInfo p720{1280, 720, 450000, 0, 720, false};
    static const StandardInfo i1080{1920, 1080, 900000, 540, 540, true};
    switch (std) {
    case VideoStandard::ntsc: return ntsc;
    case VideoStandard::pal: return pal;
    case VideoStandard::p720: return p720;
    case VideoStandard::i1080: return i1080;
    }
    return ntsc;
}

uint64_t picture_start(uint64_t n)
{
    return settings().clock_start + n * standard_info(settings().standard).period;
}

uint64_t picture_at(uint64_t tick)
{
    const Settings &s = settings();
    if (tick < s.clock_start)
        return 0;
    return (tick - s.clock_start) / standard_info(s.standard).period;
}

namespace {
// Reads of the lock register still to glitch; -1 until first armed.
std::atomic<int64_t> glitches_left{-1};
}  // namespace

void lock_glitch_arm()
{
    glitches_left.store(int64_t(settings().lock_glitch));
}

bool lock_glitch_take()
{
    int64_t left = glitches_left.load();
    if (left < 0) {
        // Not armed since the process started: the board powered up now.
        int64_t armed = int64_t(settings().lock_glitch);
        glitches_left.compare_exchange_strong(left, armed);
        left = glitches_left.load();
    }
    while (left > 0)
        if (glitches_left.compare_exchange_weak(left, left - 1))
            return true;
    return false;
}

bool picture_delivered(uint64_t n)
{
    const Settings &s = settings();
    return s.video_signal && n < s.pictures_stop_from;
}

bool locked_at(uint64_t tick)
{
    const Settings &s = settings();
    return s.video_signal && picture_at(tick) < s.lock_lost_from;
}

unsigned active_lines_register(unsigned reg, uint64_t)
{
    const Settings &s = settings();
    if (!s.video_signal)
        return 0;
    if (s.active_lines != 0) {
        // A wrong count: split between the two registers as the fields split it.
        unsigned first = (s.active_lines + 1) / 2;
        return reg == 132 ? first : s.active_lines - first;
    }
    const StandardInfo &info = standard_info(s.standard);
    return reg == 132 ? info.lines_132 : info.lines_130;
}

uint64_t flash_cycle()
{
    // Pictures in a second, rounded: 29.97 pictures make 30.
    uint64_t period = standard_info(settings().standard).period;
    return (clock_hz + period / 2) / period;
}

bool flash_picture(uint64_t n)
{
    return n % flash_cycle() == 0;
}

uint64_t last_flash_start(uint64_t tick)
{
    if (tick < settings().clock_start)
        return never;
    uint64_t n = picture_at(tick);
    return picture_start(n - n % flash_cycle());
}

uint64_t picture_stamp(uint64_t n)
{
    const Settings &s = settings();
    if (s.stamp_fault == StampFault::frozen && n >= s.stamp_fault_from)
        return picture_start(s.stamp_fault_from == 0 ? 0 : s.stamp_fault_from - 1);
    if (s.stamp_fault == StampFault::jump && n >= s.stamp_fault_from)
        return picture_start(n) + stamp_jump;
    return picture_start(n);
}

void stamp_picture(uint8_t *buf, size_t length, unsigned bytesperline, VideoStandard std, uint64_t stamp)
{
    std::array<uint8_t *, 14> b;
    switch (std) {
    case VideoStandard::ntsc:
    case VideoStandard::pal: {
        uint8_t *luma = buf + bytesperline;
        uint8_t *chroma = buf + length / 2 + bytesperline;
        for (int i = 0; i < 7; ++i) {
            b[2 * i] = chroma + i;
            b[2 * i + 1] = luma + i;
        }
        break;
    }
    case VideoStandard::p720:
        for (int i = 0; i < 14; ++i)
            b[i] = buf + 2000 + i;
        break;
    case VideoStandard::i1080:
        return;
    }
    put_stamp(b, stamp);
}

}  // namespace board
