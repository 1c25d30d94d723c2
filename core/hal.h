// FPGA register access through the character device "/dev/fpga-reg".
//
// Every request is one 16-byte record hal_reg_req passed to one of two ioctls:
//   bytes 0-3   reserved  0
//   bytes 4-7   ctrl      address and flags (short or long form, below)
//   bytes 8-11  word_cnt  16-bit words to transfer
//   bytes 12-15 value     word_cnt 1: the word inline (bytes 12-13);
//                         word_cnt > 1: the 32-bit address of the word array
// all little-endian. A 32-bit register travels as two words, high half first.
//
// Register numbers: bits 28-31 a width code (1: 16-bit, 2: 32-bit), bits 0-27
// the address. Only hal_reg_access looks at the width code.
#pragma once

#include <array>
#include <cstdint>

constexpr unsigned long HAL_IOC_SHORT = 0xc0102400;  // _IOWR('$', 0, 16 bytes)
constexpr unsigned long HAL_IOC_LONG = 0xc0102401;   // _IOWR('$', 1, 16 bytes)

constexpr uint32_t HAL_SHORT_ADDR_MAX = 8191;
constexpr uint32_t HAL_REG_ADDR_MASK = 0x0FFFFFFF;

using hal_reg_req = std::array<uint8_t, 16>;

// ctrl of the short form: bits 0-12 address, bit 13 set, bit 14 read.
uint32_t hal_short_ctrl(uint32_t addr, bool read);
// ctrl of the long form: bits 0-27 address, bit 29 set, bit 30 read, bit 31 block.
uint32_t hal_long_ctrl(uint32_t addr, bool read, bool block);
// The request record's bytes.
hal_reg_req hal_make_req(uint32_t ctrl, uint32_t word_cnt, uint32_t value);

// Opens "/dev/fpga-reg" read-write once: 0, or 1 when it cannot be opened.
int hal_init(void);

// count words from/to the registers from reg on (one HAL_IOC_LONG block
// request): the ioctl's result (0, or -1; -1 also for a count below 1).
int hal_block_read(uint32_t reg, uint16_t *words, int count);
int hal_block_write(uint32_t reg, const uint16_t *words, int count);

// The 32-bit value of reg: word 0 << 16 | word 1. A failed request reads as 0.
uint32_t hal_reg32_read(uint32_t reg);
// Block-writes (value >> 16, value & 0xFFFF); the block write's result.
int hal_reg32_write(uint32_t reg, uint32_t value);

// rw: non-zero reads, 0 writes.
// One 16-bit register of the short space (addr <= 8191): -1 without a request
// for a larger address or a null pointer; a read stores the word zero-extended.
int hal_short_reg_access(int rw, uint32_t addr, uint32_t *value);
// By width code: 1 one word inline, 2 two words (high first); other codes -1.
// Addresses up to 8191 use HAL_IOC_SHORT, higher ones HAL_IOC_LONG (block flag 0).
int hal_reg_access(int rw, uint32_t reg, uint32_t *value);
int hal_reg_read(uint32_t reg, uint32_t *value);
int hal_reg_write(uint32_t reg, uint32_t value);
