// The byte output layer: the null-packet flush, write errors, the fixed-width
// writers, the read side, seeks, memory outputs and running checksums.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "avformat/avformat.h"
#include "tests/output/mux_test_util.h"

using namespace muxtest;

namespace {

// A 188-byte transport packet whose 184 payload bytes are all v, so each packet written in the
// flush tests can be told apart.
Bytes packet_of(uint8_t v) { return cat({{0x47, 0x01, 0x00, 0x10}, fill(184, v)}); }

// The fixture writes through a Recorder that keeps each block handed to the write callback. There
// is no read or seek callback.
class ByteOutput : public ::testing::Test {
protected:
    // The block is reassigned on every call, which can move its storage, so pb is set up again
    // each time. Call this before any put.
    void open(int size)
    {
        block.assign(size_t(size), 0);
        init_put_byte(&pb, block.data(), size, 1, &rec, nullptr, Recorder::write, nullptr);
    }
    void put(const Bytes &b) { put_buffer(&pb, b.data(), int(b.size())); }

    ByteIOContext pb{};
    Bytes block;
    Recorder rec;
};

TEST_F(ByteOutput, NullPacketIsTheConstant)
{
    EXPECT_EQ(Bytes(ts_null_packet.begin(), ts_null_packet.end()), null_packet());
}

TEST_F(ByteOutput, FlushFillsTheBlockWithNullPackets)
{
    const Bytes n = null_packet();
    struct Case {
        const char *rule;
        int packets;
        std::vector<Bytes> calls;
    };
    // 1316 is seven 188-byte packets. A flush fills the rest of the block with null packets and
    // always sends one whole block, even an empty one. When the seventh write fills the block,
    // that write sends it, and the flush then sends a block of nulls.
    const Case cases[] = {
        {"fresh block: seven null packets", 0, {cat({n, n, n, n, n, n, n})}},
        {"three packets: four null packets behind them", 3,
         {cat({packet_of(0), packet_of(1), packet_of(2), n, n, n, n})}},
        {"seven packets: sent by the seventh write, then a null datagram", 7,
         {cat({packet_of(0), packet_of(1), packet_of(2), packet_of(3), packet_of(4), packet_of(5), packet_of(6)}),
          cat({n, n, n, n, n, n, n})}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        rec.calls.clear();
        open(1316);
        for (int i = 0; i < c.packets; ++i)
            put(packet_of(uint8_t(i)));
        // Before the flush, only a full block has been sent.
        EXPECT_EQ(rec.calls.size(), c.packets == 7 ? 1u : 0u);
        put_flush_packet(&pb);
        ASSERT_EQ(rec.calls.size(), c.calls.size());
        for (size_t i = 0; i < c.calls.size(); ++i)
            EXPECT_EQ(rec.calls[i].bytes, c.calls[i]);
        EXPECT_EQ(pb.buf_ptr, pb.buffer);
        // pos counts bytes handed to the output, 1316 per block sent.
        EXPECT_EQ(pb.pos, int64_t(1316 * c.calls.size()));
    }
}

TEST_F(ByteOutput, FlushWithLessThanOnePacketOfRoomSendsNothing)
{
    open(1316);
    // 1200 bytes leave 116 free, less than one 188-byte packet. The flush pads nothing and sends
    // nothing, keeps the bytes and still clears must_flush.
    put(counting(1200));
    pb.must_flush = 1;
    put_flush_packet(&pb);
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(pb.buf_ptr - pb.buffer, 1200);
    EXPECT_EQ(pb.must_flush, 0);
}

TEST_F(ByteOutput, FlushOfABlockThatIsNotWholePacketsWaitsForMoreBytes)
{
    // The block is 1000, not a multiple of 188. Padding adds null packets while a whole one fits:
    // 100 + 4×188 = 852, leaving 148. Nothing is sent until 147 + 1 more bytes fill the block to
    // 1000.
    open(1000);
    put(counting(100));
    put_flush_packet(&pb);
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(pb.buf_end - pb.buf_ptr, 148);
    put(fill(147, 0xAB));
    EXPECT_TRUE(rec.calls.empty());
    put(fill(1, 0xCD));
    ASSERT_EQ(rec.calls.size(), 1u);
    const Bytes n = null_packet();
    EXPECT_EQ(rec.calls[0].bytes, cat({counting(100), n, n, n, n, fill(147, 0xAB), fill(1, 0xCD)}));
}

TEST_F(ByteOutput, FailedWriteLosesOnlyItsOwnBlockAndIsKept)
{
    open(1316);
    // Recorder::write returns fail_next once. The failed block is still counted in pos, and
    // url_ferror keeps the first error, -5, not the later -32.
    rec.fail_next = -5;
    put_flush_packet(&pb);
    rec.fail_next = -32;
    put_flush_packet(&pb);
    put(packet_of(9));
    put_flush_packet(&pb);
    ASSERT_EQ(rec.calls.size(), 3u);  // every block still reaches the output
    EXPECT_EQ(slice(rec.calls[2].bytes, 0, 188), packet_of(9));
    EXPECT_EQ(url_ferror(&pb), -5);  // the first failure
    EXPECT_EQ(pb.pos, 3 * 1316);
}

TEST_F(ByteOutput, FixedWidthWriters)
{
    open(64);
    put_le16(&pb, 0x1234);
    put_be16(&pb, 0x1234);
    put_le24(&pb, 0x123456);
    put_be24(&pb, 0x123456);
    put_le32(&pb, 0x12345678);
    put_be32(&pb, 0x12345678);
    put_le64(&pb, 0x0102030405060708ULL);
    put_be64(&pb, 0x0102030405060708ULL);
    // put_byte keeps only the low 8 bits, so 0x1FF writes 0xFF. put_tag writes no terminator,
    // put_strz writes one, and a null string writes just the 0 byte.
    put_byte(&pb, 0x1FF);
    put_tag(&pb, "ab");
    put_strz(&pb, "cd");
    put_strz(&pb, nullptr);
    EXPECT_EQ(Bytes(pb.buffer, pb.buf_ptr),
              Bytes({0x34, 0x12, 0x12, 0x34, 0x56, 0x34, 0x12, 0x12, 0x34, 0x56, 0x78, 0x56, 0x34, 0x12, 0x12,
                     0x34, 0x56, 0x78, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x01, 0x02, 0x03, 0x04,
                     0x05, 0x06, 0x07, 0x08, 0xFF, 'a', 'b', 'c', 'd', 0x00, 0x00}));
}

TEST_F(ByteOutput, ValueSplitsAcrossTheBlockEnd)
{
    open(1316);
    // With one byte free, the value's first byte completes the 1316-byte block, which is sent. The
    // other three bytes start the next block.
    put(counting(1315));
    put_be32(&pb, 0xA1B2C3D4);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].bytes, cat({counting(1315), {0xA1}}));
    EXPECT_EQ(Bytes(pb.buffer, pb.buf_ptr), Bytes({0xB2, 0xC3, 0xD4}));
}

