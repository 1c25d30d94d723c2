// Helpers shared by the fuzz targets: reading an input as a stream of fields,
// and a private board folder for the files a parser reads.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fuzz {

// Takes fields off the front of a fuzz input; past its end every field is 0.
class Input {
public:
    Input(const uint8_t *data, size_t size) : p_(data), left_(size) {}

    size_t left() const { return left_; }
    bool empty() const { return left_ == 0; }

    uint8_t u8()
    {
        if (left_ == 0)
            return 0;
        --left_;
        return *p_++;
    }
    uint16_t u16()
    {
        uint16_t lo = u8();
        return uint16_t(lo | uint16_t(u8()) << 8);
    }
    uint32_t u32()
    {
        uint32_t lo = u16();
        return lo | uint32_t(u16()) << 16;
    }
    uint64_t u64()
    {
        uint64_t lo = u32();
        return lo | uint64_t(u32()) << 32;
    }
    // n little-endian 16-bit words; past the end of the input they are 0.
    void words(uint16_t *out, size_t n)
    {
        const size_t have = left_ / 2 < n ? left_ / 2 : n;
        for (size_t i = 0; i < have; i++)
            out[i] = uint16_t(p_[2 * i] | p_[2 * i + 1] << 8);
        p_ += 2 * have;
        left_ -= 2 * have;
        if (have < n) {
            memset(out + have, 0, (n - have) * sizeof *out);
            if (left_ > 0)
                out[have] = u8();  // the odd last byte
        }
    }
    // Up to n bytes (fewer at the end of the input).
    std::string bytes(size_t n)
    {
        n = n < left_ ? n : left_;
        std::string s(reinterpret_cast<const char *>(p_), n);
        p_ += n;
        left_ -= n;
        return s;
    }
    std::string rest() { return bytes(left_); }

private:
    const uint8_t *p_;
    size_t left_;
};

// A fresh board folder below the temporary directory, set as SIMBOARD, with
// the folders the system's files live in. Returns its path.
inline std::string make_board_folder()
{
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/encode-fuzz-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) {
        perror("mkdtemp");
        abort();
    }
    for (const char *sub : {"/qel", "/etc", "/etc/network", "/tmp"})
        (void)mkdir((templ + sub).c_str(), 0755);
    setenv("SIMBOARD", templ.c_str(), 1);
    return templ;
}

// Replaces the file's contents with text.
inline void write_file(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        perror(path.c_str());
        abort();
    }
    if (!text.empty() && fwrite(text.data(), 1, text.size(), f) != text.size())
        abort();
    fclose(f);
}

}  // namespace fuzz
