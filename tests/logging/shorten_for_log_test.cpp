#include <gtest/gtest.h>

#include <string>

#include "logging/shortenForLog.h"

namespace {

using qp::logging::shorten_for_log;

std::string repeat(const std::string& unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

TEST(ShortenForLog, CutsLongTextsAtCharactersNotBytes) {
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    } cases[] = {
        {"empty", "", ""},
        {"200 ASCII kept whole", repeat("a", 200), repeat("a", 200)},
        {"201 ASCII cut", repeat("a", 201), repeat("a", 64) + "...(共201字符)"},
        // 200 Chinese characters are 600 bytes: still short enough to keep.
        {"200 CJK kept whole", repeat("中", 200), repeat("中", 200)},
        {"201 CJK cut on a character", repeat("中", 201), repeat("中", 64) + "...(共201字符)"},
        {"emoji count once each", repeat("👋", 300), repeat("👋", 64) + "...(共300字符)"},
        // A stray continuation byte is one character; the cut never leaves a
        // half sequence behind.
        {"invalid bytes count one each", repeat("\x80", 63) + "中" + repeat("b", 200),
         repeat("\\x80", 63) + "中" + "...(共264字符)"},
        // Long ASCII runs with characters of several bytes between them, off
        // any 8-byte boundary, and a sequence cut short at the very end.
        {"ASCII runs between wider characters", repeat("a", 203) + "中" + repeat("b", 9) + "é👋" + repeat("c", 17) + "\xF0\x9F",
         repeat("a", 64) + "...(共234字符)"},
    };
    for (const auto& c : cases) EXPECT_EQ(shorten_for_log(c.in), c.want) << c.name;
}

TEST(ShortenForLog, ControlsAndFormatCharactersAreWrittenAsVisibleEscapes) {
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    } cases[] = {
        {"line breaks and tab", "a\r\nb\tc", "a\\r\\nb\\tc"},
        {"a forged line stays on this one", "x\n2027-01-04 00:00:00,000 - logConfig - INFO - forged",
         "x\\n2027-01-04 00:00:00,000 - logConfig - INFO - forged"},
        {"console colours", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"other C0 controls and DEL", std::string("\x00\x07\x08\x7f", 4), "\\x00\\x07\\x08\\x7f"},
        {"C1 controls", "\xc2\x85\xc2\x9b", "\\u0085\\u009b"},
        {"right-to-left override", "report\xe2\x80\xaegpj.exe", "report\\u202egpj.exe"},
        {"isolates, marks, zero width and BOM", "\xe2\x81\xa6\xe2\x80\x8f\xe2\x80\x8b\xef\xbb\xbf",
         "\\u2066\\u200f\\u200b\\ufeff"},
        {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u2028b\\u2029"},
        {"a stray byte", "ok\xff", "ok\\xff"},
        {"what reads as it is stays", "中文 é 👋 C:\\path\\file.txt", "中文 é 👋 C:\\path\\file.txt"},
        // Cut first (on the text's own characters), then escaped.
        {"cut, then escaped", repeat("\n", 201), repeat("\\n", 64) + "...(共201字符)"},
    };
    for (const auto& c : cases) EXPECT_EQ(shorten_for_log(c.in), c.want) << c.name;
}

TEST(ShortenForLog, AHugeUrlAddsOnlyAFewHundredBytes) {
    const std::string url = "http://127.0.0.1:1/" + std::string(20u << 20, 'x');
    const std::string out = shorten_for_log(url);
    EXPECT_LT(out.size(), 300u);
    EXPECT_EQ(out.rfind("http://127.0.0.1:1/", 0), 0u);
    EXPECT_NE(out.find("(共" + std::to_string(url.size()) + "字符)"), std::string::npos);
}

}  // namespace
