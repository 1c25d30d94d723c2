// The audio FIFO reader: hardware_read_buff and its packet parser over any
// FIFO contents (sync words, stamps, samples, levels, failed reads).
//
// The reader reaches the FPGA through the register module's two block calls;
// here they are the seam: this target defines them and serves the level and
// data registers from the input. The reader's pause after every poll is
// skipped (usleep returns at once), so a run costs CPU only.
//
// Input: byte 0 the debug level, bytes 1-2 the record size (odd sizes and sizes
// above 8192 included), then the FIFO: per poll a 16-bit level word (0xFFFF: the
// level read fails, 0xFFFE: the data read fails) and the words the data read
// returns. When the input is used up the FIFO stays empty and the quit flag is
// set, which ends the reader's wait. The reader's state carries over from
// call to call and from input to input, as it does in the running system; the
// parser alone also runs on the first poll's words from a fresh state.
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "audio/spi_audio.h"
#include "core/hal.h"
#include "core/shared_state.h"
#include "fuzz/fuzz_util.h"
#include "output/mux_locks.h"

namespace {

constexpr int kDebugLevels[] = {0, 1000, 1001, 1006, 2000, 2004};
constexpr uint16_t kLevelFails = 0xFFFF, kDataFails = 0xFFFE;

fuzz::Input *fifo = nullptr;  // the FIFO's contents while an input runs
bool data_read_fails = false;
int level_reads = 0;

}  // namespace

// ---- The register seam -------------------------------------------------------

int hal_block_read(uint32_t reg, uint16_t *words, int count)
{
    if (count < 1 || words == nullptr)
        return -1;
    if (reg == SPI_AUDIO_CTRL_REG && count == 2) {
        ++level_reads;
        if (fifo == nullptr || fifo->empty() || level_reads > 4096) {
            gbl_set_quit();  // nothing more will come
            words[0] = words[1] = 0;
            return 0;
        }
        const uint16_t level = fifo->u16();
        if (level == kLevelFails)
            return -1;
        data_read_fails = level == kDataFails;
        words[0] = 0;
        words[1] = level;
        return 0;
    }
    if (reg == SPI_AUDIO_DATA_REG) {
        if (data_read_fails)
            return -1;
        if (fifo != nullptr)
            fifo->words(words, size_t(count));
        else
            memset(words, 0, size_t(count) * sizeof *words);
        return 0;
    }
    abort();  // the reader reads no other register
}

int hal_block_write(uint32_t reg, const uint16_t *, int count)
{
    return reg == SPI_AUDIO_CTRL_REG && count == 2 ? 0 : -1;
}

extern "C" int usleep(useconds_t)
{
    return 0;
}

// ---- The target ----------------------------------------------------------------

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::make_board_folder();  // the dump files go there
    mux_locks_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input in(data, size);
    global_debug = kDebugLevels[in.u8() % 6];
    const int rdLen = in.u16() % 8200;

    // The parser alone, from a fresh state, over the input's next words.
    {
        fuzz::Input copy = in;
        static uint16_t raw[2 * SPI_RAW_ENTRIES];
        const int level = int(copy.left() / 4 < SPI_RAW_ENTRIES ? copy.left() / 4 : SPI_RAW_ENTRIES);
        copy.words(raw, size_t(2 * level));
        static spi_parser p;
        p = spi_parser{};
        spi_call c;
        uint64_t pts = ~uint64_t(0);
        spi_parse_entries(p, c, raw, level, &pts);
        if (p.aud_pcm_words < 0 || p.aud_pcm_words > 2 * level || p.aud_pcm_words % 2 != 0)
            abort();
        if (pts != ~uint64_t(0) && pts >= (uint64_t(1) << 42) / 300 + 1)
            abort();  // a 42-bit clock in 90 kHz units
    }

    pthread_mutex_lock(&gbl_mutex);
    gbl_quit_flag = 0;
    pthread_mutex_unlock(&gbl_mutex);
    fifo = &in;
    level_reads = 0;
    data_read_fails = false;
    constexpr size_t kGuard = 64;
    static uint8_t dst[MAX_ABUFF_LENGTH + kGuard];
    static const std::array<uint8_t, kGuard> guard = [] {
        std::array<uint8_t, kGuard> g;
        g.fill(0xAA);
        return g;
    }();
    for (int records = 0; records < 64; records++) {
        uint64_t pts = ~uint64_t(0);
        const size_t len = rdLen > 0 && rdLen <= MAX_ABUFF_LENGTH ? size_t(rdLen) : 0;
        memcpy(dst + len, guard.data(), kGuard);
        const int r = hardware_read_buff(dst, rdLen, &pts);
        if (r == -1)
            break;
        if (r != rdLen || rdLen % 2 != 0 || rdLen > MAX_ABUFF_LENGTH)
            abort();
        if (memcmp(dst + len, guard.data(), kGuard) != 0)
            abort();  // written beyond the record
        if (pts != ~uint64_t(0) && pts >= (uint64_t(1) << 42) / 300 + 1)
            abort();
    }
    fifo = nullptr;
    return 0;
}
