// Case, trimming and white space: the one set of rules every reader of
// outside text (settings files, HTTP headers, request fields) uses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qp::platform {

// ASCII letters lowered; every other byte (UTF-8 included) kept as it is.
std::string ascii_lower(std::string_view s);

// Without the blanks, tabs, carriage returns and line feeds at either end:
// what a line of a settings file or an HTTP header value is trimmed of.
std::string_view trim_ascii(std::string_view s);

// The length in bytes of the white space at s[i], 0 when there is none. White
// space is what Python's str.strip takes away: the ASCII controls \t..\r, the
// separators U+001C..U+001F, the blank, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
std::size_t unicode_space_at(std::string_view s, std::size_t i);
// Without that white space at either end.
std::string_view trim_unicode_space(std::string_view s);
// Empty, or made of that white space only.
bool is_unicode_blank(std::string_view s);

}  // namespace qp::platform