TEST_F(ByteOutput, PrintfWritesAtMost4095Bytes)
{
    open(8192);
    std::string text(5000, 'x');
    // The return value is the full formatted length, but only the first 4095 bytes reach the
    // block.
    EXPECT_EQ(url_fprintf(&pb, "%s", text.c_str()), 5000);
    EXPECT_EQ(pb.buf_ptr - pb.buffer, 4095);
    EXPECT_EQ(url_fprintf(&pb, "%d-%s", 42, "ok"), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(pb.buf_ptr - 5), 5), "42-ok");
}

TEST_F(ByteOutput, SeekWhenceOtherThanSetOrCurIsRefused)
{
    open(1316);
    put(counting(10));
    EXPECT_EQ(url_fseek(&pb, 0, SEEK_END), -22);
    EXPECT_EQ(pb.buf_ptr - pb.buffer, 10);
    EXPECT_EQ(url_ftell(&pb), 10);
}

TEST_F(ByteOutput, SeekInsideAWritingBlockAndWithoutSeekCallback)
{
    open(1316);
    // Seeking back inside the block only moves buf_ptr. When the block is flushed, only the bytes
    // up to buf_ptr are sent: the bytes at 5..9 written before the seek are lost.
    put(counting(10));
    EXPECT_EQ(url_fseek(&pb, 4, SEEK_SET), 4);
    put_byte(&pb, 0xEE);
    EXPECT_EQ(url_ftell(&pb), 5);
    // Outside the block: the block is flushed, and without a seek callback -32.
    EXPECT_EQ(url_fseek(&pb, 5000, SEEK_SET), -32);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].bytes, Bytes({0, 1, 2, 3, 0xEE}));
    EXPECT_EQ(pb.must_flush, 1);
    EXPECT_EQ(url_fsize(&pb), -32);
}

