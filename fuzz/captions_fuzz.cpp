// Caption messages through the message queue and the caption ring into the
// access units the video writer sends, as the receiver thread and the video
// writer move them: video_write takes the ring's entry, splices the caption SEI
// into the access unit (caption_sei_offset) and writes it through the
// multiplexer into the stream, which the target reads back.
//
// The queue (key 2004) is the machine's, so the target runs in an IPC
// namespace of its own (it makes one at start, as root or as a user namespace);
// where it cannot, it holds the machine-wide lock that every user of the key
// takes (/tmp/encode-e2e.lock) for as long as it runs.
//
// Input: a list of steps, each one byte and its fields:
//   0, 1: a sender puts a message on the queue: type (1..3), body length
//         (0..12; the receiver asks for 8 and cuts a longer body), body bytes
//   2:    the receiver takes one message of type 1, if one waits, and writes
//         its four caption bytes into the caption ring
//   3:    the video writer writes one access unit: a shape byte (bit 0 an
//         access unit delimiter, bit 1 an SPS, bit 2 a PPS, bit 3 four-byte
//         start codes, bits 4-5 zero bytes after each of those units, bit 6 a
//         slice start code before the rest; 0x80 and 0x81: an access unit
//         that just fits or just misses the writer's work buffer beside its
//         SEI, with a delimiter for 0x81), a
//         length byte and that many bytes of the rest (anything: more NAL
//         units, start codes, zero runs). An empty access unit is dropped.
// (at most 256 steps). At the end the receiver and the writer take what is
// left. Every access unit must come out as it went in, with the SEI of the
// ring's oldest entry (its exact bytes) where it belongs when one waited and
// the SEI fits: behind a leading delimiter and the SPS and PPS that follow it.
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include <string>

#include "fuzz/fuzz_util.h"
#include "output/mpegts.h"
#include "output/mux_locks.h"
#include "output/streamer.h"
#include "output/video_writer.h"
#include "platform/dmai/Buffer.h"
#include "video/captions.h"

