// The image codec and the DIB writer: exact bytes for a fixture made by hand,
// the formats accepted, and refusal of damaged or oversized pictures without
// the memory they claim.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "delivery/dib.h"
#include "delivery/imageCodec.h"
#include "testPictures.h"

using namespace qp::delivery;
using qp::test::Bytes;

namespace {

Bytes fixture_png() { return qp::test::base64_decode_reference(qp::test::ALPHA_PNG_BASE64); }

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const ImageError& e) {
        return e.what();
    }
    return "";
}

// Runs `f` in a child process; returns the child's peak resident memory in
// MB, or -1 when the child did not exit with 0.
long child_peak_mb(const std::function<bool()>& f) {
    const pid_t pid = fork();
    if (pid == 0) _exit(f() ? 0 : 1);
    int status = 0;
    struct rusage ru {};
    wait4(pid, &status, 0, &ru);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return ru.ru_maxrss / 1024;
}

}  // namespace

TEST(Dib, AlphaPngGivesTheHandWorkedBytes) {
    const Bytes png = fixture_png();
    ASSERT_EQ(png.size(), 121u);
    EXPECT_EQ(dib_from_image_bytes(png), qp::test::alpha_png_expected_dib());
}

TEST(Dib, RowsArePaddedForEveryWidth) {
    for (std::uint32_t w : {1u, 2u, 3u, 4u, 5u, 7u}) {
        SCOPED_TRACE(w);
        Picture p;
        p.width = w;
        p.height = 2;
        p.order = ChannelOrder::RGB;
        p.pixels.reset(static_cast<std::uint8_t*>(std::malloc(w * 2 * 3)));
        for (std::uint32_t i = 0; i < w * 2 * 3; ++i) p.pixels.get()[i] = static_cast<std::uint8_t>(i + 1);
        const auto dib = make_dib(p);
        const std::size_t stride = (w * 3 + 3) / 4 * 4;
        ASSERT_EQ(dib.size(), 40 + stride * 2);
        EXPECT_EQ(dib[20] | (dib[21] << 8), static_cast<int>(stride * 2));  // image size
        for (std::uint32_t row = 0; row < 2; ++row) {
            const std::uint8_t* stored = dib.data() + 40 + row * stride;
            const std::uint8_t* src = p.pixels.get() + (1 - row) * w * 3;  // bottom row first
            for (std::uint32_t x = 0; x < w; ++x) {
                EXPECT_EQ(stored[x * 3 + 0], src[x * 3 + 2]);
                EXPECT_EQ(stored[x * 3 + 1], src[x * 3 + 1]);
                EXPECT_EQ(stored[x * 3 + 2], src[x * 3 + 0]);
            }
            for (std::size_t k = w * 3; k < stride; ++k) EXPECT_EQ(stored[k], 0) << "padding";
        }
        // the same picture stored as BGR gives the same DIB
        Picture q;
        q.width = w;
        q.height = 2;
        q.order = ChannelOrder::BGR;
        q.pixels.reset(static_cast<std::uint8_t*>(std::malloc(w * 2 * 3)));
        for (std::uint32_t i = 0; i < w * 2; ++i) {
            q.pixels.get()[i * 3] = p.pixels.get()[i * 3 + 2];
            q.pixels.get()[i * 3 + 1] = p.pixels.get()[i * 3 + 1];
            q.pixels.get()[i * 3 + 2] = p.pixels.get()[i * 3];
        }
        EXPECT_EQ(make_dib(q), dib);
    }
}

TEST(ImageCodec, DecodesPngJpegGifByContent) {
    const Picture gif = decode_picture(qp::test::tiny_gif());
    EXPECT_EQ(gif.width, 2u);
    EXPECT_EQ(gif.height, 2u);
    const Bytes gif_rgb(gif.bytes().begin(), gif.bytes().end());
    EXPECT_EQ(gif_rgb, (Bytes{255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255}));

    const Picture jpg = decode_picture(qp::test::jpeg_picture(33, 17));
    EXPECT_EQ(jpg.width, 33u);
    EXPECT_EQ(jpg.height, 17u);
    // a lossy picture: the corners are near what was encoded
    const auto px = [&](std::uint32_t x, std::uint32_t y, int c) { return jpg.bytes()[(y * 33 + x) * 3 + c]; };
    EXPECT_NEAR(px(0, 0, 0), 0, 12);
    EXPECT_NEAR(px(32, 0, 0), 255, 12);
    EXPECT_NEAR(px(0, 16, 1), 255, 12);
    EXPECT_NEAR(px(16, 8, 2), 128, 12);
}

