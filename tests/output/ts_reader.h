// A small independent transport-stream reader for the output tests: splits a
// stream into its PES packets per PID and reads their headers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ts_reader {

struct Pes {
    int pid = 0;
    int stream_id = 0;
    bool has_pts = false, has_dts = false;
    uint64_t pts = 0, dts = 0;
    std::string payload;  // the elementary-stream bytes
    size_t first_packet = 0;  // index of the packet that starts it
};

inline uint64_t timestamp(const uint8_t *p)
{
    return uint64_t((p[0] >> 1) & 7) << 30 | uint64_t(p[1]) << 22 | uint64_t(p[2] >> 1) << 15 |
           uint64_t(p[3]) << 7 | uint64_t(p[4] >> 1);
}

inline std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The PES packets in the order they start; PSI, null and PCR-only packets are skipped.
inline std::vector<Pes> pes_packets(const std::string &ts)
{
    std::vector<Pes> done;
    std::vector<std::pair<int, Pes>> open;  // per PID the PES being collected
    auto finish = [&](int pid) {
        for (auto it = open.begin(); it != open.end(); ++it)
            if (it->first == pid) {
                done.push_back(it->second);
                open.erase(it);
                return;
            }
    };
    for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
        const auto *p = reinterpret_cast<const uint8_t *>(ts.data() + i);
        int pid = (p[1] & 0x1F) << 8 | p[2];
        if (pid == 0 || pid == 0x0FFF || pid == 0x1FFF || !(p[3] & 0x10))
            continue;
        size_t off = 4;
        if (p[3] & 0x20)
            off += 1 + p[4];
        std::string payload(reinterpret_cast<const char *>(p) + off, 188 - off);
        if (p[1] & 0x40) {
            finish(pid);
            Pes pes;
            pes.pid = pid;
            pes.first_packet = i / 188;
            pes.payload = payload;
            open.push_back({pid, pes});
        } else {
            for (auto &o : open)
                if (o.first == pid)
                    o.second.payload += payload;
        }
    }
    for (auto &o : open)
        done.push_back(o.second);
    // Order by first packet and read the PES headers.
    std::vector<Pes> out;
    for (auto &pes : done) {
        const auto *h = reinterpret_cast<const uint8_t *>(pes.payload.data());
        pes.stream_id = h[3];
        int flags = h[7];
        int header_len = h[8];
        pes.has_pts = flags & 0x80;
        pes.has_dts = flags & 0x40;
        if (pes.has_pts)
            pes.pts = timestamp(h + 9);
        if (pes.has_dts)
            pes.dts = timestamp(h + 14);
        int length = h[4] << 8 | h[5];
        std::string es = pes.payload.substr(9 + size_t(header_len));
        if (length != 0)
            es = es.substr(0, size_t(length) - 3 - size_t(header_len));
        pes.payload = es;
        out.push_back(pes);
    }
    std::sort(out.begin(), out.end(), [](const Pes &a, const Pes &b) { return a.first_packet < b.first_packet; });
    return out;
}

}  // namespace ts_reader
