// FPGA audio reader: turns the FPGA's audio FIFO into PCM records, each with
// the 90 kHz presentation time of its first sample frame, in the SPI ring.
//
// The FIFO delivers packets of 200 entries (two 16-bit words each):
//   entry 0      word 0 sync 0xA5A5, word 1 stamp word 1
//   entry 1      word 0 stamp word 2 (base bits 16-31), word 1 stamp word 3 (base bits 0-15)
//   entries 2-199  198 stereo sample frames at 48 kHz
// Stamp word 1 carries the 9-bit clock extension in bits 0-8 and lends its
// bit 0 to bit 32 of the 33-bit base as well: the FPGA gives every stamp an
// extension whose bit 0 equals base bit 32.
//
// The reader thread spiThrFxn is started by the audio thread at the highest
// FIFO priority; it creates the SPI ring before the start point and ends it on
// its way out, before the stop point, so that an audio thread waiting on the
// ring is released (its read returns -1).
#pragma once

#include <cstdint>

#include "core/frm_buf.h"
#include "platform/dmai/Rendezvous.h"

// The reader's environment, built and owned by the audio thread.
struct spiThreadEnv {
    Rendezvous_Handle startRendezvous;
    Rendezvous_Handle stopRendezvous;
    int rawFrmSize;  // bytes of PCM per record (the encoder's input buffer size)
};

// FPGA registers of the audio capture (long address space).
constexpr uint32_t SPI_AUDIO_CTRL_REG = 0x10000000;  // write: control; read: FIFO level (bits 0-12)
constexpr uint32_t SPI_AUDIO_DATA_REG = 0x10000001;  // FIFO data
constexpr int SPI_FIFO_FULL_LEVEL = 1024;

constexpr uint16_t SPI_AUDIO_SYNC = 0xA5A5;
constexpr int SPI_PACKET_ENTRIES = 200;

// The SPI ring: 10 slots of 16384 bytes, ring id 0.
constexpr int SPI_FRM_SLOT_SIZE = 0x4000;
constexpr int SPI_FRM_SLOT_CNT = 10;
extern frm_buf spi_frm_buf;

// The largest record in bytes.
constexpr int MAX_ABUFF_LENGTH = 8192;
// Entries read from the FIFO at one poll, and bytes of PCM held back.
constexpr int SPI_RAW_ENTRIES = 4096;
constexpr int SPI_PCM_BUF_SIZE = 16384;

// Thread entry; envp points to a spiThreadEnv. Returns (void *)0 after a quit,
// (void *)-1 after a failure.
void *spiThrFxn(void *envp);

// Copies exactly rdLen bytes of PCM to dst and returns rdLen, or returns -1.
// Writes *pts (90 kHz, the first copied sample frame) only when it completes
// a stamp. A poll that finds the FIFO empty after the quit flag was set ends
// the wait with -1 and no message, so that a stalled FIFO cannot hold the
// reader back from the stop point.
int hardware_read_buff(uint8_t *dst, int rdLen, uint64_t *pts);

// The result of spi_read_record when the wait for samples ended on the quit
// flag (the FIFO had stalled): no failure.
constexpr int SPI_READ_QUIT = -2;

// One record of the reader thread: reads rdLen bytes of PCM as
// hardware_read_buff does and sets *pts to the record's presentation time,
// which the stamp check below decides. rdLen, -1 after a failure (message
// printed), or SPI_READ_QUIT. At debug level 1006 every stamp that is not
// trusted and every jump that is accepted prints an "AUD ERR: STAMPPTS:" line.
int spi_read_record(uint8_t *dst, int rdLen, uint64_t *pts);

// Stamps that the reader has not trusted since the reader thread started.
uint64_t spi_untrusted_stamps(void);

// The 27 MHz clock of a stamp: base x 300 + extension, with
// base = (word 1 & 1) << 32 | word 2 << 16 | word 3 and extension = word 1 & 0x1FF.
// An extension of 300 or more enters the sum as it is.
uint64_t audio_stamp_clock(const uint16_t stamp[4]);

// The 27 MHz clock of the first buffered sample frame: the stamp's clock less
// offset sample frames (562.5 ticks each, truncated), in 42 bits. When that
// reaches back across the clock's wrap (300 x 2^33) the result is taken below
// the wrap. Keeps statistics for the debug levels 2000 and 2004.
uint64_t calc_audio_pcr(const uint16_t *stamp, int offset);

