// The cleaning of picture texts before they are decoded (sendImage).
#include <gtest/gtest.h>

#include "delivery/sendImage.h"
#include "picture/base64.h"
#include "testPictures.h"

using namespace qp::delivery;
using namespace qp::picture;
using qp::test::Bytes;

TEST(PictureText, CleaningTrimsRemovesBlanksAndOnePrefix) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"bare", "QUJD", "QUJD"},
        {"blanks anywhere", "  QU JD  ", "QUJD"},
        {"line breaks inside stay", "QU\nJD", "QU\nJD"},
        {"unicode spaces trimmed at the ends", "\u3000\u00a0\tQUJD\u2003\n", "QUJD"},
        {"png prefix", "data:image/png;base64,QUJD", "QUJD"},
        {"jpeg prefix", "data:image/jpeg;base64,QUJD", "QUJD"},
        {"jpg prefix", "data:image/jpg;base64,QUJD", "QUJD"},
        {"gif prefix", "data:image/gif;base64,QUJD", "QUJD"},
        {"prefix after leading white space", "\u3000 data:image/png;base64,QUJD", "QUJD"},
        {"blanks inside the prefix are removed first", "data:image/png; base64,QUJD", "QUJD"},
        {"every occurrence of the chosen prefix", "data:image/png;base64,QU data:image/png;base64,JD",
         "QUJD"},
        {"only the first matching prefix is looked at",
         "data:image/jpeg;base64,QUJDdata:image/png;base64,", "QUJDdata:image/png;base64,"},
        {"upper case prefix stays", "DATA:IMAGE/PNG;BASE64,QUJD", "DATA:IMAGE/PNG;BASE64,QUJD"},
        {"any picture type's prefix", "data:image/webp;base64,QUJD", "QUJD"},
        {"a type with + and .", "data:image/svg+xml;base64,QUJD", "QUJD"},
        {"bmp prefix, blanks in the type", "data:image/b mp;base64,QUJD", "QUJD"},
        {"no type stays", "data:image/;base64,QUJD", "data:image/;base64,QUJD"},
        {"a type with other characters stays", "data:image/x_y;base64,QUJD", "data:image/x_y;base64,QUJD"},
        {"not base64 stays", "data:image/png,QUJD", "data:image/png,QUJD"},
        {"not a picture stays", "data:text/plain;base64,QUJD", "data:text/plain;base64,QUJD"},
        {"a prefix not at the start is not looked for", "QUJDdata:image/png;base64,",
         "QUJDdata:image/png;base64,"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clean_picture_text(c.in), c.out);
    }
}

TEST(PictureText, EmptyAndShortDataAreRefusedWithTheirMessages) {
    const auto message_of = [](const std::string& text) -> std::string {
        try {
            picture_bytes_from_text(text);
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    };
    EXPECT_EQ(message_of(""), "❌ 错误：Base64字符串为空");
    EXPECT_EQ(message_of("   \n "), "❌ 错误：Base64字符串为空");
    EXPECT_EQ(message_of("data:image/png;base64,"), "❌ 错误：Base64字符串为空");
    EXPECT_EQ(message_of(" data:image/png; base64,  \u3000"), "❌ 错误：Base64字符串为空");
    EXPECT_EQ(message_of("data:image/png;base64,data:image/png;base64,"), "❌ 错误：Base64字符串为空");
    EXPECT_EQ(message_of(qp::test::base64_encode(Bytes(99, 1))), "⚠️ 警告：解码后字节数据可能不完整");
    EXPECT_EQ(message_of("\n*\n"), "⚠️ 警告：解码后字节数据可能不完整");  // decodes to nothing
    EXPECT_EQ(picture_bytes_from_text(qp::test::base64_encode(Bytes(100, 1))).size(), 100u);
    const std::string hundred = qp::test::base64_encode(Bytes(100, 1));  // ends in "=="
    EXPECT_THROW(picture_bytes_from_text(hundred.substr(0, hundred.size() - 2)), Base64Error);
}

// The picture text is decoded where it lies when no second prefix can hide
// in it; the bytes must be those of decoding the cleaned text.
TEST(PictureText, DecodingInPlaceGivesTheBytesOfTheCleanedText) {
    Bytes data(150);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
    const std::string b64 = qp::test::base64_encode(data);
    std::string with_lines, with_blanks;
    for (std::size_t i = 0; i < b64.size(); ++i) {
        if (i && i % 76 == 0) with_lines += "\r\n";
        with_lines += b64[i];
        with_blanks += b64[i];
        if (i % 7 == 3) with_blanks += ' ';
    }
    const std::string half1 = b64.substr(0, 100), half2 = b64.substr(100);
    const std::string cases[] = {
        b64,
        "data:image/png;base64," + b64,
        " \n\u3000data:image/jpeg; base64 ," + with_blanks + "\u3000\n",
        "data : image/gif;base64," + with_lines,
        "data:image/png;base64," + half1 + " data:image/png;base64," + half2,  // a second copy of the prefix
        "data:image/png;base64," + half1 + "data:image/p ng;base64," + half2,  // one only once blanks are gone
        "data:image/jpg;base64," + b64 + "data:image/jpg;base64,",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(picture_bytes_from_text(text), decode_base64(clean_picture_text(text)));
        EXPECT_EQ(picture_bytes_from_text(text), data);
    }
}
