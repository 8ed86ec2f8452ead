// Case, trimming and the white-space rule that settings, headers and request
// fields share.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/text.h"
#include "platform/utf.h"

namespace qp::platform {
namespace {

std::string utf8(char32_t cp) { return utf16_to_utf8(cp < 0x10000 ? std::u16string(1, static_cast<char16_t>(cp))
                                                                  : std::u16string{static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)),
                                                                                   static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF))}); }

// What Python 3 calls white space: [c for c in range(0x110000) if chr(c).isspace()].
const std::set<char32_t> kPythonSpace = {0x9,    0xa,    0xb,    0xc,    0xd,    0x1c,   0x1d,   0x1e,
                                         0x1f,   0x20,   0x85,   0xa0,   0x1680, 0x2000, 0x2001, 0x2002,
                                         0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200a,
                                         0x2028, 0x2029, 0x202f, 0x205f, 0x3000};

TEST(UnicodeSpace, EveryCodePointIsWhiteSpaceExactlyWhenPythonSaysSo) {
    for (char32_t cp = 0; cp < 0x110000; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        const std::string s = utf8(cp);
        const std::size_t expected = kPythonSpace.count(cp) ? s.size() : 0;
        ASSERT_EQ(unicode_space_at(s, 0), expected) << std::hex << "U+" << static_cast<unsigned>(cp);
        // Before or after other text, trimming takes it or leaves it whole.
        ASSERT_EQ(trim_unicode_space("x" + s), expected ? "x" : "x" + s) << std::hex << static_cast<unsigned>(cp);
        ASSERT_EQ(trim_unicode_space(s + "x"), expected ? "x" : s + "x") << std::hex << static_cast<unsigned>(cp);
    }
}

TEST(UnicodeSpace, TrimmingAndBlankness) {
    struct Case {
        std::string in, trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {"\xe3\x80\x80 文本\xc2\xa0\n", "文本"},
        {"\t\r\n\x1c a b \x1f", "a b"},                      // inner white space stays
        {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // U+200B is no white space
        {"x\xc2", "x\xc2"},                                  // a cut-off sequence is kept
        {"\xa0x\x85", "\xa0x\x85"},                          // lone continuation bytes are kept
        {"\xe2\x80", "\xe2\x80"},
        {"😀\xe2\x80\x83", "😀"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_unicode_space(c.in), c.trimmed) << c.in;
        EXPECT_EQ(is_unicode_blank(c.in), c.trimmed.empty()) << c.in;
    }
}

TEST(AsciiText, LowerAndTrim) {
    EXPECT_EQ(ascii_lower("Content-TYPE: Ab"), "content-type: ab");
    EXPECT_EQ(ascii_lower("ÄÖ İ"), "ÄÖ İ");  // only ASCII letters change
    struct Case {
        std::string in, trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"\rport = 5001\r", "port = 5001"},  // a settings line with a stray carriage return at either end
        {"  text/html; charset=utf-8 \r\n", "text/html; charset=utf-8"},
        {"\va\f", "\va\f"},  // vertical tab and form feed are not a line's blanks
        {"\xe3\x80\x80x", "\xe3\x80\x80x"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_ascii(c.in), c.trimmed) << c.in;
}

}  // namespace
}  // namespace qp::platform
