// Stream set-up and kernel streaming driver control.
//
// streamer_main runs in the main thread once the video thread has created its
// encoder: it configures the kernel streaming driver "/dev/kudp" from the
// output settings, opens the one output context of the process (multiplexer
// "mpegts" over the system's "udp" protocol, one H.264 stream), writes the
// stream header, lets the worker threads start and then watches the video
// thread's liveness once a second until the quit flag is set.
#pragma once

#include <cstdint>

#include "avformat/avformat.h"
#include "platform/dmai/Rendezvous.h"

// The main thread's environment record for streamer_main.
struct StreamerEnv {
    Rendezvous_Handle startRendezvous;
    Rendezvous_Handle stopRendezvous;
};

// The one output context and the one packet record of the process, shared with
// the video writer and the audio entry (used under mux_mutex).
extern AVFormatContext *output_ctx;
extern AVPacket output_pkt;

// Set-up and watchdog. 0 when the loop ended on the quit flag; -1 when the
// set-up failed (message printed, quit flag set). Some failures end the
// process from inside.
int streamer_main(StreamerEnv *env);

// Configures the driver: source and destination address, destination port,
// TTL and transport bit rate, all as text. 0, or -1 when the device cannot be
// opened. An address that is not a dotted quad ends the process (status 1).
int kudp_setup(const char *src_ip, const char *dst_ip, const char *dst_port, const char *ttl, const char *bit_rate);

// A dotted-quad IPv4 address in network byte order; 0 on any error (0.0.0.0
// included).
uint32_t parse_ip_address(const char *text);

// The value of key in a small key-value text file (the first 16384 bytes):
// the key is the keyword of the first line that begins with it as a word of
// its own, after any blanks, as Debian's ifupdown reads "interfaces"; the
// value follows the next separator character on that line (any blank, when
// the separator is a blank) and any blanks, and ends at a blank, '#', CR or
// the line end. Returns the value's length (written, terminated and cut to
// value_size - 1 characters, into value), 0 for a missing key ("Error: str
// %s not found." on standard error), an empty value or a buffer without room
// for one character (value not written), -1 when the file cannot be opened.
// A zero byte ends the value like a blank.
int read_cfg_key(const char *path, const char *key, char *value, int value_size, char separator);

// Builds the output context on "udp:<dst_ip>:<dst_port>"; 0 or -1.
int open_output(const char *dst_ip, const char *dst_port);

// Adds the video stream to the context and fills its codec parameters; ends
// the process (status 1) when no stream can be added.
AVStream *new_video_stream(AVFormatContext *oc);

// The codec id of the encoder (or decoder) of that name; 0 for a null name.
// An unknown name or a codec of another media type ends the process (status 1).
enum AVCodecID find_codec_or_die(const char *name, enum AVMediaType type, int encoder);

// The driver's 27 MHz clock, read and set in two 32-bit halves.
uint64_t kudp_get_pcr();  // all ones when the device cannot be opened
int kudp_set_pcr(uint64_t pcr);  // 0, or -1
int kudp_get_pcr_interval();     // the driver's clock-stamp interval, or -1