namespace {

int queue_id = -1;

struct Model {
    uint8_t msg[4] = {};  // the receiver's message record carries over between receives
    int waiting = 0;      // type-1 messages on the queue
    std::deque<std::array<uint8_t, 4>> queue_bodies;  // their first four body bytes (and length)
    std::deque<int> queue_lengths;
    std::deque<std::array<uint8_t, 4>> ring;
};

void receive(Model &m)
{
    if (m.waiting == 0)
        return;
    cc_mailbox_msg msg{};
    memcpy(msg.cc_bytes, m.msg, 4);
    const int r = cc_mailbox_receive(&msg, CC_MAILBOX_MSG_SIZE, CC_MAILBOX_MSG_TYPE);
    const int sent = m.queue_lengths.front();
    const auto body = m.queue_bodies.front();
    m.queue_lengths.pop_front();
    m.queue_bodies.pop_front();
    m.waiting--;
    if (r != (sent < CC_MAILBOX_BODY_SIZE ? sent : CC_MAILBOX_BODY_SIZE))
        abort();
    // Bytes the message did not carry keep the record's earlier value.
    for (int i = 0; i < 4 && i < sent; i++)
        m.msg[i] = body[size_t(i)];
    if (memcmp(msg.cc_bytes, m.msg, 4) != 0)
        abort();
    if (r > 0) {
        const int w = frm_buf_write(&gblSdccb, msg.cc_bytes, 4);
        if (m.ring.size() == CC_RING_SLOTS) {
            m.ring.clear();
            if (w != -2)
                abort();
        } else {
            std::array<uint8_t, 4> e;
            memcpy(e.data(), msg.cc_bytes, 4);
            m.ring.push_back(e);
            if (w != 0)
                abort();
        }
    }
}

// What the multiplexer writes, datagram by datagram.
std::string written;
uint8_t block[1316];
int64_t next_pts = 0;
Buffer_Handle au_buffer;

int record(void *, uint8_t *buf, int size)
{
    written.append(reinterpret_cast<const char *>(buf), size_t(size));
    return size;
}

// The written stream read back: the payload and PTS of its one video PES, which
// its status document must follow. False when the stream is not that.
bool read_back(std::string &payload, uint64_t &pts)
{
    int video = 0, status = 0;
    for (size_t at = 0; at + 188 <= written.size(); at += 188) {
        const auto *p = reinterpret_cast<const uint8_t *>(written.data() + at);
        const int pid = (p[1] & 0x1F) << 8 | p[2];
        if (p[0] != 0x47)
            return false;
        if (pid == 0x264 && (p[1] & 0x40))
            status++;
        if (pid != 0x100)
            continue;
        if (status > 0 || !(p[3] & 0x10))
            return false;
        size_t pos = 4 + ((p[3] & 0x20) ? 1 + p[4] : 0);
        if (p[1] & 0x40) {
            const uint8_t *h = p + pos;
            if (++video > 1 || pos + 19 > 188 || h[0] != 0 || h[1] != 0 || h[2] != 1 || h[3] != 0xE0 || h[7] != 0xC0 ||
                h[8] != 10)
                return false;
            pts = uint64_t((h[9] >> 1) & 7) << 30 | uint64_t(h[10]) << 22 | uint64_t(h[11] >> 1) << 15 |
                  uint64_t(h[12]) << 7 | uint64_t(h[13] >> 1);
            pos += 19;
        } else if (video == 0) {
            return false;
        }
        payload.append(reinterpret_cast<const char *>(p) + pos, 188 - pos);
    }
    return video == 1 && status == 1;
}

// The caption SEI of the entry, built here from the template's layout.
std::string caption_sei(const uint8_t cc[4])
{
    std::string sei("\x00\x00\x00\x01\x06\x04\x47\xB5\x00\x31\x47\x41\x39\x34\x03\xD4\xFF", 17);
    sei += {char(0xFC), char(cc[0]), char(cc[1]), char(0xFD), char(cc[2]), char(cc[3])};
    for (int k = 2; k < 20; k++)
        sei += "\xF8\x80\x80";
    sei += "\xFF\x80";
    return sei;
}

// Where the caption SEI belongs, worked out from the start codes of the whole
// access unit: each NAL unit runs from its header byte to the zero bytes in
// front of the next start code (one that ends the access unit, with no header
// byte behind it, too). A leading delimiter, then the SPS and PPS right behind
// it, go in front of the SEI.
size_t sei_place(const std::string &au)
{
    std::vector<size_t> starts;  // every start code 00 00 01
    for (size_t i = 0; i + 2 < au.size(); i++)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1)
            starts.push_back(i);
    // Only a start code with nothing but zero bytes in front of it, and a
    // header byte behind it, begins the access unit with a NAL unit.
    if (starts.empty() || starts[0] + 3 >= au.size() || au.find_first_not_of('\0') != starts[0] + 2)
        return 0;
    auto end_of = [&](size_t k) {
        const size_t header = starts[k] + 3;
        size_t end = k + 1 < starts.size() ? starts[k + 1] : au.size();
        while (end > header + 1 && au[end - 1] == 0)
            end--;
        return end;
    };
    auto type_of = [&](size_t k) { return k < starts.size() && starts[k] + 3 < au.size() ? au[starts[k] + 3] & 0x1F : -1; };
    size_t place = 0, k = 0;
    if (type_of(0) == 9)
        place = end_of(k++);
    while (type_of(k) == 7 || type_of(k) == 8)
        place = end_of(k++);
    return place;
}

// An access unit of the shape the input asks for.
// Kept between inputs, so that the large access units cost no fresh memory.
std::string input_au, sent, want;

const std::string &access_unit(fuzz::Input &in)
{
    const uint8_t shape = in.u8();
    const std::string start = shape & 8 ? std::string("\0\0\0\1", 4) : std::string("\0\0\1", 3);
    const std::string zeros(size_t((shape >> 4) & 3), '\0');
    std::string &au = input_au;
    au.clear();
    if (shape & 1)
        au += start + "\x09\xF0" + zeros;
    if (shape & 2)
        au += start + std::string("\x67\x64\x00\x1E\xAC\xD9\x40", 7) + zeros;
    if (shape & 4)
        au += start + "\x68\xEE\x3C\x80" + zeros;
    if (shape & 64)
        au += start + "\x65\x88";
    au += in.bytes(in.u8());
    if ((shape & 0xFE) == 0x80)  // at the edge of the work buffer beside its SEI of 79 bytes
        au.resize(size_t(VIDEO_WRITER_WORK_BUF_SIZE - 79 - 1 + (shape & 1)), '\x5A');
    return au;
}

