// The system's URL protocol "udp": every block that the byte output flushes
// becomes one datagram record (10-byte header + the block) written to the
// kernel streaming driver "/dev/kudp", which sends the stream. The protocol's
// own socket is opened and bound but carries nothing.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "avformat/avformat.h"

// Descriptor of "/dev/kudp" shared by the whole process: -1 until opened;
// opened read-write on first use and never closed.
extern int kudp_fd;

// Opens "/dev/kudp" when kudp_fd is still negative. A failed open prints
// "open /dev/kudp failed" and returns -1 (the next use tries again); a
// successful one prints "open /dev/kudp ok" when announce is set. Returns kudp_fd.
int kudp_open_device(int announce);

// Set by the stream set-up before the output is opened.
extern int udp_is_multicast;
extern int udp_ttl;

// Header of a datagram record; on the wire 10 bytes, no gaps: kind, seq, pts
// (little-endian), followed by the block.
struct KudpRecordHeader {
    uint8_t kind;  // 0 video PES with PAT/PMT, 1 audio PES, 2 private-data PES
    uint8_t seq;   // 0 when pts changed, else previous seq + 1 (mod 256)
    uint64_t pts;  // PTS of the most recent video PES, 90 kHz
};
constexpr size_t KUDP_RECORD_HEADER_SIZE = 10;
constexpr int KUDP_RECORD_KIND_VIDEO = 0;
constexpr int KUDP_RECORD_KIND_AUDIO = 1;
constexpr int KUDP_RECORD_KIND_PRIVATE = 2;
constexpr size_t KUDP_BLOCK_SIZE = 1316;  // seven transport packets

void kudp_record_header_put(uint8_t *p, const KudpRecordHeader &h);
KudpRecordHeader kudp_record_header_get(const uint8_t *p);

// Record state of the write step: pts and seq of the previous record.
extern uint64_t kudp_last_pts;
extern uint8_t kudp_seq;
// Stored by kudp_set_pcr_pid; nothing reads it.
extern uint16_t kudp_pcr_pid;

// The protocol's private record.
struct UDPContext {
    int udp_fd;
    int ttl;
    int is_multicast;
    int local_port;
    int reuse_socket;
    struct sockaddr_in dest_addr;
    int dest_addr_len;  // 16 once a destination is set, -5 when its host did not resolve
};

extern URLProtocol udp_protocol;

int udp_open(URLContext *h, const char *uri, int flags);
int udp_read(URLContext *h, uint8_t *buf, int size);
int udp_write(URLContext *h, uint8_t *buf, int size);
int udp_close(URLContext *h);
int udp_set_remote_url(URLContext *h, const char *uri);
int udp_get_local_port(URLContext *h);
int udp_get_file_handle(URLContext *h);
int udp_hook_noop(int value);
void kudp_set_pcr_pid(uint16_t pid);
// Writes the bytes unchanged (no header) to the driver; the write's result or -1.
int kudp_write_raw(const uint8_t *buf, int size);