// ---------------------------------------------------------------- reading

struct Source {
    Bytes data;
    size_t at = 0;
    // The default is large enough that one read returns as much as was asked for and is left.
    int chunk = 1 << 30;  // largest count one read returns
    int reads = 0;
    static int read(void *opaque, uint8_t *buf, int size)
    {
        auto *s = static_cast<Source *>(opaque);
        ++s->reads;
        // Returns the smallest of the request, chunk and what remains, so 0 at the end of data.
        int n = int(std::min<size_t>(size_t(std::min(size, s->chunk)), s->data.size() - s->at));
        std::memcpy(buf, s->data.data() + s->at, size_t(n));
        s->at += size_t(n);
        return n;
    }
    // Any whence other than AVSEEK_SIZE or SEEK_END is taken as an absolute offset. SEEK_END
    // reports the size without moving at.
    static offset_t seek(void *opaque, offset_t offset, int whence)
    {
        auto *s = static_cast<Source *>(opaque);
        if (whence == AVSEEK_SIZE)
            return -1;  // forces the SEEK_END way
        if (whence == SEEK_END)
            return offset_t(s->data.size()) + offset;
        if (offset < 0 || offset > offset_t(s->data.size()))
            return -22;
        s->at = size_t(offset);
        return offset;
    }
};

TEST(ByteInput, FixedWidthReadersAndEndOfInput)
{
    Bytes mem = {0x34, 0x12, 0x12, 0x34, 0x56, 0x34, 0x12, 0x12, 0x34, 0x56, 0x78, 0x56, 0x34, 0x12,
                 0x12, 0x34, 0x56, 0x78, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x01, 0x02,
                 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xAA};
    ByteIOContext pb{};
    url_open_buf(&pb, mem.data(), int(mem.size()), URL_RDONLY);
    EXPECT_EQ(get_le16(&pb), 0x1234u);
    EXPECT_EQ(get_be16(&pb), 0x1234u);
    EXPECT_EQ(get_le24(&pb), 0x123456u);
    EXPECT_EQ(get_be24(&pb), 0x123456u);
    EXPECT_EQ(get_le32(&pb), 0x12345678u);
    EXPECT_EQ(get_be32(&pb), 0x12345678u);
    EXPECT_EQ(get_le64(&pb), 0x0102030405060708ULL);
    EXPECT_EQ(get_be64(&pb), 0x0102030405060708ULL);
    // Only 0xAA was left, so the missing low byte reads as 0.
    EXPECT_EQ(get_be16(&pb), 0xAA00u);  // bytes past the end read as 0
    EXPECT_EQ(url_feof(&pb), 1);
    EXPECT_EQ(url_fgetc(&pb), -1);
    EXPECT_EQ(get_byte(&pb), 0);
}