void write_access_unit(Model &m, const std::string &au)
{
    memcpy(Buffer_getUserPtr(au_buffer), au.data(), au.size());
    Buffer_setNumBytesUsed(au_buffer, int32_t(au.size()));
    written.clear();
    written.reserve(size_t(VIDEO_WRITER_WORK_BUF_SIZE) * 188 / 184 + 4 * 1316);
    next_pts += 3003;
    if (video_write(au_buffer, uint64_t(next_pts)) != 0)
        abort();
    if (au.empty()) {  // dropped: nothing written, the entry stays in the ring
        if (!written.empty())
            abort();
        return;
    }
    sent.clear();
    uint64_t pts = 0;
    if (!read_back(sent, pts) || pts != (uint64_t(next_pts) & PTS_MASK_33))
        abort();
    want.assign(au);
    if (!m.ring.empty()) {
        const std::string sei = caption_sei(m.ring.front().data());
        m.ring.pop_front();
        const size_t at = sei_place(au);
        if (int(at) != caption_sei_offset(reinterpret_cast<const uint8_t *>(au.data()), int(au.size())))
            abort();
        if (au.size() < size_t(VIDEO_WRITER_WORK_BUF_SIZE) - sei.size())
            want.insert(at, sei);
    }
    if (sent != want)
        abort();
    // The writer took one entry from the ring, or none for no caption.
    if (frm_buf_check(&gblSdccb) != int(m.ring.size()))
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (unshare(CLONE_NEWIPC) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWIPC) != 0) {
        const int lock = open("/tmp/encode-e2e.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (lock < 0 || flock(lock, LOCK_EX) != 0) {
            perror("captions_fuzz: neither an IPC namespace of its own nor /tmp/encode-e2e.lock");
            exit(1);
        }
        // The descriptor stays open: the lock lasts as long as the process.
    }
    fuzz::make_board_folder();
    if (cc_mailbox_create() != 0 || frm_buf_init(&gblSdccb, CC_RING_SLOT_SIZE, CC_RING_SLOTS, 0) != 0) {
        fprintf(stderr, "captions_fuzz: cannot set up the queue and the ring\n");
        exit(1);
    }
    queue_id = msgget(CC_MAILBOX_KEY, 0);
    cc_sei_init(20);

    // The output context as the stream set-up builds it (one H.264 stream,
    // the multiplexer "mpegts"), writing into memory instead of the driver.
    mux_locks_init();
    extra_audio_pid_count = 1;
    ts_mux_rate = 5000000;
    output_ctx = av_alloc_format_context();
    output_ctx->oformat = &mpegts_muxer;
    AVStream *st = av_new_stream(output_ctx, 0);
    st->codec->codec_type = CODEC_TYPE_VIDEO;
    st->codec->codec_id = CODEC_ID_H264;
    init_put_byte(&output_ctx->pb, block, sizeof block, 1, nullptr, nullptr, record, nullptr);
    AVFormatParameters ap{};
    if (av_set_parameters(output_ctx, &ap) != 0 || av_write_header(output_ctx) != 0) {
        fprintf(stderr, "captions_fuzz: cannot set up the output\n");
        exit(1);
    }
    au_buffer = Buffer_create(VIDEO_WRITER_WORK_BUF_SIZE, &Buffer_Attrs_DEFAULT);
    if (au_buffer == nullptr) {
        fprintf(stderr, "captions_fuzz: no access unit buffer\n");
        exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input in(data, size);
    Model m;
    for (int steps = 0; steps < 256 && !in.empty(); steps++) {
        switch (in.u8() & 3) {
        case 0:
        case 1: {
            struct {
                long mtype;
                uint8_t body[12];
            } msg{};
            msg.mtype = 1 + in.u8() % 3;
            const int len = in.u8() % 13;
            for (int i = 0; i < len; i++)
                msg.body[i] = in.u8();
            if (m.waiting + (msg.mtype == 1) > 64)
                break;  // the queue stays small
            if (msgsnd(queue_id, &msg, size_t(len), IPC_NOWAIT) != 0)
                break;
            if (msg.mtype == 1) {
                std::array<uint8_t, 4> b;
                memcpy(b.data(), msg.body, 4);
                m.queue_bodies.push_back(b);
                m.queue_lengths.push_back(len);
                m.waiting++;
            }
            break;
        }
        case 2:
            receive(m);
            break;
        case 3:
            write_access_unit(m, access_unit(in));
            break;
        }
    }
    // Delimiter, SPS, PPS and an IDR slice, as the encoder makes them.
    const std::string idr("\0\0\0\1\x09\xF0\0\0\0\1\x67\x64\x00\x1E\0\0\0\1\x68\xEE\x3C\x80\0\0\1\x65\x88\x84", 28);
    while (m.waiting > 0) {
        receive(m);
        write_access_unit(m, idr);
    }
    while (!m.ring.empty())
        write_access_unit(m, idr);
    // Messages of other types stay on the queue: take them off for the next input.
    struct {
        long mtype;
        uint8_t body[16];
    } other;
    while (msgrcv(queue_id, &other, sizeof other.body, 0, IPC_NOWAIT | MSG_NOERROR) >= 0) {
    }
    return 0;
}
