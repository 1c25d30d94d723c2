// Contiguous memory of the codec framework.
//
// Buffers that the DSP reads or writes must be physically contiguous: the DSP
// reaches them by physical address. Every contiguous block lives below 4 GiB of
// the process's address space (the framework's records carry 32-bit buffer
// addresses) and has a 32-bit physical address of its own, which the simulated
// DSP maps back to the block.
#pragma once

#include <cstddef>
#include <cstdint>

// Where Memory_alloc takes memory from.
enum Memory_Type : int {
    Memory_MALLOC = 0,      // the process heap; not contiguous, no physical address
    Memory_CONTIGPOOL = 1,  // physically contiguous memory
    Memory_CONTIGHEAP = 2,  // physically contiguous memory (same pool here)
};

// Cache attribute of contiguous memory. The simulated board has no cache to
// keep coherent, so both behave alike; the flag is kept for the callers.
enum Memory_Flags : int {
    Memory_CACHED = 0,
    Memory_NONCACHED = 1,
};

// Alignment value that asks for the default alignment (a page).
inline constexpr int Memory_DEFAULTALIGNMENT = -1;

struct Memory_AllocParams {
    int type;       // Memory_Type
    int flags;      // Memory_Flags
    int32_t align;  // bytes, a power of two, or Memory_DEFAULTALIGNMENT
    uint32_t seg;   // memory segment; only segment 0 exists
};

// Heap memory with the default alignment.
extern const Memory_AllocParams Memory_DEFAULTPARAMS;

// Physically contiguous memory of `size` bytes aligned as `align` asks
// (Memory_DEFAULTALIGNMENT or -1: a page), zero-filled; null when size is 0,
// the alignment is not a power of two or no memory is left.
void *Memory_contigAlloc(unsigned int size, int align);

// Frees a block of Memory_contigAlloc. False (nothing freed) when `addr` is not
// the start of a contiguous block or `size` is not the size it was allocated with.
bool Memory_contigFree(void *addr, unsigned int size);

// Memory as `params` say (null: Memory_DEFAULTPARAMS); null on failure.
void *Memory_alloc(unsigned int size, const Memory_AllocParams *params);

// Frees memory of Memory_alloc with the same size and params; false when the
// block is unknown.
bool Memory_free(void *addr, unsigned int size, const Memory_AllocParams *params);

// The physical address of `addr` when the `size` bytes from it lie inside one
// contiguous block, else 0. `isContiguous`, when not null, tells which.
uint32_t Memory_getBufferPhysicalAddress(const void *addr, int size, bool *isContiguous);

// The process address of the physical range [phys, phys + size) when it lies
// inside one contiguous block, else null. This is the DSP side's view of the
// memory map.
void *Memory_getBufferVirtualAddress(uint32_t phys, int size);

// The bytes from `addr` up to the end of the contiguous block that holds it;
// 0 when `addr` is in no contiguous block.
size_t Memory_bytesToBlockEnd(const void *addr);
