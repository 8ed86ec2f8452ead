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

// The code point of the well-formed sequence of `len` bytes at s[i].
char32_t decode(std::string_view s, std::size_t i, std::size_t len) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (len == 1) return b0;
    char32_t cp = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

// Characters that change how a line reads rather than what it says: the
// direction marks, embeddings, overrides and isolates, the invisible
// separators and joiners, the line and paragraph separators, the byte order
// mark and the interlinear annotation marks.
bool is_format_control(char32_t cp) {
    return cp == 0x061C || cp == 0x180E || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
           (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x206F) || cp == 0xFEFF ||
           (cp >= 0xFFF9 && cp <= 0xFFFB);
}

bool plain_ascii(std::string_view s) {
    for (const char c : s)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

// Controls and format characters written as visible escapes, so that no
// caller's text can end a log line, colour the console, or make a line read
// otherwise than it is; bytes that are not UTF-8 as \xHH.
std::string escaped(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 16);
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b >= 0x20 && b < 0x7F) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        const std::size_t len = sequence_length(s, i);
        const bool well_formed = b < 0x80 || len > 1;
        const char32_t cp = well_formed ? decode(s, i, len) : b;
        if (cp == '\n') out += "\\n";
        else if (cp == '\r') out += "\\r";
        else if (cp == '\t') out += "\\t";
        else if (!well_formed || cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 0xF];
        } else if ((cp >= 0x80 && cp <= 0x9F) || is_format_control(cp)) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 0xF];
        } else {
            out.append(s.substr(i, len));
        }
        i += well_formed ? len : 1;
    }
    return out;
}

}  // namespace

std::string shorten_for_log(std::string_view text) {
    constexpr std::size_t kKeep = 64, kLimit = 200;
    // Cheap exits: every character takes 1 to 4 bytes.
    if (text.size() <= kLimit) return plain_ascii(text) ? std::string(text) : escaped(text);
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
    if (count <= kLimit) return escaped(text);
    return escaped(text.substr(0, keep_end)) + "...(共" + std::to_string(count) + "字符)";
}

}  // namespace qp::logging
