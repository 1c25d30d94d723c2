/*
 * Keeps a table's buffers in a vector, creating each one with its index as id and the table as
 * owner, so Buffer_delete refuses them and only BufTab_delete frees them. A failure at any point
 * during creation frees everything made so far.
 */
#include "platform/dmai/BufTab.h"

#include <cassert>
#include <new>
#include <vector>

#include "platform/dmai/buffer_object.h"

struct BufTab_Object {
    std::vector<Buffer_Handle> bufs;
};

BufTab_Handle BufTab_create(int numBufs, int32_t size, const Buffer_Attrs *attrs)
{
    assert(attrs != nullptr);
    if (numBufs < 1)
        return nullptr;
    BufTab_Object *table = new (std::nothrow) BufTab_Object;
    if (table == nullptr)
        return nullptr;
    try {
        // Reserving first means push_back below never reallocates, so it cannot throw once buffers
        // exist that would otherwise leak.
        table->bufs.reserve(static_cast<size_t>(numBufs));
    } catch (const std::bad_alloc &) {
        delete table;
        return nullptr;
    }
    for (int i = 0; i < numBufs; ++i) {
        Buffer_Handle b = dmai_buffer_create(size, attrs, table, i);
        if (b == nullptr) {
            // Frees only the buffers pushed so far; the failed one was never stored.
            BufTab_delete(table);
            return nullptr;
        }
        table->bufs.push_back(b);
    }
    return table;
}

int BufTab_delete(BufTab_Handle hBufTab)
{
    if (hBufTab == nullptr)
        return Dmai_EOK;
    for (Buffer_Handle b : hBufTab->bufs)
        dmai_buffer_free(b);
    delete hBufTab;
    return Dmai_EOK;
}

Buffer_Handle BufTab_getBuf(BufTab_Handle hBufTab, int index)
{
    assert(hBufTab != nullptr);
    assert(index >= 0 && static_cast<size_t>(index) < hBufTab->bufs.size());
    return hBufTab->bufs[static_cast<size_t>(index)];
}

int BufTab_getNumBufs(BufTab_Handle hBufTab)
{
    assert(hBufTab != nullptr);
    return static_cast<int>(hBufTab->bufs.size());
}