TEST(ByteInput, StringsLinesAndVariableLengthNumbers)
{
    const char text[] = "abcdef\0xy\0line one\nline two";
    Bytes mem(text, text + sizeof(text) - 1);
    mem.insert(mem.end(), {0x81, 0x80, 0x01, 0x05});
    ByteIOContext pb{};
    url_open_buf(&pb, mem.data(), int(mem.size()), URL_RDONLY);
    char buf[16];
    // A maxlen of 4 keeps 3 characters and consumes through the terminator of "abcdef", so the
    // next call starts at "xy".
    EXPECT_STREQ(get_strz(&pb, buf, 4), "abc");  // cut to maxlen - 1, rest consumed
    EXPECT_STREQ(get_strz(&pb, buf, 16), "xy");
    EXPECT_STREQ(url_fgets(&pb, buf, 5), "line");  // cut, up to the newline consumed
    char line[32];
    url_fgets(&pb, line, sizeof(line));
    // Without a newline, the last line runs to the end of the input, including the number bytes
    // behind it.
    EXPECT_STREQ(line, "line two\x81\x80\x01\x05");
    EXPECT_EQ(url_fgets(&pb, line, sizeof(line)), nullptr);

    ByteIOContext v{};
    uint8_t num[] = {0x81, 0x80, 0x01, 0x05};
    url_open_buf(&v, num, 4, URL_RDONLY);
    // Seven bits per byte, high bit set while more follow: 0x81 gives 1; 0x80 gives 1<<7 = 128;
    // 0x01 gives 128<<7 | 1 = 16385, which is 1<<14 | 1.
    EXPECT_EQ(ff_get_v(&v), uint64_t(1) << 14 | 1);
    EXPECT_EQ(ff_get_v(&v), 5u);
}

TEST(ByteInput, GetBufferRefillsAndReadsLargeCountsStraightThrough)
{
    Source src{counting(5000)};
    uint8_t block[256];
    ByteIOContext pb{};
    init_put_byte(&pb, block, sizeof(block), 0, &src, Source::read, nullptr, Source::seek);
    uint8_t out[5000];
    // Each refill asks for a whole 256-byte block, so src.reads counts refills and straight reads
    // alike.
    EXPECT_EQ(get_buffer(&pb, out, 100), 100);  // one refill of 256
    EXPECT_EQ(src.reads, 1);
    EXPECT_EQ(get_buffer(&pb, out + 100, 1000), 1000);  // 156 held, then 844 straight
    EXPECT_EQ(src.reads, 2);
    // A short count at the end of input is returned as is, with no error.
    EXPECT_EQ(get_buffer(&pb, out + 1100, 4000), 3900);  // ends at the end of input
    EXPECT_EQ(Bytes(out, out + 5000), counting(5000));
    EXPECT_EQ(url_feof(&pb), 1);
    EXPECT_EQ(get_buffer(&pb, out, 0), 0);
}

TEST(ByteInput, PartialBufferRefillsOnlyWhenEmpty)
{
    Source src{counting(300)};
    uint8_t block[256];
    ByteIOContext pb{};
    init_put_byte(&pb, block, sizeof(block), 0, &src, Source::read, nullptr, nullptr);
    uint8_t out[300];
    // A negative size is refused with -1. After that each call returns at most what one refill of
    // the block holds.
    EXPECT_EQ(get_partial_buffer(&pb, out, -1), -1);
    EXPECT_EQ(get_partial_buffer(&pb, out, 300), 256);
    EXPECT_EQ(get_partial_buffer(&pb, out, 300), 44);
    EXPECT_EQ(out[0], 0);
    // The second call copied bytes 256..299 of the source, whose values mod 256 are 0..43.
    EXPECT_EQ(out[43], 43);
}

TEST(ByteInput, ReadErrorIsKeptAsEndOfInput)
{
    uint8_t block[64];
    ByteIOContext pb{};
    init_put_byte(&pb, block, sizeof(block), 0, nullptr,
                  [](void *, uint8_t *, int) { return -5; }, nullptr, nullptr);
    // A failing read yields 0 bytes, sets end of input and keeps the callback's error for
    // url_ferror.
    EXPECT_EQ(get_byte(&pb), 0);
    EXPECT_EQ(url_feof(&pb), 1);
    EXPECT_EQ(url_ferror(&pb), -5);
}

