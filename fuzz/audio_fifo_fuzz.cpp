// The audio FIFO reader as its thread runs it: spi_capture_start, then record
// after record through spi_read_record (the packet parser, the stamp check and
// the 27 MHz clock arithmetic across the clock's wrap), over any FIFO contents.
//
// The reader reaches the FPGA through the register module's two block calls;
// here they are the seam: this target defines them and serves the level and
// data registers. The reader's pause after every poll is skipped (usleep
// returns at once), so a run costs CPU only. When the FIFO has nothing more to
// give the quit flag is set, which ends the reader's wait (SPI_READ_QUIT).
//
// Input: byte 0 the debug level (bits 0-6, modulo the six levels) and the mode
// (bit 7), bytes 1-2 the record size. Then, by mode:
//   raw        the FIFO as the input gives it: per poll a 16-bit level word
//              (0xFFFF: the level read fails, 0xFFFE: the data read fails) and
//              the words the data read returns. Any record size, odd sizes and
//              sizes above 8192 included; the parser alone also runs on the
//              first poll's words from a fresh state.
//   packets    the FIFO as the FPGA fills it: packets of 200 entries, a sync
//              entry and a stamp entry (the stamp rule of the FPGA: the
//              extension's bit 0 is base bit 32) and 198 sample frames, from a
//              clock that starts up to a few seconds before the wrap. A 16-bit
//              offset below the wrap in units of 1024 ticks, the number of
//              packets less one (modulo 160), then per packet an operation byte
//              (and its operands): as it is, entries lost (an overflow), the
//              clock moved on (packets lost), a stamp word changed. Per poll the FIFO shows 1 to 1024 of the entries it
//              holds (16-bit words from the input once the packets are made).
//              Record sizes are whole sample frames of at most 8192 bytes.
//   Without a fault every record's PTS is that of its first sample frame (to
//   one 90 kHz tick) and no stamp goes untrusted; with faults every PTS still
//   lies below 2^33.
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audio/spi_audio.h"
#include "core/hal.h"
#include "core/shared_state.h"
#include "fuzz/fuzz_util.h"
#include "output/mux_locks.h"

namespace {

constexpr int kDebugLevels[] = {0, 1000, 1001, 1006, 2000, 2004};
constexpr uint16_t kLevelFails = 0xFFFF, kDataFails = 0xFFFE;
constexpr uint64_t kClockPeriod = uint64_t(300) << 33;  // the 27 MHz clock wraps with its 33-bit base
constexpr uint64_t kPtsPeriod = uint64_t(1) << 33;
constexpr uint64_t kFrameTicksX2 = 1125;  // 562.5 ticks a sample frame
constexpr int kPacketFrames = SPI_PACKET_ENTRIES - 2;
constexpr int kMaxPackets = 160;  // at most 32000 entries
constexpr int kMaxPolls = 4096;

// The FIFO while an input runs. Raw mode reads it from the input; packet mode
// from `made`, the entries (two words each) the packets were made of.
struct Fifo {
    fuzz::Input *in = nullptr;
    bool packets = false;
    std::vector<uint16_t> made;
    size_t next = 0;  // next word of `made`
    bool data_read_fails = false;
    int level_reads = 0;
    int shown = 0;  // entries the last level read showed (packet mode)

    size_t entries_left() const { return (made.size() - next) / 2; }
};
Fifo fifo;

// A stamp as the FPGA writes it for the 27 MHz clock `tick`: the first value
// from there on whose extension's bit 0 equals bit 32 of its base.
uint64_t fpga_stamp(uint64_t tick)
{
    uint64_t c = tick % kClockPeriod;
    while (((c / 300) >> 32 & 1) != (c % 300 & 1))
        c = (c + 1) % kClockPeriod;
    return c;
}

// Makes the packets; clockX2 is twice the clock of the first sample frame of
// the first packet. Returns false when a fault was made.
bool make_packets(fuzz::Input &in, uint64_t clockX2, std::vector<uint16_t> &out)
{
    bool clean = true;
    uint16_t sample = 0;
    const int packets = 1 + in.u8() % kMaxPackets;
    for (int n = 0; n < packets; n++) {
        const uint8_t op = in.u8();
        std::array<uint16_t, 2 * SPI_PACKET_ENTRIES> pkt;
        if (op % 8 == 6) {  // packets lost: the clock moved on
            clockX2 += uint64_t(1 + in.u16()) * kFrameTicksX2;
            clean = false;
        }
        const uint64_t stamp = fpga_stamp(clockX2 / 2);
        const uint64_t base = stamp / 300;
        pkt[0] = SPI_AUDIO_SYNC;
        pkt[1] = uint16_t(stamp % 300);
        pkt[2] = uint16_t(base >> 16);
        pkt[3] = uint16_t(base);
        for (size_t w = 4; w < pkt.size(); w++)
            pkt[w] = sample++;
        size_t from = 0, to = pkt.size();
        if (op % 8 == 5) {  // an overflow: entries lost
            const size_t at = size_t(in.u8()) % SPI_PACKET_ENTRIES, lost = 1 + size_t(in.u8());
            out.insert(out.end(), pkt.begin(), pkt.begin() + long(2 * at));
            from = 2 * (at + lost < SPI_PACKET_ENTRIES ? at + lost : SPI_PACKET_ENTRIES);
            clean = false;
        } else if (op % 8 == 7) {  // a stamp word changed
            pkt[1 + in.u8() % 3] = in.u16();
            clean = false;
        }
        out.insert(out.end(), pkt.begin() + long(from), pkt.begin() + long(to));
        clockX2 += kPacketFrames * kFrameTicksX2;
    }
    return clean;
}

// The distance a - b on the PTS's circle.
int64_t pts_distance(uint64_t a, uint64_t b)
{
    const uint64_t d = (a + kPtsPeriod - b % kPtsPeriod) % kPtsPeriod;
    return d >= kPtsPeriod / 2 ? int64_t(d) - int64_t(kPtsPeriod) : int64_t(d);
}

void set_quit(bool quit)
{
    pthread_mutex_lock(&gbl_mutex);
    gbl_quit_flag = quit ? 1 : 0;
    pthread_mutex_unlock(&gbl_mutex);
}

}  // namespace