TEST(ImageCodec, PngRoundTripKeepsPixels) {
    const Picture original = decode_picture(fixture_png());
    const Bytes png = encode_png(original);
    ASSERT_GE(png.size(), 8u);
    EXPECT_EQ(png[1], 'P');
    const Picture again = decode_picture(png);
    ASSERT_EQ(again.width, 3u);
    ASSERT_EQ(again.height, 2u);
    EXPECT_TRUE(std::equal(again.bytes().begin(), again.bytes().end(), original.bytes().begin()));
}

TEST(ImageCodec, DamagedOrUnknownDataIsRefused) {
    const Bytes png = fixture_png();
    struct Case {
        const char* name;
        Bytes bytes;
    };
    Bytes truncated(png.begin(), png.begin() + 80);
    Bytes bad_crc_data = png;
    bad_crc_data[png.size() - 20] ^= 0xFF;  // inside the compressed pixels
    const Case cases[] = {
        {"noise", qp::test::noise(200)},
        {"empty", {}},
        {"truncated png", truncated},
        {"damaged png data", bad_crc_data},
        {"webp is not among the formats", Bytes{'R', 'I', 'F', 'F', 0x60, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', ' '}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(decode_picture(c.bytes), ImageError);
    }
}

TEST(ImageCodec, OversizedHeadersAreRefusedBeforeAllocating) {
    // 12000 x 12000 = 144 million pixels, in a file of a hundred bytes
    const Bytes forged = qp::test::png_with_claimed_size(12000, 12000);
    ASSERT_LT(forged.size(), 120u);
    EXPECT_NE(error_of([&] { read_picture_header(forged); }).find("图片过大"), std::string::npos);
    const long peak = child_peak_mb([&] {
        try {
            decode_picture(forged);
        } catch (const ImageError& e) {
            return std::string(e.what()).find("图片过大") != std::string::npos;
        }
        return false;
    });
    EXPECT_GT(peak, 0) << "decode did not refuse the picture";
    EXPECT_LT(peak, 200);

    // exactly at the limit the header passes (the data then fails)
    const Bytes at_limit = qp::test::png_with_claimed_size(10000, 10000);
    EXPECT_EQ(read_picture_header(at_limit).width, 10000u);
    for (auto [w, h] : {std::pair{10000u, 10001u}, std::pair{20000u, 20000u}, std::pair{65535u, 65535u}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const std::string e = error_of([&] { read_picture_header(qp::test::png_with_claimed_size(w, h)); });
        EXPECT_EQ(e.find("图片过大"), 0u) << e;
    }
}

TEST(ImageCodec, EveryFormatsClaimedSizeIsCheckedFirst) {
    Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00};  // 65535 x 65535
    Bytes bmp(54, 0);
    bmp[0] = 'B';
    bmp[1] = 'M';
    bmp[14] = 40;
    bmp[18] = 0x20, bmp[19] = 0x4E;                            // width 20000
    bmp[22] = 0xE0, bmp[23] = 0xB1, bmp[24] = 0xFF, bmp[25] = 0xFF;  // height -20000 (top-down)
    bmp[26] = 1, bmp[28] = 24;
    Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x00, 0x00,           // SOI, a short APP0
                  0xFF, 0xC2, 0x00, 0x11, 0x08, 0xEA, 0x60, 0xEA, 0x60, 0x03};  // progressive SOF, 60000 x 60000
    jpeg.resize(120, 0);
    struct Case {
        const char* name;
        Bytes bytes;
        std::string size;
    };
    const Case cases[] = {
        {"gif", gif, "65535x65535"},
        {"bmp", bmp, "20000x20000"},
        {"jpeg", jpeg, "60000x60000"},
        {"png", qp::test::png_with_claimed_size(100000, 2000), "100000x2000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string e = error_of([&] { decode_picture(c.bytes); });
        EXPECT_EQ(e.find("图片过大: " + c.size), 0u) << e;
    }
}

TEST(ImageCodec, DataInflatingFarBeyondItsHeaderIsRefusedWithoutTheMemory) {
    // A 1x1 picture whose compressed data inflates to 512 MB of zeros.
    const Bytes bomb = qp::test::png_inflating_to(std::size_t{512} << 20);
    ASSERT_LT(bomb.size(), 4u << 20);
    ASSERT_GE(qp::test::png_idat_inflated_size(bomb), std::size_t{511} << 20);
    const long peak = child_peak_mb([&] {
        try {
            decode_picture(bomb);
        } catch (const ImageError&) {
            return true;
        }
        return false;
    });
    EXPECT_GT(peak, 0) << "the picture was not refused";
    EXPECT_LT(peak, 200) << "MB taken by a 1x1 picture";
}