TEST(ByteInput, SeeksInsideTheBlockThroughTheCallbackAndForwardOnAStream)
{
    Source src{counting(1000)};
    uint8_t block[100];
    ByteIOContext pb{};
    init_put_byte(&pb, block, sizeof(block), 0, &src, Source::read, nullptr, Source::seek);
    get_byte(&pb);
    // The first get_byte filled the block with bytes 0..99, so offset 50 is served from it.
    EXPECT_EQ(url_fseek(&pb, 50, SEEK_SET), 50);  // inside the block: no read
    EXPECT_EQ(src.reads, 1);
    EXPECT_EQ(get_byte(&pb), 50);
    EXPECT_EQ(url_fseek(&pb, 700, SEEK_SET), 700);  // through the callback
    EXPECT_EQ(get_byte(&pb), 700 % 256);
    EXPECT_EQ(url_ftell(&pb), 701);
    // Stepping back one byte stays inside the block refilled at 700, so no read is needed.
    url_fskip(&pb, -1);
    EXPECT_EQ(get_byte(&pb), 700 % 256);
    EXPECT_EQ(url_fsize(&pb), 1000);
    EXPECT_EQ(pb.pos, 800);  // the resource was put back where the context was

    // A stream reads forward to a near offset.
    Source stream{counting(1000)};
    ByteIOContext sp{};
    init_put_byte(&sp, block, sizeof(block), 0, &stream, Source::read, nullptr, nullptr);
    sp.is_streamed = 1;
    get_byte(&sp);
    // With is_streamed set and no seek callback, a forward seek reads and discards bytes until the
    // offset is reached.
    EXPECT_EQ(url_fseek(&sp, 350, SEEK_SET), 350);
    EXPECT_EQ(get_byte(&sp), 350 % 256);
    // Beyond the end of the stream: it stays at its end and says so.
    EXPECT_EQ(url_fseek(&sp, 1500, SEEK_SET), -5);
    EXPECT_EQ(url_feof(&sp), 1);
    EXPECT_EQ(url_fgetc(&sp), -1);
}

// --------------------------------------------------------- memory outputs

TEST(MemoryOutput, FixedBufferDropsFullBlocksAndKeepsWhatItHolds)
{
    uint8_t mem[8];
    ByteIOContext pb{};
    url_open_buf(&pb, mem, sizeof(mem), URL_WRONLY);
    // With no write callback, filling the 8-byte buffer drops its contents. url_close_buf returns
    // the count still held: 2.
    put_buffer(&pb, counting(10).data(), 10);  // the first 8 are dropped
    EXPECT_EQ(url_close_buf(&pb), 2);
    EXPECT_EQ(Bytes(mem, mem + 2), Bytes({8, 9}));
}

TEST(MemoryOutput, GrowableBufferHandsOnEveryByte)
{
    ByteIOContext pb{};
    ASSERT_EQ(url_open_dyn_buf(&pb), 0);
    const Bytes data = counting(2500);
    put_buffer(&pb, data.data(), int(data.size()));
    // Overwrite within what was collected.
    EXPECT_EQ(url_fseek(&pb, 10, SEEK_SET), 10);
    put_byte(&pb, 0xEE);
    uint8_t *out = nullptr;
    int size = url_close_dyn_buf(&pb, &out);
    ASSERT_EQ(size, 2500);
    Bytes expected = data;
    expected[10] = 0xEE;
    EXPECT_EQ(Bytes(out, out + size), expected);
    // The collected bytes belong to the caller and are freed with av_free.
    av_free(out);
}

TEST(MemoryOutput, PacketBufferPrefixesEachBlockWithItsLength)
{
    ByteIOContext pb{};
    // A largest packet size of 0 is refused.
    EXPECT_EQ(url_open_dyn_packet_buf(&pb, 0), -1);
    ASSERT_EQ(url_open_dyn_packet_buf(&pb, 4), 0);
    EXPECT_EQ(url_fget_max_packet_size(&pb), 4);
    put_buffer(&pb, counting(6).data(), 6);
    uint8_t *out = nullptr;
    int size = url_close_dyn_buf(&pb, &out);
    // Each block of up to 4 bytes is preceded by its length as 4 big-endian bytes: 6 bytes become
    // a block of 4 and a block of 2.
    EXPECT_EQ(Bytes(out, out + size), Bytes({0, 0, 0, 4, 0, 1, 2, 3, 0, 0, 0, 2, 4, 5}));
    av_free(out);
}

