/*
 * Checks Windows argument quoting in two ways: a table pins the exact quoted text, and a round
 * trip joins a whole list and splits it again with a parser written here, independent of the
 * quoting code.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/commandLine.h"

using qp::service::join_windows_arguments;
using qp::service::quote_windows_argument;

namespace {

// How the Windows C runtime and CommandLineToArgvW split a command line
// (arguments after the program name), written from their documented rules:
// 2n backslashes + quote -> n backslashes, toggles quoting; 2n+1 backslashes
// + quote -> n backslashes and a literal quote; other backslashes are literal.
std::vector<std::string> split_like_windows(const std::string& line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        std::string arg;
        bool quoted = false;
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            std::size_t bs = 0;
            while (i < line.size() && line[i] == '\\') { ++bs; ++i; }
            if (i < line.size() && line[i] == '"') {
                // For end\\\" the run is 3: one backslash is kept, and the odd one left over makes
                // the quote literal.
                arg.append(bs / 2, '\\');
                if (bs % 2 == 1) {
                    arg += '"';
                } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg += '"';  // "" inside quotes
                    // Skips the first quote of the pair; the shared increment below skips the
                    // second, and quoting stays on.
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                arg.append(bs, '\\');
                if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
            }
        }
        // Pushed even when empty, so a bare "" still counts as an argument.
        out.push_back(arg);
    }
    return out;
}

}  // namespace

TEST(WindowsArgumentQuoting, QuotesAsTheParserExpects) {
    struct Case {
        std::string arg, quoted;
    };
    const std::vector<Case> cases = {
        {"--updated", R"("--updated")"},
        {"", R"("")"},
        {"two words", R"("two words")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(C:\Program Files\)", R"("C:\Program Files\\")"},
        {R"(a\\b)", R"("a\\b")"},
        {R"(end\")", R"("end\\\"")"},
        {"中文 参数", "\"中文 参数\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_windows_argument(c.arg), c.quoted) << c.arg;
}

TEST(WindowsArgumentQuoting, EveryArgumentArrivesUnchanged) {
    const std::vector<std::string> args = {
        "--updated", "", "plain", "with blank", R"(quote"inside)", R"(trailing\)", R"(\\server\share\)",
        R"(\"already escaped\")", R"(a\\\"b)", "tab\tsep", "鹊邮 ✅"};
    // Comparing whole vectors also catches a dropped empty argument or one split at its blank.
    EXPECT_EQ(split_like_windows(join_windows_arguments(args)), args);
}