// Writes 0 and then 1 to the capture control; the second write's result.
int resetAudioCapture(void);

// Starts the capture afresh, as the reader thread does before its first
// record: resetAudioCapture, and the packet parser and the stamp check back at
// their start (nothing read before belongs to the new capture). Returns
// resetAudioCapture's result.
int spi_capture_start(void);

// Appends the block to "/tmp/sa1.bin" (created afresh at the first use) with
// a progress line before the first and every 50th block; 0, or -1.
// Not called by the running system.
int save_audio_data(const void *data, int len);

// ---- The packet parser ------------------------------------------------------

// Parser state that spans polls and calls (the module keeps one for the FIFO).
struct spi_parser {
    int aud_status = 0;   // 0 hunting for a sync word, 1 inside a packet
    int aud_pkt_cnt = 0;  // entries of the current packet consumed (0 while hunting)
    // Stamp word 1 of a packet whose second stamp entry is still to come (its
    // sync entry ended a poll); kept over calls so that the stamp completes.
    bool stamp_head_kept = false;
    uint16_t stamp_head = 0;
    int aud_pcm_words = 0;  // 16-bit words in aud_pcm_buf
    uint8_t aud_pcm_buf[SPI_PCM_BUF_SIZE];
};

// What one call of the reader still owes: the PTS, and the stamp words
// gathered for it so far; once the stamp is complete, its clock.
struct spi_call {
    bool pts_owed = true;
    int stamp_words = 0;  // 0, 2 or 4
    uint16_t stamp[4] = {};
    uint64_t clock = 0;  // 27 MHz clock of the first buffered sample frame, once !pts_owed
};

// Runs the parser over `level` entries (2 x level words, word 0 of each entry
// first). Appends sample frames to the PCM buffer, which must have room for
// every entry; writes *pts when it completes the call's stamp.
void spi_parse_entries(spi_parser &p, spi_call &c, const uint16_t *raw, int level, uint64_t *pts);

// ---- The stamp check --------------------------------------------------------
//
// A FIFO that overflows loses entries, and the reader cannot see where: a
// record may then complete no stamp at all, or a stamp computed back over
// PCM with a hole in it, or even one whose stamp words are sample data (the
// cut fell right after a sync entry). So every record's clock is predicted
// from the record before it (its clock plus its duration, 562.5 ticks a
// sample frame: 1152 frames are 648000 ticks, 2160 in 90 kHz), and
//  - a record that completes no stamp takes the prediction;
//  - a stamp within SPI_STAMP_TOLERANCE of the prediction is taken as it is;
//  - a stamp further off is not trusted: the prediction is used and the stamp
//    counted, unless it is the SPI_STAMP_JUMP_RUN-th stamp in a row that
//    disagrees with the prediction while agreeing with the stamps before it
//    (each the one before plus the records' duration): the clock really
//    jumped (the FIFO lost samples), and that stamp is accepted.
// Clocks are 27 MHz values below 300 x 2^33 and wrap there, with the PTS.

// 1500 ticks: 5 ticks of 90 kHz, 2.7 sample frames (the step window of the
// reader's own step check at debug level 1006).
constexpr uint64_t SPI_STAMP_TOLERANCE = 1500;
constexpr int SPI_STAMP_JUMP_RUN = 3;

enum class spi_stamp_verdict { first, none, trusted, untrusted, jump };

struct spi_stamp_check {
    bool started = false;
    uint64_t clock = 0;      // the last record's clock
    int frames = 0;          // the last record's sample frames
    int run = 0;             // disagreeing stamps in a row that agree with each other
    uint64_t candidate = 0;  // the clock the last disagreeing stamp gave, moved on record by record
    uint64_t untrusted = 0;  // stamps not trusted so far
};

// The clock of a record of `frames` sample frames; stamped tells whether the
// read completed a stamp, whose clock is stampClock. Before the first stamp
// there is nothing to predict from: the result is 0 with verdict none.
uint64_t spi_record_clock(spi_stamp_check &c, bool stamped, uint64_t stampClock, int frames,
                          spi_stamp_verdict *verdict);
