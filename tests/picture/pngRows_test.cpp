// The fast way through a screenshot's kind of PNG gives the very bitmap
// libspng gives, for every filter, size and channel layout, and leaves every
// other PNG (and a damaged one) to libspng.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "picture/dib.h"
#include "picture/pngRows.h"
#include "testPictures.h"

namespace {
using qp::test::Bytes;
using qp::test::png_chunk;
using qp::test::put_be32;
namespace backend = qp::picture::backend;

int paeth(int a, int b, int c) {
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

struct PngCase {
    std::string name;
    std::uint32_t width, height;
    std::uint8_t depth = 8, colour = 6;  // 2 RGB, 6 RGBA, 0 grey, 4 grey+alpha
    std::vector<std::uint8_t> filters;   // row y uses filters[y % size]
    int idat_parts = 1;                  // the stream split over this many IDAT chunks
    bool text_before_data = false;       // a tEXt chunk between IHDR and IDAT
    bool text_between_idats = false;     // a tEXt chunk splitting the IDATs
    std::size_t cut_stream_to = 0;       // non-zero: the stream ends after this many bytes
    bool fast = true;                    // the fast way is expected to take it
};

// Random pixels (noise over gradients, as sections of pages are), each row
// filtered as the case says, compressed with zlib.
Bytes make_png(const PngCase& s) {
    const unsigned channels = s.colour == 6 ? 4 : s.colour == 2 ? 3 : s.colour == 4 ? 2 : 1;
    const unsigned bpp = channels * (s.depth / 8);
    const std::size_t n = std::size_t{s.width} * bpp;
    std::mt19937 rng(s.width * 131 + s.height);
    Bytes raw, prev(n, 0), cur(n);
    for (std::uint32_t y = 0; y < s.height; ++y) {
        for (std::size_t i = 0; i < n; ++i) cur[i] = static_cast<std::uint8_t>((i * 7 + y * 3) + (rng() % 16));
        const std::uint8_t f = s.filters[y % s.filters.size()];
        raw.push_back(f);
        for (std::size_t i = 0; i < n; ++i) {
            const int left = i >= bpp ? cur[i - bpp] : 0, up = y ? prev[i] : 0, corner = y && i >= bpp ? prev[i - bpp] : 0;
            const int pred = f == 0 ? 0 : f == 1 ? left : f == 2 ? up : f == 3 ? (left + up) / 2 : paeth(left, up, corner);
            raw.push_back(static_cast<std::uint8_t>(cur[i] - pred));
        }
        prev = cur;
    }
    uLongf len = compressBound(static_cast<uLong>(raw.size()));
    Bytes z(len);
    EXPECT_EQ(compress2(z.data(), &len, raw.data(), static_cast<uLong>(raw.size()), 6), Z_OK);
    z.resize(s.cut_stream_to ? std::min<std::size_t>(s.cut_stream_to, len) : len);

    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    put_be32(ihdr, s.width);
    put_be32(ihdr, s.height);
    ihdr.insert(ihdr.end(), {s.depth, s.colour, 0, 0, 0});
    png_chunk(png, "IHDR", ihdr);
    const Bytes text = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'x'};
    if (s.text_before_data) png_chunk(png, "tEXt", text);
    const std::size_t part = (z.size() + s.idat_parts - 1) / s.idat_parts;
    for (int p = 0; p < s.idat_parts; ++p) {
        const std::size_t from = std::min(z.size(), p * part), to = std::min(z.size(), from + part);
        png_chunk(png, "IDAT", Bytes(z.begin() + from, z.begin() + to));
        if (s.text_between_idats && p == 0) png_chunk(png, "tEXt", text);
    }
    png_chunk(png, "IEND", {});
    return png;
}

// The clipboard bitmap of the picture (where the fast way is taken), or the
// refusal's text.
std::string decoded(const Bytes& png) {
    try {
        const qp::picture::Dib dib = qp::picture::dib_from_image_bytes(png);
        return std::string(reinterpret_cast<const char*>(dib.data()), dib.size());
    } catch (const std::exception& e) {
        return std::string("refused: ") + e.what();
    }
}

TEST(PngRows, TheFastWayGivesLibspngsPixelsAndLeavesOtherPngsToIt) {
    const std::vector<std::uint8_t> all = {0, 1, 2, 3, 4};
    const PngCase cases[] = {
        {"RGBA, every filter in turn", 37, 23, 8, 6, all},
        {"RGB, every filter in turn", 41, 19, 8, 2, all},
        {"RGBA, Paeth only", 64, 64, 8, 6, {4}},
        {"RGB, Average only", 33, 17, 8, 2, {3}},
        {"one pixel", 1, 1, 8, 6, {1}},
        {"one column", 1, 40, 8, 2, all},
        {"one row", 300, 1, 8, 6, all},
        {"a screenshot's width", 1920, 12, 8, 6, {0, 1, 2}},
        {"the stream over five IDATs", 50, 30, 8, 6, all, 5},
        {"a text chunk before the data", 20, 10, 8, 2, all, 1, true},
        {"a text chunk between IDATs (refused)", 20, 10, 8, 6, all, 2, false, true, 0, false},
        {"16-bit RGBA", 21, 9, 16, 6, all, 1, false, false, 0, false},
        {"grey", 21, 9, 8, 0, all, 1, false, false, 0, false},
        {"grey and alpha", 21, 9, 8, 4, all, 1, false, false, 0, false},
        {"a stream cut short", 40, 40, 8, 6, all, 1, false, false, 200, false},
    };
    for (const PngCase& s : cases) {
        SCOPED_TRACE(s.name);
        const Bytes png = make_png(s);
        backend::use_fast_png_rows(false);
        const std::string by_libspng = decoded(png);
        backend::use_fast_png_rows(true);
        const std::size_t before = backend::fast_png_rows_decoded();
        const std::string by_fast_way = decoded(png);
        EXPECT_EQ(backend::fast_png_rows_decoded() - before, s.fast ? 1u : 0u);
        EXPECT_EQ(by_fast_way.size(), by_libspng.size());
        EXPECT_TRUE(by_fast_way == by_libspng) << by_fast_way.substr(0, 80) << " | " << by_libspng.substr(0, 80);
        if (s.cut_stream_to) EXPECT_EQ(by_fast_way.rfind("refused: ", 0), 0u) << "a cut stream is refused";
    }
}

// A filter type beyond the five is libspng's to refuse, after the fast way
// has written rows already.
TEST(PngRows, AnUnknownFilterTypeIsRefusedAsLibspngRefusesIt) {
    PngCase s{"filter 5 on the last row", 16, 8, 8, 6, {0}};
    Bytes png = make_png(s);
    // Rebuild with the last row's filter byte set to 5: raw stream by hand.
    const std::size_t n = 16 * 4 + 1;
    Bytes raw(n * 8, 0x11);
    for (std::size_t y = 0; y < 8; ++y) raw[y * n] = y == 7 ? 5 : 0;
    uLongf len = compressBound(static_cast<uLong>(raw.size()));
    Bytes z(len);
    ASSERT_EQ(compress2(z.data(), &len, raw.data(), static_cast<uLong>(raw.size()), 6), Z_OK);
    z.resize(len);
    png.resize(8 + 25);  // signature and IHDR
    png_chunk(png, "IDAT", z);
    png_chunk(png, "IEND", {});
    backend::use_fast_png_rows(false);
    const std::string by_libspng = decoded(png);
    backend::use_fast_png_rows(true);
    EXPECT_EQ(by_libspng.rfind("refused: ", 0), 0u) << by_libspng.substr(0, 80);
    EXPECT_EQ(decoded(png), by_libspng);
}

}  // namespace
