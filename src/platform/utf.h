// UTF-8 <-> UTF-16 conversions shared by both backends and by the clipboard
// payload builders (CF_UNICODETEXT and CF_HDROP are UTF-16 on Windows).
#pragma once

#include <string>
#include <string_view>

namespace qp::platform {

// Invalid input never throws: bad sequences become U+FFFD.
std::u16string utf8_to_utf16(std::string_view s);
std::string utf16_to_utf8(std::u16string_view s);
// Decodes one code point at s[i]: its length in bytes, or 0 when the bytes
// there are not well-formed UTF-8 (overlong, surrogate, past U+10FFFF, cut off).
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp);
// Strict check used where bytes from outside must be real UTF-8.
bool is_valid_utf8(std::string_view s);
// Number of Unicode code points (invalid bytes count one each).
std::size_t count_code_points(std::string_view s);
// The first n code points, never cutting a character in two.
std::string first_code_points(std::string_view s, std::size_t n);

}  // namespace qp::platform
