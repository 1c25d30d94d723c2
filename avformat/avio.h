// The libavformat 51 I/O interface: the URL layer (protocols and the contexts
// they open) and the buffered byte I/O context `ByteIOContext` with its
// functions. The URL layer lives in avformat/; the byte I/O functions are the
// system's own byte output layer (output/aviobuf.cpp).
//
// Results follow the libavformat 51 conventions: 0 or a count on success, a
// negative errno value on failure (-12 out of memory, -22 invalid argument,
// -32 no seek, -5 a write refused).
#pragma once

#include <array>
#include <cstdint>

typedef int64_t offset_t;

// ---------------------------------------------------------------- URL layer

#define URL_RDONLY 0
#define URL_WRONLY 1
#define URL_RDWR 2

// whence for a seek callback that asks for the size of the resource.
#define AVSEEK_SIZE 0x10000

struct URLProtocol;

struct URLContext {
    URLProtocol *prot;
    int flags;            // URL_RDONLY, URL_WRONLY or URL_RDWR as opened
    int is_streamed;      // 1 when the resource cannot seek (set by the protocol)
    int max_packet_size;  // largest single write, 0 for no limit (set by the protocol)
    void *priv_data;      // the protocol's own record
    char *filename;       // the URL as opened, stored behind the record
};

struct URLProtocol {
    const char *name;
    int (*url_open)(URLContext *h, const char *filename, int flags);
    int (*url_read)(URLContext *h, unsigned char *buf, int size);
    int (*url_write)(URLContext *h, unsigned char *buf, int size);
    offset_t (*url_seek)(URLContext *h, offset_t pos, int whence);
    int (*url_close)(URLContext *h);
    URLProtocol *next;
};

// Head of the protocol registry (linked through `next`).
extern URLProtocol *first_protocol;

// Appends a protocol to the registry. Registering a record that is already
// on the list changes nothing. Returns 0.
int register_protocol(URLProtocol *protocol);

// Opens the URL with the protocol named before its ':' ("udp:host:port"); a
// name without ':' uses the protocol "file". -2 (no such protocol), -12, or
// the protocol's own open result; *h is null on failure.
int url_open(URLContext **h, const char *filename, int flags);
// -5 for a URL opened write-only, else the protocol's read result.
int url_read(URLContext *h, unsigned char *buf, int size);
// -5 for a URL not opened for writing or a size above a non-zero
// max_packet_size, else the protocol's write result.
int url_write(URLContext *h, unsigned char *buf, int size);
// -32 when the protocol cannot seek, else the protocol's result.
offset_t url_seek(URLContext *h, offset_t pos, int whence);
// Closes through the protocol and frees the context; the protocol's result.
int url_close(URLContext *h);
int url_get_max_packet_size(URLContext *h);

// ------------------------------------------------------------- byte output

struct ByteIOContext {
    unsigned char *buffer;  // start of the block
    int buffer_size;
    unsigned char *buf_ptr;  // next byte to write or to read
    unsigned char *buf_end;  // writing: buffer + buffer_size; reading: end of valid bytes
    void *opaque;            // handed to every callback
    int (*read_packet)(void *opaque, uint8_t *buf, int buf_size);
    int (*write_packet)(void *opaque, uint8_t *buf, int buf_size);
    offset_t (*seek)(void *opaque, offset_t offset, int whence);
    offset_t pos;  // writing: bytes handed on so far; reading: offset past the block
    int must_flush;
    int eof_reached;
    int write_flag;
    int is_streamed;
    int max_packet_size;
    uint32_t checksum;
    unsigned char *checksum_ptr;
    uint32_t (*update_checksum)(uint32_t checksum, const uint8_t *buf, unsigned int size);
    int error;  // first negative result of write_packet or read_packet
};

// The null transport packet (PID 0x1FFF) that fills the end of a block.
extern const std::array<uint8_t, 188> ts_null_packet;

