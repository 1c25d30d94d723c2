// FPGA register device "/dev/fpga-reg".
//
// Two ioctl requests carry one 16-byte request record (little-endian words):
//   0  reserved
//   4  ctrl      short form: bits 0-12 address, bit 13 set, bit 14 read
//                long form:  bits 0-28 address, bit 29 set, bit 30 read, bit 31 block
//   8  word_cnt  number of 16-bit words
//  12  value     word_cnt 1: the word inline (bytes 12-13);
//                word_cnt > 1: 32-bit address of the caller's word array
// The short space holds registers 0 to 8191, the long space one register per
// address. A one-word request reaches bits 0-15 of its register (a write clears
// bits 16-31); a request of n words covers registers A, A+1, ... as (high, low)
// word pairs, except the audio FIFO data register, whose words all come from the
// FIFO. The short form carries one word or the two of a 32-bit register, never a
// block (its block flag is always 0).
//
// Long-space registers with a meaning:
//   0    audio capture: write = control (bit 0: run), read = FIFO level (bits 0-12)
//   1    audio FIFO data
//   130  active lines of one field (bits 0-9)
//   132  active lines of the other field (bits 0-9)
//   134  bit 1: the video input is locked
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "base/bytes.h"
#include "platform/board/audio_capture.h"
#include "platform/board/clock.h"
#include "platform/board/device.h"
#include "platform/board/power.h"
#include "platform/board/requests.h"
#include "platform/board/settings.h"
#include "platform/board/video_signal.h"

namespace board {
namespace {

constexpr unsigned long ioc_short = 0xc0102400;
constexpr unsigned long ioc_long = 0xc0102401;
constexpr uint32_t max_words = 65536;
constexpr uint32_t short_regs = 8192;

constexpr uint32_t reg_audio_control = 0;
constexpr uint32_t reg_audio_data = 1;
constexpr uint32_t reg_lines_a = 130;
constexpr uint32_t reg_lines_b = 132;
constexpr uint32_t reg_lock = 134;

// The register file, one per board.
class Fpga {
public:
    static Fpga &instance()
    {
        static Fpga *f = new Fpga;  // never destroyed: threads may read registers while the process exits
        return *f;
    }

    void power_up()
    {
        std::lock_guard<std::mutex> g(lock_);
        std::memset(short_regs_, 0, sizeof short_regs_);
        long_regs_.clear();
    }

    uint32_t short_read(uint32_t addr)
    {
        std::lock_guard<std::mutex> g(lock_);
        return short_regs_[addr];
    }
    void short_write(uint32_t addr, uint32_t v)
    {
        std::lock_guard<std::mutex> g(lock_);
        short_regs_[addr] = v;
    }

    uint32_t long_read(uint32_t addr)
    {
        switch (addr) {
        case reg_audio_control:
            return audio_fifo_level() & 0x1FFF;
        case reg_lines_a:
        case reg_lines_b:
            return active_lines_register(addr, clock_now()) & 0x3FF;
        case reg_lock:
            // A glitch is taken only while the detector is locked.
            return locked_at(clock_now()) && !lock_glitch_take() ? 0x2 : 0x0;
        default: {
            std::lock_guard<std::mutex> g(lock_);
            auto it = long_regs_.find(addr);
            return it == long_regs_.end() ? 0 : it->second;
        }
        }
    }
    void long_write(uint32_t addr, uint32_t v)
    {
        if (addr == reg_audio_control) {
            audio_capture_control(v);
            return;
        }
        std::lock_guard<std::mutex> g(lock_);
        long_regs_[addr] = v;
    }

private:
    std::mutex lock_;
    uint32_t short_regs_[short_regs] = {};
    std::map<uint32_t, uint32_t> long_regs_;
};

class FpgaFile : public OpenDevice {
public:
    int ioctl(unsigned long request, unsigned long arg) override
    {
        if (arg == 0) {
            errno = EFAULT;
            return -1;
        }
        uint8_t *rec = reinterpret_cast<uint8_t *>(arg);
        uint32_t ctrl = bytes::get32le(rec + 4);
        uint32_t count = bytes::get32le(rec + 8);
        uint32_t value = bytes::get32le(rec + 12);
        request_log_note({RequestDevice::fpga, request, ctrl, count, value});

        if (request == ioc_short) {
            if (!(ctrl & (1u << 13)) || (ctrl & (1u << 15)) || count == 0 || count > 2) {
                errno = EINVAL;
                return -1;
            }
            return transfer(rec, ctrl & 0x1FFF, ctrl & (1u << 14), count, value, true);
        }
        if (request != ioc_long) {
            errno = ENOTTY;
            return -1;
        }
        if (!(ctrl & (1u << 29)) || count == 0 || count > max_words) {
            errno = EINVAL;
            return -1;
        }
        return transfer(rec, ctrl & 0x1FFFFFFF, ctrl & (1u << 30), count, value, false);
    }

private:
    // count words between the registers from addr on and the record (one word
    // inline) or the caller's word array at the 32-bit address `value`.
    static int transfer(uint8_t *rec, uint32_t addr, bool read, uint32_t count, uint32_t value, bool short_space)
    {
        Fpga &f = Fpga::instance();
        auto reg_read = [&](uint32_t reg) { return short_space ? f.short_read(reg) : f.long_read(reg); };
        auto reg_write = [&](uint32_t reg, uint32_t v) {
            if (short_space)
                f.short_write(reg, v);
            else
                f.long_write(reg, v);
        };
        if (count == 1) {
            if (read)
                bytes::put16le(rec + 12, uint16_t(reg_read(addr)));
            else
                reg_write(addr, uint16_t(value));
            return 0;
        }
        // The value field holds a 32-bit address: the caller's words live below 4 GiB.
        if (value == 0) {
            errno = EFAULT;
            return -1;
        }
        uint16_t *words = reinterpret_cast<uint16_t *>(uintptr_t(value));
        if (!short_space && addr == reg_audio_data && read) {
            audio_fifo_read(words, count);
            return 0;
        }
        for (uint32_t i = 0; i < count; i += 2) {
            uint32_t reg = addr + i / 2;
            if (read) {
                uint32_t v = reg_read(reg);
                words[i] = uint16_t(v >> 16);
                if (i + 1 < count)
                    words[i + 1] = uint16_t(v);
            } else {
                uint32_t v = uint32_t(words[i]) << 16;
                if (i + 1 < count)
                    v |= words[i + 1];
                reg_write(reg, v);
            }
        }
        return 0;
    }
};

}  // namespace

void reset_fpga()
{
    Fpga::instance().power_up();
    lock_glitch_arm();
    reset_audio_capture();
}

std::unique_ptr<OpenDevice> open_fpga(int)
{
    clock_now();  // the board powers up with the first device opened
    if (!settings().fpga_present) {
        errno = ENOENT;
        return nullptr;
    }
    return std::make_unique<FpgaFile>();
}

}  // namespace board
