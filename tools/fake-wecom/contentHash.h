// The hashes the fake WeCom client writes into its transcript, shared with
// the tests that compute the expected values (no platform headers here).
//
// - file content: FNV-1a 64 over the file's bytes;
// - picture: FNV-1a 64 over the pixels as R,G,B bytes, rows top to bottom,
//   no padding, alpha ignored; so a test hashes its source picture's RGB.
// Both are written as 16 lower-case hex digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace qp::fake_wecom {

class Fnv1a64 {
public:
    void add(const void* data, std::size_t n) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < n; ++i) {
            h_ ^= p[i];
            h_ *= 0x100000001b3ULL;
        }
    }
    void add_byte(unsigned char b) { add(&b, 1); }
    std::uint64_t value() const { return h_; }
    std::string hex() const {
        char buf[17];
        std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h_));
        return buf;
    }

private:
    std::uint64_t h_ = 0xcbf29ce484222325ULL;
};

inline std::string hash_hex(const void* data, std::size_t n) {
    Fnv1a64 h;
    h.add(data, n);
    return h.hex();
}

// `rgb` holds width*height*3 bytes, top row first.
inline std::string rgb_hash_hex(const unsigned char* rgb, std::size_t width, std::size_t height) {
    return hash_hex(rgb, width * height * 3);
}

}  // namespace qp::fake_wecom
