// The system's URL protocol "udp" and the datagram records to the kernel
// streaming driver "/dev/kudp". Every block that the byte output flushes is
// written with one write call as a record of a 10-byte header (kind, seq,
// PTS of the most recent video PES) and the block; the driver sends it. The
// protocol's own socket is opened, bound and configured, but carries nothing.
#include "output/udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/bytes.h"
#include "output/mpegts.h"
#include "platform/board/dev.h"

namespace {

constexpr const char *KUDP_DEVICE = "/dev/kudp";
// Port the socket is bound to, except when reading multicast, where the URL's port replaces it.
constexpr int UDP_LOCAL_PORT = 1234;
// One block of seven 188-byte transport packets, the same size as KUDP_BLOCK_SIZE.
constexpr int UDP_MAX_PKT_SIZE_WRITE = 1316;
// 32 blocks of 1316 bytes, the packet size reported when the protocol is opened for reading.
constexpr int UDP_MAX_PKT_SIZE_READ = 42112;
constexpr int UDP_SEND_BUFFER = 32768;
constexpr int UDP_RECEIVE_BUFFER = 65535;
constexpr useconds_t UDP_READ_DELAY_US = 4000;

// Shared exit for each failure in udp_open: closes the socket if one was made, frees the private
// record and clears priv_data so udp_close never sees the freed record. Every such failure reports
// -EIO, including a failed socket call.
int fail_open(URLContext *h, UDPContext *s, int fd)
{
    if (fd >= 0)
        ::close(fd);
    av_free(s);
    h->priv_data = nullptr;
    return -EIO;
}

}  // namespace

int kudp_fd = -1;
int udp_is_multicast = 0;
int udp_ttl = 0;
// Starts at 0, so a first block whose PTS is 0 gets seq 1 rather than 0.
uint64_t kudp_last_pts = 0;
uint8_t kudp_seq = 0;
uint16_t kudp_pcr_pid = 0x0100;

URLProtocol udp_protocol = {
    "udp", udp_open, udp_read, udp_write, nullptr, udp_close, nullptr,
};

int kudp_open_device(int announce)
{
    // Once opened, the descriptor is returned as is, so announce prints at most once.
    if (kudp_fd >= 0)
        return kudp_fd;
    int fd = dev::open(KUDP_DEVICE, O_RDWR);
    if (fd < 0) {
        std::printf("open /dev/kudp failed\n");
        return -1;
    }
    kudp_fd = fd;
    if (announce)
        std::printf("open /dev/kudp ok\n");
    return kudp_fd;
}

// Written byte by byte because the struct has padding; this gives the 10-byte layout with the PTS
// in bytes 2 to 9.
void kudp_record_header_put(uint8_t *p, const KudpRecordHeader &h)
{
    p[0] = h.kind;
    p[1] = h.seq;
    bytes::put64le(p + 2, h.pts);
}

KudpRecordHeader kudp_record_header_get(const uint8_t *p)
{
    return KudpRecordHeader{p[0], p[1], bytes::get64le(p + 2)};
}

// ----------------------------------------------------------- the write step

int udp_write(URLContext *, uint8_t *buf, int size)
{
    // The record area holds one block; the URL layer never hands on more.
    if (size < 0 || size > int(KUDP_BLOCK_SIZE))
        return -EINVAL;

    KudpRecordHeader h{};
    // The private-data flag wins over the audio flag; a block with neither flag set is marked as
    // video.
    if (ts_private_pes_active == 1)
        h.kind = KUDP_RECORD_KIND_PRIVATE;
    else if (ts_audio_pes_active == 1)
        h.kind = KUDP_RECORD_KIND_AUDIO;
    else
        h.kind = KUDP_RECORD_KIND_VIDEO;
    h.pts = uint64_t(ts_last_pes_pts);
    // Example: three blocks under PTS 3003 get seq 0, 1, 2; the next PTS starts again at 0. Seq
    // wraps from 255 to 0.
    if (h.pts != kudp_last_pts) {
        h.seq = 0;
        kudp_last_pts = h.pts;
    } else {
        h.seq = uint8_t(kudp_seq + 1);
    }
    kudp_seq = h.seq;

    uint8_t record[KUDP_RECORD_HEADER_SIZE + KUDP_BLOCK_SIZE];
    kudp_record_header_put(record, h);
    std::memcpy(record + KUDP_RECORD_HEADER_SIZE, buf, size_t(size));

    // The device is opened on the first write. If that fails, the block is dropped and the next
    // write tries again.
    if (kudp_open_device(1) < 0)
        return -1;
    // The count returned includes the 10 header bytes, so a full write of 1316 bytes reports 1326.
    return int(dev::write(kudp_fd, record, KUDP_RECORD_HEADER_SIZE + size_t(size)));
}