TEST(Checksum, RunsOverFlushedAndHeldBytes)
{
    Recorder rec;
    uint8_t block[100];
    ByteIOContext pb{};
    init_put_byte(&pb, block, sizeof(block), 1, &rec, nullptr, Recorder::write, nullptr);
    put_byte(&pb, 0x55);  // before the checksum starts
    init_checksum(&pb, ff_crc04C11DB7_update, 0xFFFFFFFF);
    const Bytes data = counting(250);
    // 250 bytes through a 100-byte block means two blocks are sent and 50 are held. The checksum
    // must cover all 250, but not the 0x55 put before init_checksum.
    put_buffer(&pb, data.data(), int(data.size()));
    uint32_t expected = av_crc(av_crc04C11DB7, 0xFFFFFFFF, data.data(), data.size());
    EXPECT_EQ(get_checksum(&pb), expected);
    // get_checksum also ends the checksum, so later writes are not counted.
    EXPECT_EQ(pb.update_checksum, nullptr);
}

// ------------------------------------------------------- URL-backed contexts

struct TestUrl {
    // These are static and shared by every test that opens "bytetest:". Set rec before any write
    // reaches the protocol.
    static inline int max_packet_size = 0;
    static inline int closes = 0;
    static inline Recorder *rec = nullptr;
    static int open(URLContext *h, const char *, int)
    {
        h->max_packet_size = max_packet_size;
        return 0;
    }
    static int write(URLContext *, unsigned char *buf, int size) { return Recorder::write(rec, buf, size); }
    static int close(URLContext *)
    {
        ++closes;
        // An arbitrary 7, so url_fclose's result can be traced to this callback.
        return 7;
    }
};

URLProtocol test_protocol = {"bytetest", TestUrl::open, nullptr, TestUrl::write, nullptr, TestUrl::close, nullptr};

TEST(UrlOutput, BlockIsTheUrlsLargestWriteOr32768)
{
    register_protocol(&test_protocol);
    Recorder rec;
    TestUrl::rec = &rec;
    struct Case {
        int max_packet_size;
        int block;
    };
    // A largest write of 0 falls back to a 32768-byte block; otherwise the block is that largest
    // write.
    for (Case c : {Case{0, 32768}, Case{1316, 1316}}) {
        TestUrl::max_packet_size = c.max_packet_size;
        ByteIOContext pb{};
        ASSERT_EQ(url_fopen(&pb, "bytetest:x", URL_WRONLY), 0);
        EXPECT_EQ(pb.buffer_size, c.block);
        EXPECT_EQ(url_fget_max_packet_size(&pb), c.max_packet_size);
        EXPECT_EQ(pb.write_flag, 1);
        EXPECT_NE(url_fileno(&pb), nullptr);
        int closes = TestUrl::closes;
        EXPECT_EQ(url_fclose(&pb), 7);  // the URL's close result; no flush
        EXPECT_EQ(TestUrl::closes, closes + 1);
        EXPECT_EQ(pb.buffer, nullptr);
    }
    // No bytes were put, so closing sent nothing through the protocol.
    EXPECT_TRUE(rec.calls.empty());
    ByteIOContext pb{};
    EXPECT_EQ(url_fopen(&pb, "nosuch:x", URL_WRONLY), -2);
}

TEST(UrlOutput, BufferSizeAndResetBuf)
{
    register_protocol(&test_protocol);
    TestUrl::max_packet_size = 1316;
    ByteIOContext pb{};
    ASSERT_EQ(url_fopen(&pb, "bytetest:x", URL_WRONLY), 0);
    // Resizing replaces the block, and buf_end follows the new size.
    EXPECT_EQ(url_setbufsize(&pb, 376), 0);
    EXPECT_EQ(pb.buffer_size, 376);
    EXPECT_EQ(pb.buf_end, pb.buffer + 376);
    // Only one direction can be chosen, so both at once is refused. Switching to read clears
    // write_flag and leaves the block empty.
    EXPECT_EQ(url_resetbuf(&pb, URL_RDWR), -22);
    EXPECT_EQ(url_resetbuf(&pb, URL_RDONLY), 0);
    EXPECT_EQ(pb.write_flag, 0);
    EXPECT_EQ(pb.buf_end, pb.buffer);
    url_fclose(&pb);
}

}  // namespace
