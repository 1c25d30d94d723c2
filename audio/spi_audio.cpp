/*
 * Turns the FPGA audio FIFO into PCM records with a 90 kHz PTS and writes them, each behind a
 * frame header, to the SPI ring. read_buff polls the level register, reads up to one batch of
 * entries into aud_raw_buf and hands them to spi_parse_entries. The parser state in g_parser
 * survives polls and calls, so a packet, and its stamp, may be split across them. spi_read_record
 * runs the completed stamp through spi_record_clock, which predicts each record's clock from the
 * one before it. spiThrFxn drives everything: it sets up the ring, meets the start point, restarts
 * the capture, loops over records until quit, then frees the ring and meets the stop point.
 */
#include "audio/spi_audio.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "audio/audio_frm_hdr.h"
#include "base/bytes.h"
#include "core/hal.h"
#include "core/shared_state.h"
#include "output/mux_locks.h"
#include "platform/board/dev.h"

// spiThrFxn creates this ring with frm_buf_init and fills it one header-plus-PCM record per write.
// It frees the ring before the stop point.
frm_buf spi_frm_buf;

namespace {

constexpr const char *kRawDumpPath = "/tmp/spi_raw_data";
constexpr const char *kPcmDumpPath = "/tmp/audio.pcm";
// 2 MiB, passed with every raw-entry or PCM dump to dump_debug_data.
constexpr int kDumpCap = 2097152;
// calc_audio_pcr keeps its result to these 42 bits. 2^42 is above kClockPeriod, so a clock below
// the wrap passes through unchanged.
constexpr uint64_t kClockMask42 = (uint64_t(1) << 42) - 1;
constexpr uint64_t kClockPeriod = uint64_t(300) << 33;  // the 27 MHz clock wraps with its 33-bit base
// Paid after every poll, including polls that found data.
constexpr unsigned kPollPauseUs = 500;
// A 4608-byte record (1152 sample frames) moves the PTS on by 2160.
constexpr uint64_t kPtsStepMin = 2155;
// The window is 2155 to 2165 inclusive. The step is an unsigned difference, so a PTS that goes
// backwards shows as a huge step and is reported.
constexpr uint64_t kPtsStepMax = 2165;

// Reader state: touched by the reader thread only.
spi_parser g_parser;
// Two words per entry, so one poll of SPI_RAW_ENTRIES entries fits.
uint16_t aud_raw_buf[2 * SPI_RAW_ENTRIES];
// Four bytes per entry: the raw words rewritten little-endian for the level-1001 dump.
uint8_t raw_dump_bytes[4 * SPI_RAW_ENTRIES];
// One ring slot in size: each record is read straight behind its header, and both go to the ring
// in a single write.
uint8_t staging[SPI_FRM_SLOT_SIZE];  // header, then the record's PCM at byte 20

// Statistics of calc_audio_pcr.
uint64_t pcr_prev = 0;
// Summed over 100 calls, then divided by 100 for the printed average.
uint64_t pcr_diff_sum = 0;
// Counts only at debug level 2000.
uint32_t pcr_calls = 0;

// The module's microsecond wall clock.
int64_t video_profile_time()
{
    // Zeroed, so a failing gettimeofday yields 0 rather than stack contents.
    struct timeval tv = {0, 0};
    if (gettimeofday(&tv, nullptr) == -1)
        printf("ERROR: ARM PROFILE: gettimeofday() has returned -1. \n");
    // For example, 3 s and 250000 µs give 3250000.
    return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Packet start at entry i (its sync word already seen): takes the stamp
// entries that this poll holds.
void stamp_start(spi_parser &p, spi_call &c, const uint16_t *raw, int level, int &i)
{
    // Both stamp entries are in this poll. The sync entry and the base entry count as the packet's
    // first two entries, and words raw[2i..2i+3] become the stamp if the call still owes one.
    if (i + 1 < level) {
        p.aud_pkt_cnt = 2;
        p.stamp_head_kept = false;
        if (c.pts_owed) {
            std::copy(raw + 2 * i, raw + 2 * i + 4, c.stamp);
            c.stamp_words = 4;
        }
        i += 2;
        return;
    }
    // The second stamp entry opens the next poll.
    p.aud_pkt_cnt = 1;
    // The parser keeps stamp word 1 because the spi_call belongs to one call, and the base entry
    // may arrive in a later call.
    p.stamp_head = raw[2 * i + 1];
    p.stamp_head_kept = true;
    // The words also go into the call, so that a base entry later in the same call completes them.
    if (c.pts_owed) {
        c.stamp[0] = raw[2 * i];
        c.stamp[1] = raw[2 * i + 1];
        c.stamp_words = 2;
    }
    i += 1;
}

}  // namespace

uint64_t audio_stamp_clock(const uint16_t stamp[4])
{
    // For example, words 1..3 = 0x0001, 0x0002, 0x0003 give base 4295098371 and extension 1, hence
    // clock 1288529511301.
    const uint64_t base = uint64_t(stamp[1] & 1) << 32 | uint64_t(stamp[2]) << 16 | stamp[3];
    const uint64_t ext = stamp[1] & 0x1FF;
    return base * 300 + ext;
}

uint64_t calc_audio_pcr(const uint16_t *stamp, int offset)
{
    uint64_t clock = audio_stamp_clock(stamp);
    // back counts the frames already buffered ahead of the stamped packet. Offset 4 gives 2250;
    // offset 1 gives 562.
    const int32_t back = offset * 27000 / 48;  // 562.5 ticks per sample frame
    // A first sample frame from before the clock's wrap lies just below the
    // wrap, not 2^42 ticks on: the PTS stays continuous across it.
    if (back > 0 && clock < uint64_t(back))
        clock += kClockPeriod;
    // For example, clock 1000 and back 2250 give 2576980376350, just below the wrap.
    clock = (clock - uint64_t(back)) & kClockMask42;

    // Unsigned and used only for debug output. The first call's diff is the whole clock, since
    // pcr_prev starts at 0.
    const uint64_t diff = clock - pcr_prev;
    pcr_prev = clock;

    if (global_debug == 2000) {
        pcr_diff_sum += diff;
        if (++pcr_calls % 100 == 0) {
            printf("offset= %d, pcr = %llu(0x%llx), pcr_diff =%llu(0x%llx), avg_pcr = %llu\n", offset,
                   (unsigned long long)clock, (unsigned long long)clock, (unsigned long long)diff,
                   (unsigned long long)diff, (unsigned long long)(pcr_diff_sum / 100));
            pcr_diff_sum = 0;
            // The difference is printed unsigned, so an audio clock behind video shows as a very
            // large number.
            const uint64_t video = get_video_pcr();
            printf("video_pcr = %llu, audio/video pcr difference = %llu\n", (unsigned long long)video,
                   (unsigned long long)(clock - video));
            printf("base:0x%04x%04x%04x, raw:0x%04x%04x%04x%04x\n", unsigned(stamp[1] & 1), unsigned(stamp[2]),
                   unsigned(stamp[3]), unsigned(stamp[0]), unsigned(stamp[1]), unsigned(stamp[2]),
                   unsigned(stamp[3]));
        }
    }
    if (global_debug == 2004)
        printf("(%llu)\n", (unsigned long long)diff);
    return clock;
}

// A two-state machine. In state 0 it hunts for the sync word. In state 1, aud_pkt_cnt picks the
// step: at 200 a new sync is expected, at 0 or 1 the base entry is next, otherwise sample frames
// follow.
void spi_parse_entries(spi_parser &p, spi_call &c, const uint16_t *raw, int level, uint64_t *pts)
{
    int i = 0;
    while (i < level) {
        const uint16_t w0 = raw[2 * i];
        if (p.aud_status == 0) {
            if (w0 == SPI_AUDIO_SYNC) {
                stamp_start(p, c, raw, level, i);
                p.aud_status = 1;
            } else {
                ++i;  // lost: no packet to put it in
            }
        } else if (p.aud_status == 1) {
            // The packet is finished. Anything but sync drops the parser back to hunting.
            if (p.aud_pkt_cnt >= SPI_PACKET_ENTRIES) {
                if (w0 != SPI_AUDIO_SYNC) {
                    p.aud_status = 0;
                    p.aud_pkt_cnt = 0;
                    p.stamp_head_kept = false;
                    // Discards half-gathered stamp words so they are never combined with a later
                    // packet's.
                    c.stamp_words = 0;
                    ++i;
                    puts("Lost PCR SYNC !");
                    continue;
                }
                stamp_start(p, c, raw, level, i);
            } else if (p.aud_pkt_cnt <= 1) {
                // The base entry of a packet whose sync entry ended the previous poll.
                p.aud_pkt_cnt = 2;
                if (c.pts_owed) {
                    // The sync entry came in an earlier call, so the head is rebuilt from the
                    // parser. Within the same call, stamp_start has already set stamp_words to 2.
                    if (p.stamp_head_kept) {
                        c.stamp[0] = SPI_AUDIO_SYNC;
                        c.stamp[1] = p.stamp_head;
                        c.stamp_words = 2;
                    }
                    // Without a head (stamp_words 0), the base entry passes without giving a
                    // stamp.
                    if (c.stamp_words == 2) {
                        c.stamp[2] = raw[2 * i];
                        c.stamp[3] = raw[2 * i + 1];
                        c.stamp_words = 4;
                    }
                }
                p.stamp_head_kept = false;
                ++i;
            } else {
                // Limited by both the packet and the poll. For example, count 150 with 100 entries
                // left gives n = 50.
                const int n = std::min(SPI_PACKET_ENTRIES - p.aud_pkt_cnt, level - i);
                const int at = p.aud_pcm_words * 2;
                assert(at + 4 * n <= SPI_PCM_BUF_SIZE);
                // Each entry's two words go in as four little-endian bytes: one stereo sample
                // frame.
                for (int k = 0; k < 2 * n; ++k)
                    bytes::put16le(p.aud_pcm_buf + at + 2 * k, raw[2 * i + k]);
                p.aud_pcm_words += 2 * n;
                p.aud_pkt_cnt += n;
                i += n;
            }
        } else {
            printf("aud_status is wrong (%d)\n", p.aud_status);
            return;
        }
        if (c.pts_owed && c.stamp_words == 4) {
            // The offset counts the frames buffered before this packet's samples, including any
            // left over from the last call. The PTS is therefore that of the first frame the call
            // will copy; dividing by 300 turns 27 MHz ticks into 90 kHz.
            c.clock = calc_audio_pcr(c.stamp, p.aud_pcm_words / 2);
            *pts = c.clock / 300;
            // Only the call's first complete stamp sets the PTS. Later packets in the call gather
            // no stamp words.
            c.pts_owed = false;
            c.stamp_words = 0;
        }
    }
}

namespace {

// hardware_read_buff for one call `call`; SPI_READ_QUIT when the wait ended
// on the quit flag.
int read_buff(uint8_t *dst, int rdLen, uint64_t *pts, spi_call &call)
{
    if (rdLen % 2 != 0) {
        printf("Error: rdLen=%i. It should be multiples of 2.\n", rdLen);
        return -1;
    }
    if (rdLen > MAX_ABUFF_LENGTH) {
        puts("Error: len>MAX_ABUFF_LENGTH.");
        return -1;
    }
    assert(rdLen >= 0);

    spi_parser &p = g_parser;
    // PCM left over from the previous call counts toward rdLen.
    while (p.aud_pcm_words * 2 < rdLen) {
        uint16_t levelWords[2] = {0, 0};
        // A level that cannot be read is a failed FIFO read: treating it as
        // an empty FIFO would poll a dead device for ever.
        if (hal_block_read(SPI_AUDIO_CTRL_REG, levelWords, 2) == -1) {
            puts("hardware_read_buff() failed .");
            return -1;
        }
        // The level sits in bits 0-12 of the second word.
        const int level = levelWords[1] & 0x1FFF;
        if (global_debug == 1006 && level == SPI_FIFO_FULL_LEVEL)
            puts("audio data may dropped !");
        if (level > 0) {
            // At most what the raw buffer and the PCM buffer can take; the
            // rest stays in the FIFO for the next poll.
            const int room = (SPI_PCM_BUF_SIZE - p.aud_pcm_words * 2) / 4;
            const int n = std::min({level, SPI_RAW_ENTRIES, room});
            if (hal_block_read(SPI_AUDIO_DATA_REG, aud_raw_buf, 2 * n) == -1) {
                puts("hardware_read_buff() failed .");
                return -1;
            }
            if (global_debug == 1001) {
                for (int k = 0; k < 2 * n; ++k)
                    bytes::put16le(raw_dump_bytes + 2 * k, aud_raw_buf[k]);
                dump_debug_data(kRawDumpPath, raw_dump_bytes, 4 * n, kDumpCap);
            }
            spi_parse_entries(p, call, aud_raw_buf, n, pts);
        }
        usleep(kPollPauseUs);
        // Quit is honoured only on an empty poll. While data flows, the record completes first.
        if (level == 0 && gbl_get_quit())
            return SPI_READ_QUIT;
    }

    std::memcpy(dst, p.aud_pcm_buf, size_t(rdLen));
    if (global_debug == 1000)
        dump_debug_data(kPcmDumpPath, dst, rdLen, kDumpCap);
    // For example, 10000 bytes held and rdLen 4608 leave 5392 bytes, which move to the front as
    // 2696 words.
    const int rest = p.aud_pcm_words * 2 - rdLen;
    if (rest > 0)
        std::memmove(p.aud_pcm_buf, p.aud_pcm_buf + rdLen, size_t(rest));
    p.aud_pcm_words = rest / 2;
    return rdLen;
}

// Signed distance a - b on the clock's circle.
int64_t clock_distance(uint64_t a, uint64_t b)
{
    // For example, a = 100 and b = period − 200 give d = 300.
    const uint64_t d = (a + kClockPeriod - b % kClockPeriod) % kClockPeriod;
    // Distances of half the period or more count as negative, so the result lies within ±period/2.
    return d >= kClockPeriod / 2 ? int64_t(d) - int64_t(kClockPeriod) : int64_t(d);
}

uint64_t clock_after(uint64_t clock, int frames)
{
    // 1152 frames give 1296000 / 2 = 648000 ticks. An odd frame count drops the half tick.
    return (clock + uint64_t(frames) * 1125 / 2) % kClockPeriod;  // 562.5 ticks a sample frame
}

bool near(uint64_t a, uint64_t b)
{
    const int64_t d = clock_distance(a, b);
    // The tolerance bound is inclusive.
    return (d < 0 ? -d : d) <= int64_t(SPI_STAMP_TOLERANCE);
}

spi_stamp_check g_check;  // the reader thread's

}  // namespace

int hardware_read_buff(uint8_t *dst, int rdLen, uint64_t *pts)
{
    // A fresh spi_call per read, so each call owes its own PTS.
    spi_call call;
    const int len = read_buff(dst, rdLen, pts, call);
    // This interface reports the quit case as -1.
    return len == SPI_READ_QUIT ? -1 : len;
}

uint64_t spi_record_clock(spi_stamp_check &c, bool stamped, uint64_t stampClock, int frames,
                          spi_stamp_verdict *verdict)
{
    spi_stamp_verdict v;
    uint64_t clock;
    // Until a stamp arrives there is no clock to predict from.
    if (!c.started) {
        if (!stamped) {
            *verdict = spi_stamp_verdict::none;
            return 0;
        }
        c.started = true;
        v = spi_stamp_verdict::first;
        clock = stampClock;
    } else {
        const uint64_t predicted = clock_after(c.clock, c.frames);
        // A candidate moves on only while a run is open, so it stays comparable with this record's
        // stamp.
        if (c.run > 0)
            c.candidate = clock_after(c.candidate, c.frames);
        if (!stamped) {
            v = spi_stamp_verdict::none;
            clock = predicted;
        } else if (near(stampClock, predicted)) {
            v = spi_stamp_verdict::trusted;
            clock = stampClock;
            c.run = 0;
        } else {
            // The run grows only if this stamp agrees with the advanced candidate; otherwise it
            // restarts at 1. With SPI_STAMP_JUMP_RUN 3, the third stamp in such a run is accepted.
            c.run = c.run > 0 && near(stampClock, c.candidate) ? c.run + 1 : 1;
            c.candidate = stampClock;
            if (c.run >= SPI_STAMP_JUMP_RUN) {
                v = spi_stamp_verdict::jump;
                clock = stampClock;
                c.run = 0;
            } else {
                v = spi_stamp_verdict::untrusted;
                clock = predicted;
                ++c.untrusted;
            }
        }
    }
    // Kept below the wrap, so clock_after and clock_distance work on the circle.
    c.clock = clock % kClockPeriod;
    c.frames = frames;
    *verdict = v;
    return c.clock;
}

int spi_read_record(uint8_t *dst, int rdLen, uint64_t *pts)
{
    spi_call call;
    uint64_t stampPts = 0;
    // stampPts receives the stamp's own PTS, used only by the debug lines.
    const int len = read_buff(dst, rdLen, &stampPts, call);
    if (len < 0)
        return len;
    // Taken before spi_record_clock moves g_check on, so the jump line can show the replaced
    // prediction.
    const uint64_t predicted = g_check.started ? clock_after(g_check.clock, g_check.frames) : 0;
    spi_stamp_verdict verdict;
    // A cleared pts_owed means the read completed a stamp. At 4 bytes per frame, len / 4 is the
    // frame count.
    const uint64_t clock = spi_record_clock(g_check, !call.pts_owed, call.clock, len / 4, &verdict);
    if (!g_check.started)
        return len;  // no stamp yet: the PTS stays as it was
    *pts = clock / 300;
    if (global_debug == 1006 && verdict == spi_stamp_verdict::untrusted)
        printf("AUD ERR: STAMPPTS:%llu, PREDPTS:%llu, UNTRUSTED:%llu\n", (unsigned long long)stampPts,
               (unsigned long long)*pts, (unsigned long long)g_check.untrusted);
    if (global_debug == 1006 && verdict == spi_stamp_verdict::jump)
        printf("AUD ERR: STAMPPTS:%llu, PREDPTS:%llu, JUMP\n", (unsigned long long)stampPts,
               (unsigned long long)(predicted / 300));
    return len;
}

uint64_t spi_untrusted_stamps(void)
{
    return g_check.untrusted;
}

int resetAudioCapture(void)
{
    const uint16_t off[2] = {0x0000, 0x0000};
    const uint16_t on[2] = {0x0000, 0x0001};
    // The first write's result is not checked.
    hal_block_write(SPI_AUDIO_CTRL_REG, off, 2);
    return hal_block_write(SPI_AUDIO_CTRL_REG, on, 2);
}

int spi_capture_start(void)
{
    const int r = resetAudioCapture();
    // Also drops any PCM still buffered from before.
    g_parser = spi_parser{};
    g_check = spi_stamp_check{};  // the records' clock starts afresh with the capture
    return r;
}

int save_audio_data(const void *data, int len)
{
    // These statics keep one file and its counters across calls.
    static int fd = -1;
    static int counter = 0;
    static long long sofar = 0;
    if (fd < 0) {
        fd = open_data_file("/tmp/sa1.bin");
        if (fd < 0)
            return -1;
    }
    sofar += len;
    if (counter % 50 == 0)
        printf("%s: writing [%d] to file, counter[%d], sofar[%d]\n", "save_audio_data", len, counter, int(sofar));
    // A short write returns -1 without advancing the counter.
    if (dev::write(fd, data, size_t(len)) != len)
        return -1;
    ++counter;
    return 0;
}

void *spiThrFxn(void *arg)
{
    spiThreadEnv *envp = static_cast<spiThreadEnv *>(arg);
    intptr_t status = 0;
    uint64_t pts = 0;

    std::memset(staging, 0, sizeof staging);
    // The ring exists before the start point. On failure the thread still reaches the rendezvous
    // calls below.
    if (frm_buf_init(&spi_frm_buf, SPI_FRM_SLOT_SIZE, SPI_FRM_SLOT_CNT, 0) != 0) {
        fprintf(stderr, "Error: frm_buf_init() failed .exit.\n");
        status = -1;
        gbl_set_quit();
    } else {
        assert(envp->rawFrmSize < (0x4000));
        if (global_debug == 2)
            puts("spiThrFxn................");
        // Capture restarts only after every thread has met here.
        Rendezvous_meet(envp->startRendezvous);

        spi_capture_start();
        if (global_debug == 2)
            puts("resetAudioCapture() done.");

        uint64_t records = 0;
        uint64_t lastPts = 0;  // PTS of the previous step check (debug level 1006)
        while (!gbl_get_quit()) {
            ++records;
            int64_t before = 0;
            if (global_debug == 1006)
                before = video_profile_time();
            // The PCM lands directly behind the header space in staging.
            const int len = spi_read_record(staging + AUDIO_FRM_HDR_SIZE, envp->rawFrmSize, &pts);
            if (len == SPI_READ_QUIT)
                break;  // the wait for samples ended on the quit flag: no record, no failure
            if (global_debug == 1006) {
                const int64_t after = video_profile_time();
                // Unsigned, so a backward PTS step is reported as out of range.
                const uint64_t step = pts - lastPts;
                if ((step < kPtsStepMin || step > kPtsStepMax) && records > 1) {
                    printf("AUD ERR: LAUDPTS:%lld, CURAUDPTS:%lld, PTSDIFF:%lld\n", (long long)lastPts,
                           (long long)pts, (long long)step);
                    printf("AUD ERR: LHOSTIME:%lld, CURHOSTTIME:%lld, SPITIME:%lld\n", (long long)before,
                           (long long)after, (long long)(after - before));
                }
                lastPts = pts;
            }
            if (len == -1) {
                // Also after a quit: a failed read is reported, whatever ends the loop.
                fprintf(stderr, "Error: Failed to read audio data\n");
                status = -1;
                gbl_set_quit();
                break;
            }
            // Before the first stamp, pts keeps its previous value (0 at the start).
            audio_frm_hdr_put(staging, audio_frm_hdr{pts});
            frm_buf_write(&spi_frm_buf, staging, len + AUDIO_FRM_HDR_SIZE);
        }
    }

    // Releases the start point even when the failure path never met it.
    Rendezvous_force(envp->startRendezvous);
    // Ending the ring here releases the audio thread if it waits for a record
    // that will never come; it then takes its own way to the stop point.
    frm_buf_free(&spi_frm_buf);
    Rendezvous_meet(envp->stopRendezvous);
    // 0 after a quit, -1 after a failure, carried in the pointer.
    return reinterpret_cast<void *>(status);
}
