// Base64 decoding by the lenient rules, over a copy and in place.
#include <gtest/gtest.h>

#include <random>

#include "picture/base64.h"
#include "testPictures.h"

using namespace qp::picture;
using qp::test::Bytes;

namespace {
std::string as_text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Decoded over the text itself: the same bytes, and the same errors.
std::string in_place(std::string text) {
    const auto bytes = decode_base64_in_place(text);
    return std::string(bytes.begin(), bytes.end());
}
}  // namespace

TEST(Base64, DecodesByTheLenientRules) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", "SGVsbG8sIHdvcmxkIQ==", "Hello, world!"},
        {"no padding needed", "YWJj", "abc"},
        {"one pad", "YWI=", "ab"},
        {"two pads", "YQ==", "a"},
        {"empty", "", ""},
        {"line breaks between groups", "YWJj\nZGVm\r\nZ2hp", "abcdefghi"},
        {"line breaks inside groups", "YW\nJjZG\tVm", "abcdef"},
        {"blanks, punctuation and non-ASCII skipped", "Y W*Jj-中文😀Z!G V m", "abcdef"},
        {"pad before the second character of a group is skipped", "=YW=Jj", "abc"},
        {"data after a closed group is not read", "YQ==YWJj", "a"},
        {"pads may be separated by skipped characters", "YQ=\n=", "a"},
        {"excess pads after a whole group are skipped", "YWJj====", "abc"},
        {"non-zero trailing bits are accepted", "YR==", "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(as_text(decode_base64(c.in)), c.out);
        EXPECT_EQ(in_place(c.in), c.out);
    }
}

TEST(Base64, MissingOrWrongPaddingIsAnError) {
    const char* bad[] = {
        "YQ",       // two characters, no pads
        "YQ=",      // one pad where two are needed
        "YWI",      // three characters, no pad
        "YQ=Y",     // a data character after one pad: three characters, no closing pad
        "Y",        // a lone character
        "YWJjZ",    // one character after full groups
        "Y===",     // pads cannot close a group of one
    };
    for (const char* in : bad) {
        SCOPED_TRACE(in);
        EXPECT_THROW(decode_base64(in), Base64Error);
        EXPECT_THROW(in_place(in), Base64Error);
    }
}

TEST(Base64, RoundTripsRandomDataWithJunkMixedIn) {
    std::mt19937 rng(42);
    for (int round = 0; round < 200; ++round) {
        Bytes data(rng() % 300);
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        std::string text = qp::test::base64_encode(data);
        ASSERT_EQ(encode_base64(data), text) << "the service's encoding is the standard one";
        std::string mixed;
        for (char ch : text) {
            if (rng() % 5 == 0) mixed += "\r\n \t*"[rng() % 5];
            mixed += ch;
        }
        ASSERT_EQ(decode_base64(mixed), data) << mixed;
        ASSERT_EQ(in_place(mixed), std::string(data.begin(), data.end())) << mixed;
    }
}
