#include "platform/text.h"

namespace qp::platform {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim_ascii(std::string_view s) {
    constexpr std::string_view blanks = " \t\r\n";
    const std::size_t b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

std::size_t unicode_space_at(std::string_view s, std::size_t i) {
    if (i >= s.size()) return 0;
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const std::size_t left = s.size() - i;
    const unsigned char c = b(0);
    if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) return 1;
    if (c == 0xC2 && left >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
    if (left >= 3) {
        const unsigned cp3 = (unsigned{c} << 16) | (unsigned{b(1)} << 8) | b(2);
        if (cp3 == 0xE19A80) return 3;                     // U+1680
        if (cp3 >= 0xE28080 && cp3 <= 0xE2808A) return 3;  // U+2000..U+200A
        if (cp3 == 0xE280A8 || cp3 == 0xE280A9) return 3;  // U+2028, U+2029
        if (cp3 == 0xE280AF || cp3 == 0xE2819F) return 3;  // U+202F, U+205F
        if (cp3 == 0xE38080) return 3;                     // U+3000
    }
    return 0;
}

namespace {
// The length of the white space that ends at `end` (exclusive), 0 if none.
std::size_t unicode_space_before(std::string_view s, std::size_t end) {
    for (const std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}})
        if (end >= n && unicode_space_at(s, end - n) == n) return n;
    return 0;
}
}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
    std::size_t start = 0;
    while (const std::size_t n = unicode_space_at(s, start)) start += n;
    s.remove_prefix(start);
    std::size_t end = s.size();
    while (const std::size_t n = unicode_space_before(s, end)) end -= n;
    return s.substr(0, end);
}

bool is_unicode_blank(std::string_view s) { return trim_unicode_space(s).empty(); }

}  // namespace qp::platform