// Opening, closing and the block.
int init_put_byte(ByteIOContext *s, unsigned char *buffer, int buffer_size, int write_flag,
                  void *opaque, int (*read_packet)(void *opaque, uint8_t *buf, int buf_size),
                  int (*write_packet)(void *opaque, uint8_t *buf, int buf_size),
                  offset_t (*seek)(void *opaque, offset_t offset, int whence));
int url_fdopen(ByteIOContext *s, URLContext *h);
int url_fopen(ByteIOContext *s, const char *filename, int flags);
int url_fclose(ByteIOContext *s);
int url_setbufsize(ByteIOContext *s, int buf_size);
int url_resetbuf(ByteIOContext *s, int flags);
URLContext *url_fileno(ByteIOContext *s);
int url_fget_max_packet_size(ByteIOContext *s);
// The callbacks of a URL-backed context (opaque is the URLContext).
int url_write_packet(void *opaque, uint8_t *buf, int buf_size);
int url_read_packet(void *opaque, uint8_t *buf, int buf_size);
offset_t url_seek_packet(void *opaque, offset_t offset, int whence);

// Writing.
void put_byte(ByteIOContext *s, int b);
void put_buffer(ByteIOContext *s, const unsigned char *buf, int size);
void put_le16(ByteIOContext *s, unsigned int val);
void put_be16(ByteIOContext *s, unsigned int val);
void put_le24(ByteIOContext *s, unsigned int val);
void put_be24(ByteIOContext *s, unsigned int val);
void put_le32(ByteIOContext *s, unsigned int val);
void put_be32(ByteIOContext *s, unsigned int val);
void put_le64(ByteIOContext *s, uint64_t val);
void put_be64(ByteIOContext *s, uint64_t val);
void put_tag(ByteIOContext *s, const char *tag);
void put_strz(ByteIOContext *s, const char *buf);
int url_fprintf(ByteIOContext *s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Ends a block: fills its free room with whole null packets; the block goes
// out when that makes it full.
void put_flush_packet(ByteIOContext *s);

// Reading.
int get_byte(ByteIOContext *s);
int url_fgetc(ByteIOContext *s);
unsigned int get_le16(ByteIOContext *s);
unsigned int get_be16(ByteIOContext *s);
unsigned int get_le24(ByteIOContext *s);
unsigned int get_be24(ByteIOContext *s);
unsigned int get_le32(ByteIOContext *s);
unsigned int get_be32(ByteIOContext *s);
uint64_t get_le64(ByteIOContext *s);
uint64_t get_be64(ByteIOContext *s);
int get_buffer(ByteIOContext *s, unsigned char *buf, int size);
int get_partial_buffer(ByteIOContext *s, unsigned char *buf, int size);
char *get_strz(ByteIOContext *s, char *buf, int maxlen);
char *url_fgets(ByteIOContext *s, char *buf, int buf_size);
uint64_t ff_get_v(ByteIOContext *s);
int url_feof(ByteIOContext *s);
int url_ferror(ByteIOContext *s);
offset_t url_fseek(ByteIOContext *s, offset_t offset, int whence);
offset_t url_ftell(ByteIOContext *s);
void url_fskip(ByteIOContext *s, offset_t offset);
offset_t url_fsize(ByteIOContext *s);

// Memory outputs.
int url_open_buf(ByteIOContext *s, uint8_t *buf, int buf_size, int flags);
int url_close_buf(ByteIOContext *s);
int url_open_dyn_buf(ByteIOContext *s);
int url_open_dyn_packet_buf(ByteIOContext *s, int max_packet_size);
int url_close_dyn_buf(ByteIOContext *s, uint8_t **pbuffer);

// Running checksums.
void init_checksum(ByteIOContext *s,
                   uint32_t (*update_checksum)(uint32_t c, const uint8_t *p, unsigned int len),
                   uint32_t checksum);
uint32_t get_checksum(ByteIOContext *s);
uint32_t ff_crc04C11DB7_update(uint32_t checksum, const uint8_t *buf, unsigned int len);
