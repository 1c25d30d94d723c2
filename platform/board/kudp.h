// The kernel UDP streaming driver "/dev/kudp" of the simulated board.
//
// Control: ioctl requests 0x4B00 + n ('K', no direction or size bits); a value
// to set is the third argument, a value read is the ioctl's result.
// Data: each write is one record, a 10-byte header (kind, seq, 64-bit PTS)
// and at most 1316 bytes of transport stream; the transport stream goes out
// as one UDP datagram to the destination set. Only loopback destinations
// (127.0.0.0/8) are sent to unless board.conf says "network = real"; others are
// dropped and counted, with one notice on standard error.
//
// The driver carries the program clock: it keeps a 27 MHz counter (running with
// the board clock, one second behind it at power-up, settable in two halves),
// and when a PCR is due it puts the counter's value into an adaptation-field-only
// packet on PID 0x100 in place of a null packet of the outgoing datagram. From
// the first record on, while the device is open, its own timer makes sure a PCR
// leaves at least every PCR interval: when no record has carried one in time, a
// datagram of its own goes out (the PCR packet and six null packets).
#pragma once

#include <cstdint>

namespace board {

namespace kudp {
constexpr unsigned long set_ts_bit_rate = 0x4B0D;
constexpr unsigned long get_ts_bit_rate = 0x4B0E;
constexpr unsigned long set_pcr_high = 0x4B13;
constexpr unsigned long get_pcr_high = 0x4B14;
constexpr unsigned long set_pcr_low = 0x4B15;
constexpr unsigned long get_pcr_low = 0x4B16;
constexpr unsigned long set_src_ip = 0x4B17;
constexpr unsigned long get_src_ip = 0x4B18;
constexpr unsigned long set_dst_ip = 0x4B19;
constexpr unsigned long get_dst_ip = 0x4B1A;
constexpr unsigned long set_ttl = 0x4B1B;
constexpr unsigned long get_ttl = 0x4B1C;
constexpr unsigned long set_src_port = 0x4B1D;
constexpr unsigned long get_src_port = 0x4B1E;
constexpr unsigned long set_dst_port = 0x4B1F;
constexpr unsigned long get_dst_port = 0x4B20;
constexpr unsigned long get_mbp = 0x4B23;
constexpr unsigned long get_pcr_interval = 0x4B27;

constexpr unsigned header_size = 10;
constexpr unsigned max_payload = 1316;
constexpr uint16_t pcr_pid = 0x100;
}  // namespace kudp

// What the driver has done since power-up (diagnostics and tests).
struct KudpStats {
    uint64_t records = 0;      // records accepted
    uint64_t sent = 0;         // datagrams handed to the network
    uint64_t dropped = 0;      // datagrams dropped for their destination
    uint64_t pcr_packets = 0;  // PCR packets put into the stream
};
KudpStats kudp_stats();

}  // namespace board
