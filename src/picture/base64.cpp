#include "picture/base64.h"

#include <array>
#include <string>

namespace qp::picture {
namespace {

constexpr std::uint8_t kSkip = 0xFF;
constexpr std::uint8_t kPad = 0xFE;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = kSkip;
    for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
    t[static_cast<unsigned char>('=')] = kPad;
    return t;
}
constexpr auto kTable = make_table();

// Decodes [p, end) to `o` and returns the end of what was written. The
// writing never passes the reading (three bytes for four characters, at most
// one for each character read), so `o` may be the text's own first byte.
std::uint8_t* decode_to(const unsigned char* p, const unsigned char* const end, std::uint8_t* const first) {
    std::uint8_t* o = first;

    int quad_pos = 0;      // data characters seen in the current group
    int pads = 0;          // "=" seen since the last data character
    std::uint32_t acc = 0;

    while (p < end) {
        // Fast path: four data characters in a row at a group boundary.
        if (quad_pos == 0) {
            while (end - p >= 4) {
                const std::uint8_t a = kTable[p[0]], b = kTable[p[1]], c = kTable[p[2]], d = kTable[p[3]];
                if ((a | b | c | d) & 0xC0) break;
                const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) |
                                        (std::uint32_t{c} << 6) | d;
                o[0] = static_cast<std::uint8_t>(v >> 16);
                o[1] = static_cast<std::uint8_t>(v >> 8);
                o[2] = static_cast<std::uint8_t>(v);
                o += 3;
                p += 4;
            }
            if (p == end) break;
        }
        const std::uint8_t v = kTable[*p++];
        if (v == kPad) {
            if (quad_pos >= 2 && quad_pos + ++pads >= 4) {
                quad_pos = 0;  // the group is closed: the data ends here
                break;
            }
            continue;
        }
        if (v == kSkip) continue;
        pads = 0;
        acc = (acc << 6) | v;
        switch (quad_pos) {
            case 0: quad_pos = 1; break;
            case 1: quad_pos = 2; *o++ = static_cast<std::uint8_t>(acc >> 4); acc &= 0x0F; break;
            case 2: quad_pos = 3; *o++ = static_cast<std::uint8_t>(acc >> 2); acc &= 0x03; break;
            default: quad_pos = 0; *o++ = static_cast<std::uint8_t>(acc); acc = 0; break;
        }
    }
    if (quad_pos == 1) {
        const std::size_t chars = static_cast<std::size_t>(o - first) / 3 * 4 + 1;
        throw Base64Error("Base64数据无效: 有效字符数 (" + std::to_string(chars) + ") 不能比4的倍数多1");
    }
    if (quad_pos != 0) throw Base64Error("Base64填充错误: 数据停在一组字符中间，缺少填充字符 \"=\"");
    return o;
}

}  // namespace

std::vector<std::uint8_t> decode_base64(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.resize(text.size() / 4 * 3 + 3);
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    out.resize(static_cast<std::size_t>(decode_to(p, p + text.size(), out.data()) - out.data()));
    return out;
}

std::span<const std::uint8_t> decode_base64_in_place(std::string& text) {
    auto* first = reinterpret_cast<std::uint8_t*>(text.data());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::uint8_t* end = decode_to(p, p + text.size(), first);
    text.resize(static_cast<std::size_t>(end - first));
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
    std::string out((bytes.size() + 2) / 3 * 4, '\0');
    char* o = out.data();
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    for (; n >= 3; n -= 3, p += 3, o += 4) {
        const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
        o[0] = kAlphabet[v >> 18];
        o[1] = kAlphabet[(v >> 12) & 0x3F];
        o[2] = kAlphabet[(v >> 6) & 0x3F];
        o[3] = kAlphabet[v & 0x3F];
    }
    if (n > 0) {
        const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (n == 2 ? std::uint32_t{p[1]} << 8 : 0u);
        o[0] = kAlphabet[v >> 18];
        o[1] = kAlphabet[(v >> 12) & 0x3F];
        o[2] = n == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
        o[3] = '=';
    }
    return out;
}

}  // namespace qp::picture
