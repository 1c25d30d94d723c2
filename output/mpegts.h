// The system's MPEG-2 transport-stream multiplexer: the output format
// "mpegts" (one program, PAT and PMT, PES on PID 0x100 + stream index) and its
// two entries of its own that write audio frames and status documents straight
// onto the PIDs of the extra PID table. Every PES ends its own datagram
// (put_flush_packet). No lock of its own: callers hold mux_mutex.
#pragma once

#include <cstdint>

#include "avformat/avformat.h"

// The packet stream of one PSI table.
struct MpegTSSection {
    int pid;
    int cc;  // continuity counter of the last packet sent
    void (*write_packet)(MpegTSSection *s, const uint8_t *packet);
    void *opaque;  // the AVFormatContext
};

struct MpegTSService {
    MpegTSSection pmt;
    int sid;      // program_number
    int pcr_pid;  // PCR_PID named in the PMT
};

// Private data of the format context.
struct MpegTSWrite {
    MpegTSSection pat;
    MpegTSService **services;
    int pat_packet_count;
    int pat_packet_freq;  // PSI period in packets of the streams
    int nb_services;
    int tsid;
    // PTS (33 bits) of the video PES at the last PSI repetition;
    // AV_NOPTS_VALUE until the first PES with a PTS, which carries the tables
    // too (the stream header's are no repetition of its time).
    int64_t psi_pts;
};

// A video PES whose PTS is this far (90 kHz, 100 ms) or further past the PTS
// of the last PSI repetition gets the PAT and the PMT in front of it, however
// few packets the period counted since: the tables reach a receiver at least
// every 100 ms of the stream's time at any rate and with any content.
constexpr int64_t PSI_MAX_PTS_DISTANCE = 9000;

// Private data of each AVStream.
struct MpegTSWriteStream {
    MpegTSService *service;
    int pid;
    int cc;  // continuity counter of the next packet
};

// One entry of the extra PID table.
struct ExtraPidEntry {
    uint8_t cc;  // continuity counter of the slot's next packet
    uint16_t pid;
};

constexpr int EXTRA_PID_COUNT = 6;
constexpr int EXTRA_PRIVATE_SLOT = 5;  // entry of the private-data PID (0x264)

// Entries 0-4: audio slots 0x200, 0x201, 0, 0, 0; entry 5: private data 0x264.
extern ExtraPidEntry extra_pid_table[EXTRA_PID_COUNT];
// How many audio slots, from entry 0 on, the PMT announces (0 to 5).
extern uint8_t extra_audio_pid_count;
// Transport bit rate in bit/s, set before the header is written.
extern int64_t ts_mux_rate;
// 1 while mpegts_write_audio_pes / mpegts_write_private_pes run (flush included).
extern int ts_audio_pes_active;
extern int ts_private_pes_active;
// PTS of the most recent video PES (0 before the first and while a PES without one runs).
extern int64_t ts_last_pes_pts;

// The format record "mpegts" (extension "ts").
extern AVOutputFormat mpegts_muxer;

int mpegts_write_header(AVFormatContext *s);
int mpegts_write_packet(AVFormatContext *s, AVPacket *pkt);
int mpegts_write_trailer(AVFormatContext *s);

// One audio frame as one PES on audio slot index (0 to 4); pts or AV_NOPTS_VALUE.
void mpegts_write_audio_pes(AVFormatContext *s, int index, const uint8_t *data, int len, int64_t pts);
// One private_stream_1 PES on the private-data slot (entry 5).
void mpegts_write_private_pes(AVFormatContext *s, const uint8_t *data, int len, int64_t pts);

// The PSI repetition step alone: counts one packet of the streams and, when
// the period is due, writes the PAT and every PMT (no flush).
void retransmit_si_info(AVFormatContext *s);

// The PAT and every PMT in a datagram of their own (then put_flush_packet), as
// the header sends them: for the time before the first access unit. Neither
// the packet count nor the time of the last repetition moves.
void mpegts_write_tables(AVFormatContext *s);

// Whether a PES with this PTS (AV_NOPTS_VALUE: none) is due for the PAT and the
// PMT by time: it is the first PES with a PTS, or its PTS is at least
// PSI_MAX_PTS_DISTANCE past that of the last repetition, modulo 2^33 (a PTS
// that went back counts as far past). Never for a PES without one.
bool psi_due_by_time(const MpegTSWrite *ts, int64_t pts);
