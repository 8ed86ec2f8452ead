// The image codec and the DIB writer: exact bytes for a fixture made by hand,
// the formats accepted, and refusal of damaged or oversized pictures without
// the memory they claim.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <turbojpeg.h>
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

#include <chrono>
#include <functional>
#include <tuple>

#include "picture/dib.h"
#include "picture/imageCodec.h"
#include "testJpegs.h"
#include "testPictures.h"

using namespace qp::picture;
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
    const Dib dib = dib_from_image_bytes(png);
    EXPECT_EQ(Bytes(dib.begin(), dib.end()), qp::test::alpha_png_expected_dib());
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

TEST(ImageCodec, RegionsAreEncodedInPlaceInEitherChannelOrder) {
    // 7x5 picture, every byte distinct enough to show a shifted row or column.
    for (const ChannelOrder order : {ChannelOrder::RGB, ChannelOrder::BGR}) {
        SCOPED_TRACE(order == ChannelOrder::RGB ? "RGB" : "BGR");
        Picture p;
        p.width = 7;
        p.height = 5;
        p.order = order;
        p.pixels.reset(static_cast<std::uint8_t*>(std::malloc(7 * 5 * 3)));
        for (std::uint32_t i = 0; i < 7 * 5 * 3; ++i) p.pixels.get()[i] = static_cast<std::uint8_t>(i * 7 + 3);
        struct Rect {
            std::uint32_t x, y, w, h;
        };
        for (const Rect r : {Rect{0, 0, 7, 5}, Rect{2, 1, 3, 2}, Rect{6, 4, 1, 1}, Rect{0, 3, 7, 2}}) {
            const Picture cut = decode_picture(encode_png(region_of(p, r.x, r.y, r.w, r.h)));
            ASSERT_EQ(cut.width, r.w);
            ASSERT_EQ(cut.height, r.h);
            for (std::uint32_t y = 0; y < r.h; ++y)
                for (std::uint32_t x = 0; x < r.w; ++x)
                    for (int c = 0; c < 3; ++c) {
                        const std::uint8_t* src = p.pixels.get() + ((r.y + y) * 7 + r.x + x) * 3;
                        const int want = src[order == cut.order ? c : 2 - c];
                        ASSERT_EQ(cut.bytes()[(y * r.w + x) * 3 + c], want) << x << "," << y << " of " << r.x << "," << r.y;
                    }
        }
        EXPECT_THROW(region_of(p, 5, 0, 3, 1), ImageError) << "past the right edge";
        EXPECT_THROW(region_of(p, 0, 4, 1, 2), ImageError) << "past the bottom";
        EXPECT_THROW(region_of(p, 0, 0, 0, 1), ImageError) << "empty";
    }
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

// A 1x1 picture whose compressed data inflates to 512 MB of zeros: decoding
// stops after the picture's one row (the rest of the stream is never
// inflated, as other PNG readers do) or refuses it; either way it takes no
// memory beyond the picture's own.
TEST(ImageCodec, DataInflatingFarBeyondItsHeaderTakesNoMoreMemoryThanThePicture) {
    const Bytes bomb = qp::test::png_inflating_to(std::size_t{512} << 20);
    ASSERT_LT(bomb.size(), 4u << 20);
    ASSERT_GE(qp::test::png_idat_inflated_size(bomb), std::size_t{511} << 20);
    for (const bool dib : {false, true}) {
        SCOPED_TRACE(dib ? "into a DIB" : "into a picture");
        const long peak = child_peak_mb([&] {
            try {
                if (dib) return dib_from_image_bytes(bomb).size() == 40u + 4u;
                const Picture p = decode_picture(bomb);
                return p.width == 1 && p.height == 1;
            } catch (const ImageError&) {
                return true;
            }
        });
        EXPECT_GT(peak, 0) << "decoded to something else than its 1x1 picture";
        EXPECT_LT(peak, 200) << "MB taken by a 1x1 picture";
    }
}

namespace {

Bytes rgb_of(const Picture& p) {
    Bytes out(p.bytes().begin(), p.bytes().end());
    if (p.order == ChannelOrder::BGR)
        for (std::size_t i = 0; i + 2 < out.size(); i += 3) std::swap(out[i], out[i + 2]);
    return out;
}

// A black 4:4:4 JPEG at quality 90: the least data a real encoder writes for
// that many pixels.
Bytes solid_jpeg(int w, int h) {
    return qp::test::tj_compress(Bytes(static_cast<std::size_t>(w) * h * 3, 0), w, h, TJPF_RGB, TJSAMP_444);
}

}  // namespace

// Pictures decoded straight into the bitmap's rows give the very bitmap the
// generic conversion of the decoded picture gives, and the decoded pixels
// are the ones encoded (lossless formats).
TEST(Dib, DirectDecodingMatchesTheConvertedPicture) {
    struct Case {
        const char* name;
        Bytes bytes;
        Bytes rgb;  // the exact pixels, where the format is lossless
    };
    std::vector<Case> cases;
    for (auto [type, interlaced, name] : {std::tuple{std::uint8_t{0}, false, "grey png"},
                                          std::tuple{std::uint8_t{2}, false, "rgb png"},
                                          std::tuple{std::uint8_t{3}, false, "palette png"},
                                          std::tuple{std::uint8_t{2}, true, "interlaced rgb png"},
                                          std::tuple{std::uint8_t{3}, true, "interlaced palette png"}}) {
        Case c{name, {}, {}};
        c.bytes = qp::test::hand_png(13, 11, type, interlaced, &c.rgb);
        cases.push_back(std::move(c));
    }
    {
        Case c{"rgba png", {}, {}};
        c.bytes = qp::test::rgba_png(9, 5, &c.rgb);
        cases.push_back(std::move(c));
    }
    cases.push_back({"baseline jpeg", qp::test::jpeg_picture(33, 17), {}});
    cases.push_back({"progressive 4:2:0 jpeg", qp::test::tj_jpeg(35, 21, TJSAMP_420, true), {}});
    cases.push_back({"grey jpeg", qp::test::tj_jpeg(17, 9, TJSAMP_GRAY, false), {}});
    cases.push_back({"4:4:4 jpeg", qp::test::tj_jpeg(10, 3, TJSAMP_444, false), {}});
    cases.push_back({"gif", qp::test::tiny_gif(), {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255}});
    cases.push_back({"bmp", qp::test::bmp_picture(7, 5), {}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Picture picture = decode_picture(c.bytes);
        if (!c.rgb.empty()) {
            EXPECT_EQ(rgb_of(picture), c.rgb);
        }
        EXPECT_EQ(dib_from_image_bytes(c.bytes), make_dib(picture));
    }
}

namespace {

// While it lives, glibc fills every block it hands out from its heap (blocks
// above its per-thread cache's 1 KB; below the 128 KB it maps directly) with
// 0xA5, so a byte a DIB writer leaves unwritten reads 0xA5, never a lucky
// zero. Under valgrind, whose allocator ignores this, memcheck itself
// reports any such byte when the test reads it.
class DirtyHeap {
public:
    static constexpr std::uint8_t FILL = 0xA5;
    DirtyHeap() { mallopt(M_PERTURB, FILL ^ 0xFF); }
    ~DirtyHeap() { mallopt(M_PERTURB, 0); }
    DirtyHeap(const DirtyHeap&) = delete;
    DirtyHeap& operator=(const DirtyHeap&) = delete;
};

}  // namespace

// The bitmap's memory is not zero-filled: every byte of it, the header, each
// row's pixels and each row's padding, must be written by the DIB writer,
// whichever decoder fills the rows. Widths whose rows need 1, 2 or 3 bytes
// of padding, and heights that make each bitmap 1.5 to 3 KB (on the heap).
TEST(Dib, EveryByteIsWrittenOverDirtyMemory) {
    const DirtyHeap dirty;
    if (!RUNNING_ON_VALGRIND) {
        const Dib probe(2500);
        ASSERT_EQ(probe[1234], DirtyHeap::FILL) << "the heap is not dirtied: this test would show nothing";
    }
    struct Size {
        int w, h;
    };
    for (const Size size : {Size{1, 700}, Size{2, 300}, Size{3, 200}, Size{5, 150}, Size{13, 40}, Size{97, 9}}) {
        const auto w = static_cast<std::uint32_t>(size.w), h = static_cast<std::uint32_t>(size.h);
        const std::size_t stride = (w * 3 + 3) / 4 * 4;
        ASSERT_NE(stride, w * 3u);
        struct Case {
            const char* name;
            Bytes bytes;
        };
        const Case cases[] = {
            {"png", qp::test::rgba_png(size.w, size.h, nullptr)},
            {"interlaced png", qp::test::hand_png(size.w, size.h, 2, true, nullptr)},
            {"4:2:0 jpeg", qp::test::tj_jpeg(size.w, size.h, TJSAMP_420, false)},
            {"cmyk jpeg", qp::test::tj_cmyk_jpeg(size.w, size.h)},
            {"bmp", qp::test::bmp_picture(size.w, size.h)},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(w) + "x" + std::to_string(h));
            const Picture picture = decode_picture(c.bytes);
            const Bytes rgb = rgb_of(picture);
            for (const bool direct : {true, false}) {
                SCOPED_TRACE(direct ? "decoded into the DIB" : "converted from the picture");
                const Dib dib = direct ? dib_from_image_bytes(c.bytes) : make_dib(picture);
                ASSERT_EQ(dib.size(), 40 + stride * h);
                const std::uint32_t header[10] = {40, w, h, 1 | (24u << 16), 0, static_cast<std::uint32_t>(stride * h),
                                                  3780, 3780, 0, 0};
                for (std::size_t i = 0; i < 40; ++i)
                    ASSERT_EQ(dib[i], static_cast<std::uint8_t>(header[i / 4] >> (8 * (i % 4)))) << "header byte " << i;
                for (std::uint32_t y = 0; y < h; ++y) {
                    const std::uint8_t* stored = dib.data() + 40 + (h - 1 - y) * stride;  // bottom row first
                    const std::uint8_t* want = rgb.data() + std::size_t{y} * w * 3;
                    for (std::uint32_t x = 0; x < w; ++x)
                        for (int k = 0; k < 3; ++k)
                            ASSERT_EQ(stored[x * 3 + k], want[x * 3 + 2 - k]) << "row " << y << " pixel " << x;
                    for (std::size_t k = w * 3; k < stride; ++k) ASSERT_EQ(stored[k], 0) << "row " << y << " padding";
                }
            }
        }
    }
}

// A cut-off file is refused, not decoded with its missing part filled in.
TEST(ImageCodec, DataThatEndsBeforeThePictureDoesIsRefused) {
    const Bytes png = qp::test::rgba_png(40, 30, nullptr);
    const Bytes jpeg = qp::test::jpeg_picture(64, 48);
    const Bytes progressive = qp::test::tj_jpeg(64, 48, TJSAMP_420, true);
    const Bytes bmp = qp::test::bmp_picture(33, 20);
    const Bytes gif = qp::test::tiny_gif();
    struct Case {
        const char* name;
        const Bytes& whole;
        std::vector<std::size_t> cuts;  // lengths kept
    };
    const Case cases[] = {
        {"png", png, {png.size() / 3, png.size() * 2 / 3, png.size() - 12, png.size() - 1}},
        {"baseline jpeg", jpeg, {jpeg.size() / 2, jpeg.size() - 10, jpeg.size() - 2}},
        {"progressive jpeg", progressive, {progressive.size() / 4, progressive.size() / 2, progressive.size() - 2}},
        {"bmp", bmp, {60, bmp.size() / 2, bmp.size() - 1}},
        {"gif", gif, {gif.size() - 5, gif.size() - 2}},  // inside the image data; its terminator missing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_THROW(decode_picture(c.whole));
        ASSERT_NO_THROW(dib_from_image_bytes(c.whole));
        for (const std::size_t keep : c.cuts) {
            SCOPED_TRACE(keep);
            const Bytes cut(c.whole.begin(), c.whole.begin() + static_cast<std::ptrdiff_t>(keep));
            EXPECT_THROW(decode_picture(cut), ImageError);
            EXPECT_THROW(dib_from_image_bytes(cut), ImageError);
        }
    }
    // Only GIF's trailer may be missing: many writers leave it out, and the
    // picture is whole without it.
    const Bytes no_trailer(gif.begin(), gif.end() - 1);
    EXPECT_EQ(rgb_of(decode_picture(no_trailer)), rgb_of(decode_picture(gif)));
}

// A header claiming a picture far larger than its data could encode in any
// way is refused before the picture's memory is taken; real pictures that
// compress as far as their encoders go still pass.
TEST(ImageCodec, TinyFilesClaimingHugePicturesAreRefusedBeforeAllocating) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    const Case forged[] = {
        {"jpeg", qp::test::jpeg_with_claimed_size(10000, 10000)},
        {"png", qp::test::png_with_claimed_size(10000, 10000)},
        {"gif", qp::test::gif_with_screen(10000, 10000)},
    };
    for (const auto& c : forged) {
        SCOPED_TRACE(c.name);
        ASSERT_LT(c.bytes.size(), 1000u);
        EXPECT_EQ(error_of([&] { decode_picture(c.bytes); }).find("图片数据不完整"), 0u);
        for (const bool dib : {false, true}) {
            const long peak = child_peak_mb([&] {
                try {
                    if (dib) {
                        dib_from_image_bytes(c.bytes);
                    } else {
                        decode_picture(c.bytes);
                    }
                } catch (const ImageError&) {
                    return true;
                }
                return false;
            });
            EXPECT_GT(peak, 0) << "not refused";
            EXPECT_LT(peak, 100) << "MB taken";
        }
    }
    const Case real[] = {
        {"black jpeg", solid_jpeg(4000, 3000)},
        {"black png", qp::test::solid_png(4000, 3000)},
    };
    for (const auto& c : real) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dib_from_image_bytes(c.bytes).size(), 40u + 12000u * 3000u);
    }
}

// Stray bytes between segments make decoders warn, but the picture is whole
// and is decoded as it would be without them.
TEST(ImageCodec, JpegWithStrayBytesBetweenSegmentsIsDecoded) {
    const Bytes clean = qp::test::jpeg_picture(32, 16);
    Bytes stray = clean;
    const std::size_t second_segment = 4 + ((std::size_t{clean[4]} << 8) | clean[5]);  // after SOI and APP0
    ASSERT_EQ(stray[second_segment], 0xFF);
    stray.insert(stray.begin() + static_cast<std::ptrdiff_t>(second_segment), {0x00, 0x12, 0x34});
    EXPECT_EQ(dib_from_image_bytes(stray), dib_from_image_bytes(clean));
}
