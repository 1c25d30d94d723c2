/*
 * Reaches FPGA registers through ioctl requests on "/dev/fpga-reg", which hal_init must open
 * first. Each request is a record whose 32-bit little-endian fields at bytes 0, 4, 8 and 12 hold
 * zero, a control word, a word count and a value. The control word combines the address with the
 * flags for short or long, read and block. A single word travels inline in the value field. Longer
 * transfers copy their words through a per-thread buffer below 4 GiB and pass that buffer's
 * address instead. The 32-bit helpers split values into two 16-bit words, high word first.
 */
#include "core/hal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/bytes.h"
#include "platform/board/dev.h"

namespace {

// Short control words mark the request with bit 13 and a read with bit 14; long ones use bits 29,
// 30 and 31 for the marker, read and block.
constexpr uint32_t ctrl_short_set = 1u << 13;
constexpr uint32_t ctrl_short_read = 1u << 14;
constexpr uint32_t ctrl_long_set = 1u << 29;
constexpr uint32_t ctrl_long_read = 1u << 30;
constexpr uint32_t ctrl_long_block = 1u << 31;

// Written once by hal_init before any thread starts; read by every request.
int hal_fd = -1;

// The record's value field holds a 32-bit address, so the words of a
// multi-word transfer must live below 4 GiB. Each thread stages them in its
// own buffer mapped into the low address space, grown on demand and released
// when the thread ends.
class Staging {
public:
    Staging() = default;
    Staging(const Staging &) = delete;
    Staging &operator=(const Staging &) = delete;
    ~Staging()
    {
        if (words_ != nullptr)
            ::munmap(words_, bytes_);
    }

