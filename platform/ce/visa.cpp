// Generic remote calls: a message pool per instance, a framework header on
// each message, and the DSP-side skeleton of the algorithm behind it.
#include "platform/ce/visa.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "platform/board/dsp_fault.h"
#include "platform/ce/internal.h"
#include "platform/dsp/server.h"

namespace {

constexpr uint32_t kMagic = 0x56495341;  // "VISA"
// The direction word is set to kRequest before the DSP side runs and to kReply afterwards.
constexpr uint32_t kRequest = 0;
constexpr uint32_t kReply = 1;

// Framework header words.
enum { kHdrMagic = 0, kHdrSize = 1, kHdrInstance = 2, kHdrSequence = 3, kHdrDirection = 4 };

// Ids start at 1. Because the counter is atomic, instances created concurrently still get distinct
// values for header word 2.
std::atomic<uint32_t> nextInstanceId{1};

// Stores `v` little-endian whatever the host byte order. `index` counts words, so
// VISA_MSGSTATUSOFFSET / 4 = 11 addresses bytes 44-47.
void put_word(uint8_t *msg, int index, uint32_t v)
{
    uint8_t *p = msg + 4 * index;
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Reads a word back in the same little-endian order that put_word writes.
uint32_t get_word(const uint8_t *msg, int index)
{
    const uint8_t *p = msg + 4 * index;
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

// `lock` guards out[], sequence and depth. out[i] is true while message i is held by the caller or
// is being sent.
struct VISA_Obj {
    Engine_Handle engine;
    std::unique_ptr<simdsp::RemoteAlgorithm> alg;
    IALG_Fxns *stubs;
    int msgSize;
    uint32_t instanceId;
    std::mutex lock;
    std::vector<uint8_t> pool;  // VISA_MSGPOOLSIZE messages of msgSize bytes
    bool out[VISA_MSGPOOLSIZE] = {};
    uint32_t sequence = 0;
    int depth = 0;

    // Message i starts at offset i * msgSize; for example, msgSize 256 and i = 3 give offset 768.
    uint8_t *message(int i) { return pool.data() + static_cast<size_t>(i) * msgSize; }
    // Pool index of a message of this instance that is out, or -1.
    int index_of(const uint8_t *msg)
    {
        // Only the exact start of a message that is currently out matches. Pointers into the
        // middle of a message, or to a message already freed, give -1.
        for (int i = 0; i < VISA_MSGPOOLSIZE; ++i)
            if (message(i) == msg && out[i])
                return i;
        return -1;
    }
    int take_free()
    {
        // Takes the lowest free index and marks it out before returning it.
        for (int i = 0; i < VISA_MSGPOOLSIZE; ++i)
            if (!out[i]) {
                out[i] = true;
                return i;
            }
        return -1;
    }
};

using namespace ce;

VISA_Handle VISA_create(Engine_Handle engine, const char *name, const void *params, int msgSize, const char *iface)
{
    if (engine == nullptr)
        return nullptr;
    const AlgEntry *entry = find_alg(name);
    // The table entry must be a remote algorithm whose interface string equals `iface` exactly.
    if (entry == nullptr || entry->cls != AlgClass::remote || iface == nullptr ||
        std::strcmp(iface, entry->iface) != 0) {
        trace_print(&ce_trace_mask, TRACE_ERROR, "VISA_create> no remote algorithm '%s' of interface '%s'\n",
                    name ? name : "(null)", iface ? iface : "(null)");
        set_error(engine, Engine_ENOTFOUND);
        return nullptr;
    }
    // The minimum is 44 + 4 = 48 bytes, so the header, the command word and the status word all
    // fit.
    if (msgSize < VISA_MSGSTATUSOFFSET + 4 || msgSize > 4096) {
        set_error(engine, Engine_EINVAL);
        return nullptr;
    }
    if (!server_attached()) {
        set_error(engine, Engine_ENOSERVER);
        return nullptr;
    }
    std::unique_ptr<simdsp::RemoteAlgorithm> alg;
    if (board::dsp_call_fails("VISA_create"))
        simdsp::server_trace("%s: creation failed", name);
    else
        alg = simdsp::create_remote(name, params, msgSize);
    if (!alg) {
        set_error(engine, Engine_ECODECCREATE);
        return nullptr;
    }
    // If this allocation fails, `alg` is destroyed when the function returns.
    auto *h = new (std::nothrow) VISA_Obj;
    if (h == nullptr) {
        set_error(engine, Engine_ENOMEM);
        return nullptr;
    }
    h->engine = engine;
    h->alg = std::move(alg);
    h->stubs = entry->stubs;
    h->msgSize = msgSize;
    h->instanceId = nextInstanceId++;
    // For example, msgSize 4096 gives a 16384-byte zeroed pool.
    h->pool.assign(static_cast<size_t>(msgSize) * VISA_MSGPOOLSIZE, 0);
    set_error(engine, Engine_EOK);
    return h;
}

void VISA_delete(VISA_Handle visa)
{
    delete visa;
}

IALG_Fxns *VISA_getAlgFxns(VISA_Handle visa)
{
    return visa ? visa->stubs : nullptr;
}

IALG_Handle VISA_getAlgHandle(VISA_Handle visa)
{
    // The stubs receive the VISA handle itself as their algorithm handle.
    return visa;
}

void VISA_enter(VISA_Handle visa)
{
    if (visa != nullptr) {
        std::lock_guard<std::mutex> g(visa->lock);
        ++visa->depth;
    }
}

void VISA_exit(VISA_Handle visa)
{
    if (visa != nullptr) {
        std::lock_guard<std::mutex> g(visa->lock);
        // The depth never drops below zero, even on unmatched exits.
        if (visa->depth > 0)
            --visa->depth;
    }
}

VISA_Msg VISA_allocMsg(VISA_Handle visa)
{
    if (visa == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> g(visa->lock);
    int i = visa->take_free();
    if (i < 0)
        return nullptr;
    // Each message is zeroed on allocation, so no bytes from earlier calls remain.
    std::memset(visa->message(i), 0, static_cast<size_t>(visa->msgSize));
    return visa->message(i);
}

void VISA_freeMsg(VISA_Handle visa, VISA_Msg msg)
{
    if (visa == nullptr || msg == nullptr)
        return;
    std::lock_guard<std::mutex> g(visa->lock);
    // Messages that are not out in this pool are ignored, so freeing the same message twice
    // changes nothing the second time.
    int i = visa->index_of(msg);
    if (i >= 0)
        visa->out[i] = false;
}

XDAS_Int32 VISA_call(VISA_Handle visa, VISA_Msg *msg)
{
    if (visa == nullptr || msg == nullptr || *msg == nullptr)
        return -1;
    // The whole exchange runs under the instance lock, so calls on one instance are serialized.
    std::lock_guard<std::mutex> g(visa->lock);
    int sent = visa->index_of(*msg);
    // A call the board fails never reaches the DSP: the exchange itself fails.
    if (sent < 0 || !server_attached() || board::dsp_call_fails("VISA_call"))
        return -1;
    // Header words 0-4 are rewritten on every call. The first call on an instance carries sequence
    // number 1.
    uint8_t *m = visa->message(sent);
    put_word(m, kHdrMagic, kMagic);
    put_word(m, kHdrSize, static_cast<uint32_t>(visa->msgSize));
    put_word(m, kHdrInstance, visa->instanceId);
    put_word(m, kHdrSequence, ++visa->sequence);
    put_word(m, kHdrDirection, kRequest);

    int32_t status;
    {
        BusyTimer busy;
        status = visa->alg->call(m, visa->msgSize);
    }
    // Word 11 is set from the call's return value, replacing whatever the DSP side left there.
    put_word(m, VISA_MSGSTATUSOFFSET / 4, static_cast<uint32_t>(status));
    put_word(m, kHdrDirection, kReply);

    // The reply travels back in another message when the pool has one.
    int reply = visa->take_free();
    if (reply >= 0) {
        std::memcpy(visa->message(reply), m, static_cast<size_t>(visa->msgSize));
        visa->out[sent] = false;
        *msg = visa->message(reply);
    }
    // Either way, *msg now holds the reply, so its word 11 is the status.
    return static_cast<XDAS_Int32>(get_word(*msg, VISA_MSGSTATUSOFFSET / 4));
}