// ---- The register seam -------------------------------------------------------

int hal_block_read(uint32_t reg, uint16_t *words, int count)
{
    if (count < 1 || words == nullptr)
        return -1;
    if (reg == SPI_AUDIO_CTRL_REG && count == 2) {
        words[0] = words[1] = 0;
        if (fifo.in == nullptr || ++fifo.level_reads > kMaxPolls) {
            gbl_set_quit();
            return 0;
        }
        if (fifo.packets) {
            const size_t left = fifo.entries_left();
            const size_t show = 1 + size_t(fifo.in->u16()) % SPI_FIFO_FULL_LEVEL;
            fifo.shown = int(left < show ? left : show);
            if (fifo.shown == 0)
                gbl_set_quit();  // nothing more will come
            words[1] = uint16_t(fifo.shown);
            return 0;
        }
        if (fifo.in->empty()) {
            gbl_set_quit();
            return 0;
        }
        const uint16_t level = fifo.in->u16();
        if (level == kLevelFails)
            return -1;
        fifo.data_read_fails = level == kDataFails;
        words[1] = level;
        return 0;
    }
    if (reg == SPI_AUDIO_DATA_REG) {
        if (fifo.packets) {
            // The reader takes at most what the level showed.
            if (count % 2 != 0 || count / 2 > fifo.shown)
                abort();
            memcpy(words, fifo.made.data() + fifo.next, size_t(count) * sizeof *words);
            fifo.next += size_t(count);
            fifo.shown = 0;
            return 0;
        }
        if (fifo.data_read_fails)
            return -1;
        if (fifo.in != nullptr)
            fifo.in->words(words, size_t(count));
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
    const uint8_t head = in.u8();
    global_debug = kDebugLevels[(head & 0x7F) % 6];
    fifo = Fifo{};
    fifo.packets = (head & 0x80) != 0;
    int rdLen = in.u16();
    bool clean = false;
    uint64_t startX2 = 0;
    if (fifo.packets) {
        rdLen = 4 * (1 + rdLen % (MAX_ABUFF_LENGTH / 4));
        startX2 = 2 * ((kClockPeriod - uint64_t(in.u16()) * 1024) % kClockPeriod);
        clean = make_packets(in, startX2, fifo.made);
    } else {
        rdLen %= MAX_ABUFF_LENGTH + 8;

        // The parser alone, from a fresh state, over the input's next words.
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

    set_quit(false);
    fifo.in = &in;
    if (spi_capture_start() != 0)
        abort();
    constexpr size_t kGuard = 64;
    static uint8_t dst[MAX_ABUFF_LENGTH + kGuard];
    static const std::array<uint8_t, kGuard> guard = [] {
        std::array<uint8_t, kGuard> g;
        g.fill(0xAA);
        return g;
    }();
    const size_t len = rdLen > 0 && rdLen <= MAX_ABUFF_LENGTH ? size_t(rdLen) : 0;
    const uint64_t frames = uint64_t(rdLen) / 4;
    uint64_t untrusted = spi_untrusted_stamps();
    if (untrusted != 0)
        abort();  // the check starts afresh with the capture
    const uint64_t kUnset = ~uint64_t(0);
    uint64_t pts = kUnset;
    for (uint64_t record = 0; record < 64; record++) {
        memcpy(dst + len, guard.data(), kGuard);
        const uint64_t before = pts;
        const int r = spi_read_record(dst, rdLen, &pts);
        if (r == SPI_READ_QUIT || r == -1) {
            if (r == -1 && fifo.packets)
                abort();  // the FPGA's packets fail no read
            if (pts != before)
                abort();  // no record, no PTS
            break;
        }
        if (r != rdLen || rdLen % 2 != 0 || rdLen > MAX_ABUFF_LENGTH)
            abort();
        if (memcmp(dst + len, guard.data(), kGuard) != 0)
            abort();  // written beyond the record
        if (pts != kUnset && pts >= kPtsPeriod)
            abort();  // a 33-bit PTS, also across the wrap
        const uint64_t now = spi_untrusted_stamps();
        if (now < untrusted || now > untrusted + 1)
            abort();  // one stamp a record at most
        untrusted = now;
        if (clean) {
            if (pts == kUnset)
                abort();  // the FPGA's first packet starts with its stamp
            // The PTS of the record's first sample frame: the first packet's
            // clock plus the frames before it.
            const uint64_t truth = (startX2 + record * frames * kFrameTicksX2) / 2 % kClockPeriod / 300;
            const int64_t off = pts_distance(pts, truth);
            if (off < -1 || off > 1 || untrusted != 0)
                abort();
        }
    }
    fifo.in = nullptr;
    return 0;
}
