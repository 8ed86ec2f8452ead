/*
 * Holds parse_json_body to nlohmann's json::parse. Text both accept must give equal values, and
 * malformed text must raise the library's own parse_error. Nesting past a limit has its own
 * exception, JsonTooDeep, even where the brackets balance. The depth cases run from one level
 * inside the limit to inputs far beyond it.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/httpServer.h"

namespace qp::net {
namespace {

using nlohmann::json;

// The inner text sits in the innermost array, so nested(2, "7") gives [[7]]; left empty, that
// array is empty but still counts as a level.
std::string nested(std::size_t depth, const std::string& inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// The builder must give the same document as nlohmann's own parser.
TEST(JsonBody, BuildsTheSameDocumentAsTheLibrary) {
    const char* docs[] = {
        R"({"key":"sendText","text":"你好\n\u00e9\ud83d\ude00","n":-3,"u":18446744073709551615,"f":1.5e3})",
        R"([1,[2,[3,{"a":[],"b":{}}]],null,true,false,""])",
        R"({"a":1,"a":2,"b":{"a":[{"x":{"y":"z"}}]}})",  // a repeated key keeps its last value
        R"("just a string")",
        "42",
        "null",
        " \t\n{ \"sp\" : [ 1 , 2 ] }\r\n",
    };
    for (const char* d : docs) {
        SCOPED_TRACE(d);
        EXPECT_EQ(parse_json_body(d), json::parse(d));
    }
}

TEST(JsonBody, RefusesWhatTheLibraryRefuses) {
    // The escaped x reaches the parser as a backslash and a letter, an unknown escape, while the
    // last entry holds a raw control byte inside a string.
    for (const char* d : {"", "{", "[1,]", R"({"a" 1})", "[1] [2]", "{\"a\":\"\\x\"}", "nul", "[\"\x01\"]"}) {
        SCOPED_TRACE(d);
        EXPECT_THROW(parse_json_body(d), json::parse_error);
    }
}

TEST(JsonBody, NestingIsLimitedWhileParsing) {
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    // Objects and arrays share one count: an object around 63 arrays makes 64 levels and passes,
    // around 64 arrays it makes 65 and fails.
    const std::string deep_string(300, 'x');
    const Case cases[] = {
        {"64 arrays", nested(64), true},
        {"65 arrays", nested(65), false},
        {"63 arrays in an object", "{\"d\":" + nested(63, "\"" + deep_string + "\"") + "}", true},
        {"64 arrays in an object", "{\"d\":" + nested(64) + "}", false},
        {"65 objects", [] {
             std::string s;
             for (int i = 0; i < 65; ++i) s += "{\"a\":";
             s += "1";
             s += std::string(65, '}');
             return s;
         }(), false},
        // The old crash: tens of thousands of brackets must be refused, not
        // followed, and without running to the end of the input first.
        {"35000 brackets, unclosed", std::string(35000, '['), false},
        {"100000 brackets, closed", nested(100000), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.accepted) {
            EXPECT_EQ(parse_json_body(c.text), json::parse(c.text));
        } else {
            EXPECT_ANY_THROW(parse_json_body(c.text));
        }
    }
    EXPECT_THROW(parse_json_body(nested(65)), JsonTooDeep);
    EXPECT_NO_THROW(parse_json_body(nested(3), 3));
    // The second argument replaces the default limit and is inclusive: depth 3 passes with 3,
    // depth 4 does not.
    EXPECT_THROW(parse_json_body(nested(4), 3), JsonTooDeep);
}

}  // namespace
}  // namespace qp::net
