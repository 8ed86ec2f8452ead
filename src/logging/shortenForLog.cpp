#include "logging/shortenForLog.h"

#include <cstdint>
#include <cstring>

namespace qp::logging {
namespace {

// Whether the 8 bytes at p are all ASCII.
bool ascii8(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return (w & 0x8080808080808080ull) == 0;
}

// Length of the UTF-8 sequence at s[i], or 1 for a byte that does not start
// a well-formed one (it then counts as a character of its own).
std::size_t sequence_length(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len;
    char32_t cp, min;
    if (b0 < 0x80) return 1;
    if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
    else return 1;
    if (i + len > s.size()) return 1;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 1;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 1;
    return len;
}

}  // namespace

std::string shorten_for_log(std::string_view text) {
    constexpr std::size_t kKeep = 64, kLimit = 200;
    // Cheap exits: every character takes 1 to 4 bytes.
    if (text.size() <= kLimit) return std::string(text);
    std::size_t count = 0, keep_end = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        if (count == kKeep) keep_end = i;
        // Past the kept part, a run of ASCII (a base64 picture) is counted
        // eight bytes at a time.
        while (count > kKeep && text.size() - i >= 8 && ascii8(text.data() + i)) {
            count += 8;
            i += 8;
        }
        if (i == text.size()) break;
        i += sequence_length(text, i);
    }
    if (count <= kLimit) return std::string(text);
    return std::string(text.substr(0, keep_end)) + "...(共" + std::to_string(count) + "字符)";
}

}  // namespace qp::logging
