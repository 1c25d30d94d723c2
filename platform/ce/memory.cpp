// Contiguous memory: each block is its own anonymous mapping below 2 GiB of the
// address space (MAP_32BIT), so that 32-bit buffer addresses reach it, and its
// physical address is the process address moved into the upper half of the
// 32-bit physical space, where the board's DDR lies. The block table is the
// memory map through which the simulated DSP maps physical addresses back.
// A block's pages are present from its allocation on, as the board's reserved
// contiguous pool is: pages faulted in at first touch would charge the first
// pictures to the thread that fills or reads them (about 10 ms for the four
// capture buffers' first pictures, taken by the capture thread).
#include "platform/ce/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cassert>
#include <cstdlib>
#include <map>
#include <mutex>

const Memory_AllocParams Memory_DEFAULTPARAMS = {Memory_MALLOC, Memory_CACHED, Memory_DEFAULTALIGNMENT, 0};

namespace {

constexpr uintptr_t kPhysBase = 0x80000000u;

struct Block {
    size_t size;      // bytes asked for
    void *mapBase;    // the mapping that holds the block
    size_t mapLength;
};

struct BlockTable {
    std::mutex lock;
    std::map<uintptr_t, Block> blocks;  // by start address
};

BlockTable &table()
{
    static BlockTable *t = new BlockTable;  // outlives every static destructor
    return *t;
}

size_t page_size()
{
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

bool is_power_of_two(uint64_t v)
{
    return v != 0 && (v & (v - 1)) == 0;
}

// The block holding [addr, addr + size), or null. Caller holds the lock.
const std::pair<const uintptr_t, Block> *find_block(BlockTable &t, uintptr_t addr, size_t size)
{
    auto it = t.blocks.upper_bound(addr);
    if (it == t.blocks.begin())
        return nullptr;
    --it;
    uintptr_t start = it->first;
    size_t blockSize = it->second.size;
    if (addr < start || addr - start > blockSize || size > blockSize - (addr - start))
        return nullptr;
    if (size == 0 && addr - start == blockSize)
        return nullptr;  // one past the end is not inside
    return &*it;
}

}  // namespace

void *Memory_contigAlloc(unsigned int size, int align)
{
    if (size == 0)
        return nullptr;
    size_t alignment = page_size();
    if (align != Memory_DEFAULTALIGNMENT && align != 0) {
        if (align < 0 || !is_power_of_two(static_cast<uint64_t>(align)))
            return nullptr;
        if (static_cast<size_t>(align) > alignment)
            alignment = static_cast<size_t>(align);
    }
    size_t pages = (size + page_size() - 1) / page_size() * page_size();
    size_t length = pages + (alignment > page_size() ? alignment : 0);
    void *base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT | MAP_POPULATE,
                      -1, 0);
    if (base == MAP_FAILED)
        return nullptr;
    uintptr_t start = (reinterpret_cast<uintptr_t>(base) + alignment - 1) & ~(alignment - 1);
    if (start + pages > kPhysBase) {
        // Outside the window that a 32-bit physical address can name.
        munmap(base, length);
        return nullptr;
    }
    BlockTable &t = table();
    std::lock_guard<std::mutex> g(t.lock);
    t.blocks[start] = Block{size, base, length};
    return reinterpret_cast<void *>(start);
}

bool Memory_contigFree(void *addr, unsigned int size)
{
    BlockTable &t = table();
    Block block;
    {
        std::lock_guard<std::mutex> g(t.lock);
        auto it = t.blocks.find(reinterpret_cast<uintptr_t>(addr));
        if (it == t.blocks.end() || it->second.size != size)
            return false;
        block = it->second;
        t.blocks.erase(it);
    }
    munmap(block.mapBase, block.mapLength);
    return true;
}

void *Memory_alloc(unsigned int size, const Memory_AllocParams *params)
{
    const Memory_AllocParams &p = params ? *params : Memory_DEFAULTPARAMS;
    if (p.type == Memory_CONTIGPOOL || p.type == Memory_CONTIGHEAP)
        return Memory_contigAlloc(size, p.align);
    if (p.type != Memory_MALLOC || size == 0)
        return nullptr;
    size_t alignment = alignof(std::max_align_t);
    if (p.align != Memory_DEFAULTALIGNMENT && p.align > 0) {
        if (!is_power_of_two(static_cast<uint64_t>(p.align)))
            return nullptr;
        if (static_cast<size_t>(p.align) > alignment)
            alignment = static_cast<size_t>(p.align);
    }
    void *addr = nullptr;
    if (posix_memalign(&addr, alignment, size) != 0)
        return nullptr;
    return addr;
}

bool Memory_free(void *addr, unsigned int size, const Memory_AllocParams *params)
{
    const Memory_AllocParams &p = params ? *params : Memory_DEFAULTPARAMS;
    if (p.type == Memory_CONTIGPOOL || p.type == Memory_CONTIGHEAP)
        return Memory_contigFree(addr, size);
    if (p.type != Memory_MALLOC)
        return false;
    free(addr);
    return true;
}

uint32_t Memory_getBufferPhysicalAddress(const void *addr, int size, bool *isContiguous)
{
    uint32_t phys = 0;
    if (addr != nullptr && size >= 0) {
        BlockTable &t = table();
        std::lock_guard<std::mutex> g(t.lock);
        uintptr_t a = reinterpret_cast<uintptr_t>(addr);
        if (find_block(t, a, static_cast<size_t>(size)) != nullptr)
            phys = static_cast<uint32_t>(a + kPhysBase);
    }
    if (isContiguous != nullptr)
        *isContiguous = phys != 0;
    return phys;
}

void *Memory_getBufferVirtualAddress(uint32_t phys, int size)
{
    if (phys < kPhysBase || size < 0)
        return nullptr;
    uintptr_t a = phys - kPhysBase;
    BlockTable &t = table();
    std::lock_guard<std::mutex> g(t.lock);
    if (find_block(t, a, static_cast<size_t>(size)) == nullptr)
        return nullptr;
    return reinterpret_cast<void *>(a);
}

size_t Memory_bytesToBlockEnd(const void *addr)
{
    BlockTable &t = table();
    std::lock_guard<std::mutex> g(t.lock);
    uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    auto *b = find_block(t, a, 0);
    if (b == nullptr)
        return 0;
    return b->second.size - (a - b->first);
}
