// Explicit byte-order helpers for fixed byte layouts (request records, record headers,
// stamps, sections, PES headers). Below both the system and the simulated board, so
// either may use them.
#pragma once

#include <cstdint>

namespace bytes {

inline void put16le(uint8_t *p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void put32le(uint8_t *p, uint32_t v) { put16le(p, uint16_t(v)); put16le(p + 2, uint16_t(v >> 16)); }
inline void put64le(uint8_t *p, uint64_t v) { put32le(p, uint32_t(v)); put32le(p + 4, uint32_t(v >> 32)); }
inline void put16be(uint8_t *p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline void put32be(uint8_t *p, uint32_t v) { put16be(p, uint16_t(v >> 16)); put16be(p + 2, uint16_t(v)); }

inline uint16_t get16le(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t get32le(const uint8_t *p) { return uint32_t(get16le(p)) | uint32_t(get16le(p + 2)) << 16; }
inline uint64_t get64le(const uint8_t *p) { return uint64_t(get32le(p)) | uint64_t(get32le(p + 4)) << 32; }
inline uint16_t get16be(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t get32be(const uint8_t *p) { return uint32_t(get16be(p)) << 16 | get16be(p + 2); }

}  // namespace bytes