int kudp_write_raw(const uint8_t *buf, int size)
{
    if (kudp_open_device(1) < 0)
        return -1;
    return int(dev::write(kudp_fd, buf, size_t(size)));
}

void kudp_set_pcr_pid(uint16_t pid)
{
    kudp_pcr_pid = pid;
}

// ----------------------------------------------------- the socket side

int udp_set_remote_url(URLContext *h, const char *uri)
{
    auto *s = static_cast<UDPContext *>(h->priv_data);
    char hostname[256];
    int port = -1;
    url_split(nullptr, 0, nullptr, 0, hostname, sizeof(hostname), &port, nullptr, 0, uri);
    struct in_addr addr {};
    // Always returns 0. An unresolved host leaves dest_addr zeroed with sin_family 0, so the
    // multicast steps in udp_open and udp_close skip it.
    if (resolve_host(&addr, hostname)) {
        s->dest_addr.sin_family = AF_INET;
        s->dest_addr.sin_port = htons(uint16_t(port));
        s->dest_addr.sin_addr = addr;
        s->dest_addr_len = int(sizeof(s->dest_addr));
    } else {
        s->dest_addr_len = -EIO;
    }
    return 0;
}

int udp_get_local_port(URLContext *h)
{
    return static_cast<UDPContext *>(h->priv_data)->local_port;
}

int udp_get_file_handle(URLContext *h)
{
    return static_cast<UDPContext *>(h->priv_data)->udp_fd;
}

int udp_hook_noop(int value)
{
    return value;
}

