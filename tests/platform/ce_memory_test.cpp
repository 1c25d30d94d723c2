// Contiguous memory: physical addresses, the ranges they cover, and the way
// back that the DSP side takes, and pages present from the allocation on.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "platform/ce/memory.h"

namespace {

// Allocates a block whose size is not a multiple of 4096 and checks it from both sides: the
// virtual pointer, and the physical address that Memory_getBufferVirtualAddress must turn back
// into that same pointer.
TEST(CeMemory, BlockHasAPhysicalAddressThatMapsBack)
{
    const unsigned size = 524880;
    auto *block = static_cast<uint8_t *>(Memory_contigAlloc(size, -1));
    ASSERT_NE(block, nullptr);
    // The end of the block, not only its start, must lie below 2^32, so every byte of it has a
    // 32-bit address.
    EXPECT_LT(reinterpret_cast<uintptr_t>(block) + size, uintptr_t{1} << 32) << "32-bit buffer addresses";
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 4096, 0u);
    // Reading one byte per 4096-byte step samples each page of the block once.
    for (unsigned i = 0; i < size; i += 4096)
        EXPECT_EQ(block[i], 0) << "zero-filled";

    bool contiguous = false;
    // The flag starts false, so only this call can make it true.
    uint32_t phys = Memory_getBufferPhysicalAddress(block, size, &contiguous);
    ASSERT_NE(phys, 0u);
    EXPECT_TRUE(contiguous);
    EXPECT_NE(reinterpret_cast<uintptr_t>(block), phys) << "a physical address of its own";
    EXPECT_EQ(Memory_getBufferVirtualAddress(phys, size), block);
    // Offsets carry through both translations: phys + 1000 maps to block + 1000 and back, and from
    // there 524880 - 1000 = 523880 bytes remain to the block end.
    EXPECT_EQ(Memory_getBufferVirtualAddress(phys + 1000, 100), block + 1000);
    EXPECT_EQ(Memory_getBufferPhysicalAddress(block + 1000, 100, nullptr), phys + 1000);
    EXPECT_EQ(Memory_bytesToBlockEnd(block + 1000), size - 1000);

    // Writing the last byte shows that the tail past the final whole page is usable before the
    // block is returned.
    block[size - 1] = 0x5a;
    EXPECT_TRUE(Memory_contigFree(block, size));
    // Once freed, neither direction of the translation resolves any more.
    EXPECT_EQ(Memory_getBufferPhysicalAddress(block, size, nullptr), 0u) << "freed";
    EXPECT_EQ(Memory_getBufferVirtualAddress(phys, size), nullptr);
}

// Every case is a range that is not wholly inside one live block; each must give physical address
// 0 and clear the contiguous flag.
TEST(CeMemory, RangesOutsideOneBlockHaveNoPhysicalAddress)
{
    const unsigned size = 8192;
    auto *a = static_cast<uint8_t *>(Memory_contigAlloc(size, -1));
    auto *b = static_cast<uint8_t *>(Memory_contigAlloc(size, -1));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    uint8_t onHeap[64];
    uint32_t physA = Memory_getBufferPhysicalAddress(a, size, nullptr);

    struct Case {
        const char *rule;
        const void *addr;
        int size;
    } cases[] = {
        {"one byte past the end", a, static_cast<int>(size) + 1},
        {"tail past the end", a + size - 10, 11},
        {"starts at the end", a + size, 1},
        {"spans two blocks", (a < b ? a : b) + size - 1, static_cast<int>((a < b ? b - a : a - b)) + 1},
        {"heap memory", onHeap, 1},
        {"negative size", a, -1},
        {"null address", nullptr, 1},
    };
    for (const Case &c : cases) {
        // Set to true first, so the check below sees the call clear it on refusal.
        bool contiguous = true;
        EXPECT_EQ(Memory_getBufferPhysicalAddress(c.addr, c.size, &contiguous), 0u) << c.rule;
        EXPECT_FALSE(contiguous) << c.rule;
    }
    // physA + size - 10 with 11 bytes ends one byte past the block, so the reverse lookup refuses
    // it just as the forward one does.
    EXPECT_EQ(Memory_getBufferVirtualAddress(physA + size - 10, 11), nullptr) << "way back, past the end";
    EXPECT_EQ(Memory_getBufferVirtualAddress(0x1000, 1), nullptr) << "below the DDR window";
    // The last byte alone is still inside: the boundary just short of the past-the-end cases.
    EXPECT_NE(Memory_getBufferPhysicalAddress(a + size - 1, 1, nullptr), 0u) << "last byte";

    // A free needs the exact start and size of a block; a refused free leaves the block allocated,
    // as the next check confirms.
    EXPECT_FALSE(Memory_contigFree(a, size - 1)) << "wrong size refused";
    EXPECT_FALSE(Memory_contigFree(a + 4096, size - 4096)) << "not a block start";
    EXPECT_NE(Memory_getBufferPhysicalAddress(a, size, nullptr), 0u) << "still allocated";
    EXPECT_TRUE(Memory_contigFree(a, size));
    EXPECT_TRUE(Memory_contigFree(b, size));
    // The second free of b finds no block and returns false.
    EXPECT_FALSE(Memory_contigFree(b, size)) << "double free refused";
}

// A block is present before anything touches it, as the reserved pool is: a
// capture or an encode that first fills it takes no page faults.
TEST(CeMemory, BlockPagesArePresentFromTheAllocation)
{
    const size_t pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    constexpr unsigned kSize = 880 * 1024;
    void *p = Memory_contigAlloc(kSize, 128);
    ASSERT_NE(p, nullptr);
    // One residency byte per page, rounded up; with 4096-byte pages the 901120 bytes give 220
    // entries.
    std::vector<unsigned char> present((kSize + pageSize - 1) / pageSize);
    ASSERT_EQ(mincore(p, kSize, present.data()), 0);
    size_t missing = 0;
    // Bit 0 of each mincore entry tells whether that page is resident.
    for (unsigned char page : present)
        missing += (page & 1) == 0;
    EXPECT_EQ(missing, 0u) << "of " << present.size() << " pages";
    EXPECT_TRUE(Memory_contigFree(p, kSize));
}

TEST(CeMemory, AllocationArgumentsAndTypes)
{
    // A size of 0 and an alignment of 3 both return null.
    EXPECT_EQ(Memory_contigAlloc(0, -1), nullptr);
    EXPECT_EQ(Memory_contigAlloc(100, 3), nullptr) << "alignment not a power of two";

    // Even a 100-byte request honours a 65536-byte alignment.
    void *aligned = Memory_contigAlloc(100, 1 << 16);
    ASSERT_NE(aligned, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % (1 << 16), 0u);
    EXPECT_TRUE(Memory_contigFree(aligned, 100));

    Memory_AllocParams contig = {Memory_CONTIGPOOL, Memory_NONCACHED, -1, 0};
    void *c = Memory_alloc(1000, &contig);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(Memory_getBufferPhysicalAddress(c, 1000, nullptr), 0u);
    EXPECT_TRUE(Memory_free(c, 1000, &contig));

    // Without parameters Memory_alloc gives heap memory, which has no physical address; it is
    // freed with Memory_DEFAULTPARAMS.
    void *heap = Memory_alloc(1000, nullptr);
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(Memory_getBufferPhysicalAddress(heap, 1000, nullptr), 0u) << "heap memory is not contiguous";
    EXPECT_TRUE(Memory_free(heap, 1000, &Memory_DEFAULTPARAMS));
}

}  // namespace
