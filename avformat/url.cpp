// The URL layer of the libavformat 51 interface: protocol registry, URL
// contexts over a protocol, URL splitting and host resolution.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "avformat/avformat.h"

extern "C" {
#include <libavutil/avstring.h>
}

// Head of the protocol list. url_open compares names in registration order, so of two protocols
// with the same name the first registered wins.
URLProtocol *first_protocol = nullptr;

// Same tail append and duplicate skip as the format registry; the result is always 0, even for a
// protocol already listed.
int register_protocol(URLProtocol *protocol)
{
    URLProtocol **p = &first_protocol;
    for (; *p != nullptr; p = &(*p)->next)
        if (*p == protocol)
            return 0;
    protocol->next = nullptr;
    *p = protocol;
    return 0;
}

int url_open(URLContext **puc, const char *filename, int flags)
{
    *puc = nullptr;
    // The protocol name is the run of letters before the first ':'; anything
    // else names a plain file.
    char proto[128];
    size_t n = 0;
    const char *p = filename;
    while (*p != '\0' && *p != ':' && std::isalpha(static_cast<unsigned char>(*p)))
        ++p;
    if (*p == ':' && p != filename) {
        // Names longer than 127 characters are cut to fit proto.
        n = std::min(size_t(p - filename), sizeof(proto) - 1);
        std::memcpy(proto, filename, n);
        proto[n] = '\0';
    } else {
        av_strlcpy(proto, "file", sizeof(proto));
    }

    URLProtocol *up = first_protocol;
    while (up != nullptr && std::strcmp(up->name, proto) != 0)
        up = up->next;
    // On an unknown protocol *puc stays null.
    if (up == nullptr)
        return -ENOENT;

    size_t len = std::strlen(filename);
    // The filename copy lives in the same allocation, just after the struct. It stays valid for
    // the context's lifetime, and a single av_free, in url_close or on a failed open, releases
    // both.
    auto *uc = static_cast<URLContext *>(av_mallocz(sizeof(URLContext) + len + 1));
    if (uc == nullptr)
        return -ENOMEM;
    uc->filename = reinterpret_cast<char *>(uc + 1);
    std::memcpy(uc->filename, filename, len + 1);
    uc->prot = up;
    uc->flags = flags;
    // The protocol's url_open runs after these are set, so it may change them; for example, a
    // max_packet_size it sets is then enforced by url_write.
    uc->is_streamed = 0;
    uc->max_packet_size = 0;
    // The protocol receives the full filename, prefix included.
    int err = up->url_open(uc, filename, flags);
    // On failure the context is freed without calling url_close.
    if (err < 0) {
        av_free(uc);
        return err;
    }
    *puc = uc;
    return 0;
}

int url_read(URLContext *h, unsigned char *buf, int size)
{
    // Reading is refused only on write-only contexts; read-only and read-write contexts may read.
    if (h->flags & URL_WRONLY)
        return -EIO;
    if (h->prot->url_read == nullptr)
        return -EIO;
    return h->prot->url_read(h, buf, size);
}

int url_write(URLContext *h, unsigned char *buf, int size)
{
    // A context with neither URL_WRONLY nor URL_RDWR is read-only and gets -EIO. A max_packet_size
    // of 0 means no limit; a larger write is rejected whole, not split.
    if (!(h->flags & (URL_WRONLY | URL_RDWR)))
        return -EIO;
    if (h->max_packet_size != 0 && size > h->max_packet_size)
        return -EIO;
    if (h->prot->url_write == nullptr)
        return -EIO;
    return h->prot->url_write(h, buf, size);
}

offset_t url_seek(URLContext *h, offset_t pos, int whence)
{
    // A protocol without a seek function gives -EPIPE, unlike the -EIO that read and write return.
    if (h->prot->url_seek == nullptr)
        return -EPIPE;
    return h->prot->url_seek(h, pos, whence);
}

int url_close(URLContext *h)
{
    // h is freed even when the protocol's close fails, so it must not be used after this call; the
    // protocol's result is returned.
    int ret = h->prot->url_close ? h->prot->url_close(h) : 0;
    av_free(h);
    return ret;
}

int url_get_max_packet_size(URLContext *h)
{
    return h->max_packet_size;
}

namespace {

// Copies the n bytes at src into dst of dst_size bytes, cut and terminated.
void copy_part(char *dst, int dst_size, const char *src, size_t n)
{
    // A null buffer or a size of zero or less means the caller does not want this part. Longer
    // parts are cut: n = 10 with dst_size 4 copies 3 bytes and the terminator.
    if (dst == nullptr || dst_size <= 0)
        return;
    n = std::min(n, size_t(dst_size - 1));
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

}  // namespace

void url_split(char *proto, int proto_size, char *authorization, int authorization_size,
               char *hostname, int hostname_size, int *port_ptr, char *path, int path_size,
               const char *url)
{
    // Every output is reset first, so parts missing from the URL read as empty and the port reads
    // as -1.
    if (port_ptr)
        *port_ptr = -1;
    copy_part(proto, proto_size, "", 0);
    copy_part(authorization, authorization_size, "", 0);
    copy_part(hostname, hostname_size, "", 0);
    copy_part(path, path_size, "", 0);

    const char *colon = std::strchr(url, ':');
    if (colon == nullptr) {
        // No protocol: a plain path.
        copy_part(path, path_size, url, std::strlen(url));
        return;
    }
    copy_part(proto, proto_size, url, size_t(colon - url));
    const char *p = colon + 1;
    for (int i = 0; i < 2 && *p == '/'; ++i)
        ++p;

    // The path (or the options) begins at the first '/' (else the first '?').
    const char *end = std::strchr(p, '/');
    // The path keeps its leading '/' or '?'.
    if (end == nullptr)
        end = std::strchr(p, '?');
    if (end != nullptr)
        copy_part(path, path_size, end, std::strlen(end));
    else
        end = p + std::strlen(p);
    if (end == p)
        return;

    const char *at = static_cast<const char *>(std::memchr(p, '@', size_t(end - p)));
    if (at != nullptr) {
        copy_part(authorization, authorization_size, p, size_t(at - p));
        p = at + 1;
    }
    const char *port = static_cast<const char *>(std::memchr(p, ':', size_t(end - p)));
    if (port != nullptr) {
        copy_part(hostname, hostname_size, p, size_t(port - p));
        if (port_ptr)
            *port_ptr = std::atoi(port + 1);
    } else {
        copy_part(hostname, hostname_size, p, size_t(end - p));
    }
}

int resolve_host(struct in_addr *sin_addr, const char *hostname)
{
    // A dotted numeric address is taken as it is, without a lookup. Otherwise the name is resolved
    // for IPv4 only, and the first result is used. Returns 1 on success and 0 on failure.
    if (inet_aton(hostname, sin_addr) != 0)
        return 1;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo *res = nullptr;
    if (getaddrinfo(hostname, nullptr, &hints, &res) != 0 || res == nullptr)
        return 0;
    *sin_addr = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return 1;
}