int udp_open(URLContext *h, const char *uri, int flags)
{
    h->is_streamed = 1;
    h->max_packet_size = UDP_MAX_PKT_SIZE_WRITE;

    auto *s = static_cast<UDPContext *>(av_mallocz(sizeof(UDPContext)));
    if (s == nullptr)
        return -ENOMEM;
    // Copied from the globals that the stream set-up fills in before the output is opened.
    s->ttl = udp_ttl;
    s->is_multicast = udp_is_multicast ? 1 : 0;
    s->local_port = UDP_LOCAL_PORT;
    s->reuse_socket = 1;
    h->priv_data = s;
    // Overrides the value set above: flags of 0 (reading) give 42112 and any other flags give
    // 1316.
    h->max_packet_size = flags == 0 ? UDP_MAX_PKT_SIZE_READ : UDP_MAX_PKT_SIZE_WRITE;
    const bool write_only = (flags & URL_WRONLY) != 0;

    char hostname[1024];
    int port = -1;
    url_split(nullptr, 0, nullptr, 0, hostname, sizeof(hostname), &port, nullptr, 0, uri);
    // An empty host, or one made only of options, is accepted only for plain unicast reading.
    if (hostname[0] == '\0' || hostname[0] == '?') {
        if (s->is_multicast || write_only)
            return fail_open(h, s, -1);
    } else {
        udp_set_remote_url(h, uri);
    }

    std::printf("udp_open(): qel_dbg s->is_multicast=%d s->ttl=%d\n", s->is_multicast, s->ttl);

    // A multicast reader must bind the group's port to receive its traffic; every other case keeps
    // 1234.
    if (s->is_multicast && !write_only)
        s->local_port = port;

    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return fail_open(h, s, fd);

    struct sockaddr_in my_addr {};
    my_addr.sin_family = AF_INET;
    my_addr.sin_addr.s_addr = htonl(INADDR_ANY);
    my_addr.sin_port = htons(uint16_t(s->local_port));
    // SO_REUSEADDR has to be set before bind to take effect there.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &s->reuse_socket, sizeof(s->reuse_socket)) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr *>(&my_addr), sizeof(my_addr)) < 0)
        return fail_open(h, s, fd);
    socklen_t len = sizeof(my_addr);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&my_addr), &len);
    s->local_port = ntohs(my_addr.sin_port);

    if (s->is_multicast) {
        if (write_only) {
            // The TTL is set only when a destination resolved; otherwise the multicast writer
            // opens without one.
            if (s->dest_addr.sin_family == AF_INET &&
                ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &s->ttl, sizeof(s->ttl)) < 0) {
                av_log(nullptr, 0, "setsockopt(IP_MULTICAST_TTL): %s\n", std::strerror(errno));
                return fail_open(h, s, fd);
            }
        } else if (s->dest_addr.sin_family == AF_INET) {
            struct ip_mreq mreq {};
            mreq.imr_multiaddr = s->dest_addr.sin_addr;
            mreq.imr_interface.s_addr = htonl(INADDR_ANY);
            if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) < 0) {
                av_log(nullptr, 0, "setsockopt(IP_ADD_MEMBERSHIP): %s\n", std::strerror(errno));
                return fail_open(h, s, fd);
            }
        }
    }

    // A writer gets a 32768-byte send buffer and a reader a 65535-byte receive buffer; if either
    // setting is refused, the open fails.
    if (write_only) {
        int size = UDP_SEND_BUFFER;
        if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) < 0) {
            av_log(nullptr, 0, "setsockopt(SO_SNDBUF): %s\n", std::strerror(errno));
            return fail_open(h, s, fd);
        }
    } else {
        int size = UDP_RECEIVE_BUFFER;
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) < 0) {
            std::printf("qel_debug: Error setsockopt(SO_RCVBUF): %s\n", std::strerror(errno));
            return fail_open(h, s, fd);
        }
    }

    s->udp_fd = fd;
    return 0;
}

int udp_read(URLContext *h, uint8_t *buf, int size)
{
    auto *s = static_cast<UDPContext *>(h->priv_data);
    ::usleep(UDP_READ_DELAY_US);
    struct pollfd p {
        s->udp_fd, POLLIN, 0
    };
    if (::poll(&p, 1, -1) <= 0 || !(p.revents & POLLIN))
        return 0;
    int got = 0;
    // Drains queued datagrams without blocking until the buffer is full or the queue is empty. A
    // datagram longer than the room left is cut short and the socket discards the rest.
    while (got < size) {
        ssize_t n = ::recv(s->udp_fd, buf + got, size_t(size - got), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                break;
            std::printf("Recving Error!\n");
            return -EIO;
        }
        got += int(n);
    }
    return got;
}

int udp_close(URLContext *h)
{
    auto *s = static_cast<UDPContext *>(h->priv_data);
    // Leaves the group only under the same conditions in which udp_open joined it.
    if (s->is_multicast && !(h->flags & URL_WRONLY) && s->dest_addr.sin_family == AF_INET) {
        struct ip_mreq mreq {};
        mreq.imr_multiaddr = s->dest_addr.sin_addr;
        mreq.imr_interface.s_addr = htonl(INADDR_ANY);
        if (::setsockopt(s->udp_fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &mreq, sizeof(mreq)) < 0)
            av_log(nullptr, 0, "setsockopt(IP_DROP_MEMBERSHIP): %s\n", std::strerror(errno));
    }
    ::close(s->udp_fd);
    // Frees the record and clears priv_data, so the context holds no dangling pointer.
    av_free(s);
    h->priv_data = nullptr;
    return 0;
}
