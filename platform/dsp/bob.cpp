// "bob": splits an interlaced picture into its two fields, each line-doubled
// back to the full picture height, in the layout of the capture buffers: luma
// lines of hSize bytes from the buffer start, the interleaved CbCr plane (one
// chroma line per picture line) from half the buffer.
//
// Message (88 bytes, little-endian words): 10 command (0 process, 1 control),
// 11 status; process: 12-14 physical addresses of the input and the two field
// buffers, 15-20 inBufSize, outBufSize, reserved, hSize, vSize, topFldFirst,
// 21 reply: bytes written into each field buffer; control: 12 command id,
// 13 first word of its parameters.
#include <cstring>

#include "platform/dsp/server.h"

namespace simdsp {

namespace {

constexpr int kMsgSize = 88;
constexpr int32_t kOk = 0;
constexpr int32_t kBadArgs = -3;      // geometry or sizes the algorithm cannot work with
constexpr int32_t kBadAddress = -4;   // a buffer outside the DSP's memory map
constexpr int32_t kBadCommand = -5;   // unknown command or control id

uint32_t get_word(const uint8_t *msg, int index)
{
    const uint8_t *p = msg + 4 * index;
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void put_word(uint8_t *msg, int index, uint32_t v)
{
    uint8_t *p = msg + 4 * index;
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

struct Picture {
    uint8_t *luma = nullptr;
    uint8_t *chroma = nullptr;
};

// Maps a buffer and finds its chroma plane; false when it is not in the
// memory map or its planes cannot hold hSize x vSize.
bool map_picture(uint32_t phys, int32_t size, int32_t hSize, int32_t vSize, Picture *pic)
{
    const MemoryMap &map = server_memory_map();
    if (map.toVirtual == nullptr || map.bytesToBlockEnd == nullptr)
        return false;
    auto *base = static_cast<uint8_t *>(map.toVirtual(phys, size));
    if (base == nullptr)
        return false;
    size_t plane = map.bytesToBlockEnd(base) / 2;
    if (static_cast<size_t>(hSize) * static_cast<size_t>(vSize) > plane)
        return false;
    pic->luma = base;
    pic->chroma = base + plane;
    return true;
}

// Writes the lines of one parity of `in` twice each into `out`.
void split_field(const Picture &in, const Picture &out, int parity, int hSize, int vSize)
{
    for (int line = parity; line < vSize; line += 2) {
        int target = line - parity;
        size_t from = static_cast<size_t>(line) * hSize;
        size_t to = static_cast<size_t>(target) * hSize;
        std::memcpy(out.luma + to, in.luma + from, hSize);
        std::memcpy(out.luma + to + hSize, in.luma + from, hSize);
        std::memcpy(out.chroma + to, in.chroma + from, hSize);
        std::memcpy(out.chroma + to + hSize, in.chroma + from, hSize);
    }
}

class Bob final : public RemoteAlgorithm {
public:
    int32_t call(uint8_t *msg, int msgSize) override
    {
        if (msgSize != kMsgSize)
            return kBadArgs;
        uint32_t command = get_word(msg, 10);
        if (command == 1)
            return control(get_word(msg, 12));
        if (command != 0)
            return kBadCommand;
        put_word(msg, 21, 0);

        auto inBufSize = static_cast<int32_t>(get_word(msg, 15));
        auto outBufSize = static_cast<int32_t>(get_word(msg, 16));
        auto reserved = static_cast<int32_t>(get_word(msg, 17));
        auto hSize = static_cast<int32_t>(get_word(msg, 18));
        auto vSize = static_cast<int32_t>(get_word(msg, 19));
        auto topFldFirst = static_cast<int32_t>(get_word(msg, 20));
        if (hSize <= 0 || vSize <= 0 || vSize % 2 != 0 || hSize > 4096 || vSize > 4096 || reserved != 0 ||
            inBufSize <= 0 || outBufSize <= 0 || (topFldFirst != 0 && topFldFirst != 1)) {
            server_trace("bob: refused hSize %d vSize %d reserved %d topFldFirst %d", hSize, vSize, reserved,
                         topFldFirst);
            return kBadArgs;
        }
        Picture in, first, second;
        if (!map_picture(get_word(msg, 12), inBufSize, hSize, vSize, &in) ||
            !map_picture(get_word(msg, 13), outBufSize, hSize, vSize, &first) ||
            !map_picture(get_word(msg, 14), outBufSize, hSize, vSize, &second)) {
            server_trace("bob: a buffer is outside the memory map or too small for %dx%d", hSize, vSize);
            return kBadAddress;
        }
        int firstParity = topFldFirst ? 0 : 1;
        split_field(in, first, firstParity, hSize, vSize);
        split_field(in, second, 1 - firstParity, hSize, vSize);
        put_word(msg, 21, static_cast<uint32_t>(2 * hSize * vSize));
        return kOk;
    }

private:
    // Control id 0 asks whether the instance is alive; there is nothing to set.
    static int32_t control(uint32_t id) { return id == 0 ? kOk : kBadCommand; }
};

}  // namespace

std::unique_ptr<RemoteAlgorithm> bob_create(const void *params, int msgSize)
{
    if (msgSize != kMsgSize) {
        server_trace("bob: message size %d refused (needs %d)", msgSize, kMsgSize);
        return nullptr;
    }
    if (params != nullptr) {
        // {size 8, mode}: mode 1, line doubling, is the only mode.
        const auto *words = static_cast<const int32_t *>(params);
        if (words[0] != 8 || words[1] != 1) {
            server_trace("bob: create parameters refused (size %d, mode %d)", words[0], words[0] == 8 ? words[1] : 0);
            return nullptr;
        }
    }
    server_trace("bob: created");
    return std::make_unique<Bob>();
}

}  // namespace simdsp