    // Room for count words, or null.
    uint16_t *get(size_t count)
    {
        // The size is rounded up to whole pages: 3000 words are 6000 bytes, which becomes 8192
        // with 4096-byte pages.
        size_t need = count * sizeof(uint16_t);
        // A big enough buffer is reused, so the buffer only grows.
        if (need <= bytes_)
            return words_;
        long page = sysconf(_SC_PAGESIZE);
        need = (need + size_t(page) - 1) / size_t(page) * size_t(page);
        void *p = ::mmap(nullptr, need, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        // The end of the mapping is checked as well; a mapping that reaches past 4 GiB is dropped
        // and the call fails with ENOMEM.
        if (p == MAP_FAILED || uintptr_t(p) + need > (uintptr_t(1) << 32)) {
            if (p != MAP_FAILED)
                ::munmap(p, need);
            errno = ENOMEM;
            return nullptr;
        }
        // The old buffer is unmapped only after the new one succeeds, so a failed call keeps it.
        if (words_ != nullptr)
            ::munmap(words_, bytes_);
        words_ = static_cast<uint16_t *>(p);
        bytes_ = need;
        return words_;
    }

private:
    uint16_t *words_ = nullptr;
    size_t bytes_ = 0;
};

// Each thread gets its own buffer, which is unmapped when the thread ends.
thread_local Staging staging;

int issue(unsigned long request, hal_reg_req &rec)
{
    return dev::ioctl(hal_fd, request, rec.data());
}

// One request of word_cnt words; words are read into or written from `words`.
// A single word travels inline in the record; more words through the staging buffer.
int transfer(unsigned long request, uint32_t ctrl, bool read, uint16_t *words, size_t count)
{
    if (count == 1) {
        hal_reg_req rec = hal_make_req(ctrl, 1, read ? 0 : words[0]);
        int r = issue(request, rec);
        if (r == 0 && read)
            words[0] = bytes::get16le(rec.data() + 12);
        return r;
    }
    uint16_t *low = staging.get(count);
    if (low == nullptr)
        return -1;
    // The zero fill makes words the device leaves untouched read as 0 instead of a previous
    // transfer's words.
    if (read)
        memset(low, 0, count * sizeof(uint16_t));
    else
        memcpy(low, words, count * sizeof(uint16_t));
    // Because get returns memory that ends below 4 GiB, the 32-bit cast keeps the whole address.
    hal_reg_req rec = hal_make_req(ctrl, uint32_t(count), uint32_t(reinterpret_cast<uintptr_t>(low)));
    int r = issue(request, rec);
    if (r == 0 && read)
        memcpy(words, low, count * sizeof(uint16_t));
    return r;
}

// A count below 1 or a null pointer fails with EINVAL; every block request is long with the block
// flag set.
int block(uint32_t reg, uint16_t *words, int count, bool read)
{
    if (count < 1 || words == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return transfer(HAL_IOC_LONG, hal_long_ctrl(reg, read, true), read, words, size_t(count));
}

}  // namespace

uint32_t hal_short_ctrl(uint32_t addr, bool read)
{
    return (addr & HAL_SHORT_ADDR_MAX) | ctrl_short_set | (read ? ctrl_short_read : 0);
}

uint32_t hal_long_ctrl(uint32_t addr, bool read, bool block)
{
    return (addr & HAL_REG_ADDR_MASK) | ctrl_long_set | (read ? ctrl_long_read : 0) | (block ? ctrl_long_block : 0);
}

hal_reg_req hal_make_req(uint32_t ctrl, uint32_t word_cnt, uint32_t value)
{
    hal_reg_req rec{};
    bytes::put32le(rec.data() + 0, 0);
    bytes::put32le(rec.data() + 4, ctrl);
    bytes::put32le(rec.data() + 8, word_cnt);
    bytes::put32le(rec.data() + 12, value);
    return rec;
}

// The call does nothing once the device is open; failure returns 1.
int hal_init(void)
{
    if (hal_fd >= 0)
        return 0;
    hal_fd = dev::open("/dev/fpga-reg", O_RDWR);
    return hal_fd >= 0 ? 0 : 1;
}

int hal_block_read(uint32_t reg, uint16_t *words, int count)
{
    return block(reg, words, count, true);
}

int hal_block_write(uint32_t reg, const uint16_t *words, int count)
{
    // On a write, words is only copied from, so the const_cast leaves the caller's words
    // unchanged.
    return block(reg, const_cast<uint16_t *>(words), count, false);
}

uint32_t hal_reg32_read(uint32_t reg)
{
    uint16_t words[2] = {0, 0};
    if (hal_block_read(reg, words, 2) != 0)
        return 0;
    // The words {0x1234, 0x5678} give 0x12345678; a failed read also gives 0.
    return uint32_t(words[0]) << 16 | words[1];
}

int hal_reg32_write(uint32_t reg, uint32_t value)
{
    const uint16_t words[2] = {uint16_t(value >> 16), uint16_t(value & 0xFFFF)};
    return hal_block_write(reg, words, 2);
}

// A non-zero rw reads; a write sends only the low 16 bits of *value.
int hal_short_reg_access(int rw, uint32_t addr, uint32_t *value)
{
    if (addr > HAL_SHORT_ADDR_MAX || value == nullptr)
        return -1;
    uint16_t word = uint16_t(*value);
    int r = transfer(HAL_IOC_SHORT, hal_short_ctrl(addr, rw != 0), rw != 0, &word, 1);
    if (r == 0 && rw)
        *value = word;
    return r;
}

int hal_reg_access(int rw, uint32_t reg, uint32_t *value)
{
    if (value == nullptr)
        return -1;
    // The top four bits give the width: 1 means one word and 2 means two words, high first. For
    // example, 0x20000040 is a two-word access. Any other width returns -1.
    uint32_t width = reg >> 28;
    uint32_t addr = reg & HAL_REG_ADDR_MASK;
    bool read = rw != 0;
    size_t count;
    uint16_t words[2];
    if (width == 1) {
        count = 1;
        words[0] = uint16_t(*value);
    } else if (width == 2) {
        count = 2;
        words[0] = uint16_t(*value >> 16);
        words[1] = uint16_t(*value);
    } else {
        return -1;
    }
    // Addresses up to HAL_SHORT_ADDR_MAX use the short request; all others use the long request
    // without the block flag.
    bool is_short = addr <= HAL_SHORT_ADDR_MAX;
    uint32_t ctrl = is_short ? hal_short_ctrl(addr, read) : hal_long_ctrl(addr, read, false);
    int r = transfer(is_short ? HAL_IOC_SHORT : HAL_IOC_LONG, ctrl, read, words, count);
    if (r == 0 && read)
        *value = count == 1 ? words[0] : uint32_t(words[0]) << 16 | words[1];
    return r;
}

int hal_reg_read(uint32_t reg, uint32_t *value)
{
    return hal_reg_access(1, reg, value);
}

int hal_reg_write(uint32_t reg, uint32_t value)
{
    return hal_reg_access(0, reg, &value);
}
