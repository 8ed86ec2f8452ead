// The image codec of the Linux build, reading from memory only: libspng for
// PNG (both ways; a screenshot's kind of PNG is inflated by libdeflate, see
// pngRows.h), TurboJPEG for JPEG, stb (compiled here for GIF and BMP
// only) for the rest.
#include <spng.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "picture/dib.h"
#include "picture/imageCodec.h"
#include "picture/pngRows.h"

// stb and libspng take memory while decoding (stb its whole output and
// working buffers, libspng its row buffers, inflate state and ancillary
// chunks). Every such allocation is capped by what the picture's header
// allows, so data that inflates far beyond its header cannot take all memory.
namespace qp::picture {
namespace {
thread_local std::size_t t_allocation_cap = SIZE_MAX;

void* capped_malloc(std::size_t n) { return n > t_allocation_cap ? nullptr : std::malloc(n); }
void* capped_realloc(void* p, std::size_t n) { return n > t_allocation_cap ? nullptr : std::realloc(p, n); }
void* capped_calloc(std::size_t count, std::size_t n) {
    return count != 0 && n > t_allocation_cap / count ? nullptr : std::calloc(count, n);
}
}  // namespace
}  // namespace qp::picture

#define STBI_MALLOC(n) qp::picture::capped_malloc(n)
#define STBI_REALLOC(p, n) qp::picture::capped_realloc(p, n)
#define STBI_FREE(p) std::free(p)
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>


namespace qp::picture::backend {
namespace {

constexpr std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

bool is_png(std::span<const std::uint8_t> b) { return b.size() >= 8 && std::memcmp(b.data(), kPng, 8) == 0; }
bool is_jpeg(std::span<const std::uint8_t> b) { return b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF; }

class AllocationCap {
public:
    explicit AllocationCap(std::size_t cap) { t_allocation_cap = cap; }
    ~AllocationCap() { t_allocation_cap = SIZE_MAX; }
    AllocationCap(const AllocationCap&) = delete;
    AllocationCap& operator=(const AllocationCap&) = delete;
};

// The largest block a sound decoding needs: 16-bit RGBA rows with their
// filter bytes, plus room for tables.
std::size_t cap_for(const PictureInfo& info) {
    return std::size_t{info.height} * (std::size_t{info.width} * 8 + 1) + (std::size_t{1} << 20);
}

// --- PNG (libspng) ------------------------------------------------------

spng_alloc g_spng_alloc = {capped_malloc, capped_realloc, capped_calloc, std::free};

// PNG encoding for speed: the section capture encodes every piece of its
// pages while the caller waits. zlib's fastest level, and per row the best of
// no filter, Sub and Up (they take most of what filtering gains on page
// sections: flat areas, gradients, text on a plain ground). On a noisy
// 400x300 section, adding Paeth and Average doubled the time for no fewer
// bytes, and level 6 took five times as long for 12 % fewer.
constexpr int kPngLevel = 1;
constexpr int kPngFilters = SPNG_FILTER_CHOICE_NONE | SPNG_FILTER_CHOICE_SUB | SPNG_FILTER_CHOICE_UP;

struct SpngFree {
    void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
using Spng = std::unique_ptr<spng_ctx, SpngFree>;

[[noreturn]] void spng_fail(const char* what, int rc) {
    throw ImageError(std::string(what) + spng_strerror(rc));
}

Spng open_png(std::span<const std::uint8_t> b, spng_ihdr& ihdr) {
    Spng ctx(spng_ctx_new2(&g_spng_alloc, 0));
    if (!ctx) throw ImageError("内存不足，无法解码图片");
    // Ancillary chunks (text, profiles) are read but never used: bounded
    // well below the request size.
    spng_set_chunk_limits(ctx.get(), std::size_t{16} << 20, std::size_t{16} << 20);
    // check_picture_data has checked every chunk's CRC already
    spng_set_crc_action(ctx.get(), SPNG_CRC_USE, SPNG_CRC_USE);
    int rc = spng_set_png_buffer(ctx.get(), b.data(), b.size());
    if (rc == 0) rc = spng_get_ihdr(ctx.get(), &ihdr);
    if (rc != 0) spng_fail("无法识别的图片格式: ", rc);
    return ctx;
}

// Decodes row by row as RGB into rows placed by `row_at`; `finish_row` runs
// on each row once it holds its final pixels. With `fast`, a screenshot's
// kind of PNG is inflated at once (quicker, and the whole inflated stream is
// held meanwhile); otherwise libspng inflates it row by row.
template <typename RowAt, typename FinishRow>
void decode_png_rows(std::span<const std::uint8_t> b, const PictureInfo& info, RowAt row_at, FinishRow finish_row,
                     bool fast_way) {
    if (InflatedPng fast;
        fast_way && inflate_simple_png(b, fast) && fast.width == info.width && fast.height == info.height) {
        bool clean = true;
        for (std::uint32_t y = 0; clean && y < info.height; ++y) {
            std::uint8_t* row = row_at(y);
            clean = unfilter_row_to_rgb(fast, y, row);
            if (clean) finish_row(row);
        }
        if (clean) return;
    }
    AllocationCap cap(cap_for(info));
    spng_ihdr ihdr{};
    const Spng ctx = open_png(b, ihdr);
    int rc = spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_RGB8, SPNG_DECODE_PROGRESSIVE);
    if (rc != 0) spng_fail("图片数据损坏: ", rc);
    const std::size_t row_len = std::size_t{info.width} * 3;
    spng_row_info ri{};
    do {
        rc = spng_get_row_info(ctx.get(), &ri);
        if (rc != 0) break;
        if (ri.row_num >= info.height) throw ImageError("图片数据损坏: 行号超出图片");
        std::uint8_t* row = row_at(ri.row_num);
        rc = spng_decode_row(ctx.get(), row, row_len);
        // an interlaced picture's rows are filled over seven passes
        if (ihdr.interlace_method == 0 && (rc == 0 || rc == SPNG_EOI)) finish_row(row);
    } while (rc == 0);
    if (rc != SPNG_EOI) spng_fail("图片数据损坏: ", rc);
    if (ihdr.interlace_method != 0)
        for (std::uint32_t y = 0; y < info.height; ++y) finish_row(row_at(y));
}

// --- JPEG (TurboJPEG) ---------------------------------------------------

struct TjFree {
    void operator()(void* h) const { tjDestroy(h); }
};
using Tj = std::unique_ptr<void, TjFree>;

struct JpegHeader {
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
};

JpegHeader jpeg_header(tjhandle h, std::span<const std::uint8_t> b) {
    JpegHeader j;
    // a warning (stray bytes before a marker) still gives the header
    if (tjDecompressHeader3(h, b.data(), static_cast<unsigned long>(b.size()), &j.width, &j.height, &j.subsampling,
                            &j.colourspace) != 0 &&
        (tjGetErrorCode(h) != TJERR_WARNING || j.width <= 0 || j.height <= 0))
        throw ImageError(std::string("无法识别的图片格式: ") + tjGetErrorStr2(h));
    return j;
}

Tj open_jpeg() {
    Tj h(tjInitDecompress());
    if (!h) throw ImageError(std::string("JPEG解码器初始化失败: ") + tjGetErrorStr2(nullptr));
    return h;
}

// TurboJPEG reports a warning as a failure with the pixels all written.
// Data that ends early is refused (decoders fill the rest with grey); the
// other warnings (stray bytes between segments and the like) are what many
// cameras write, and their pictures are whole.
void check_decompress(tjhandle h, int rc) {
    if (rc == 0) return;
    const std::string why = tjGetErrorStr2(h);
    if (tjGetErrorCode(h) == TJERR_WARNING) {
        std::string lower(why);
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (lower.find("premature end") == std::string::npos) return;
        throw ImageError("图片数据不完整: " + why);
    }
    throw ImageError("图片数据损坏: " + why);
}

// CMYK and YCCK pictures: TurboJPEG gives the stored (inverted, as Adobe
// writes them) CMYK values; red is C*K/255 and so on.
template <typename RowAt>
void decode_cmyk(tjhandle h, std::span<const std::uint8_t> b, const PictureInfo& info, bool bgr, RowAt row_at) {
    const std::size_t w = info.width;
    std::unique_ptr<std::uint8_t, Picture::FreeDeleter> cmyk(static_cast<std::uint8_t*>(std::malloc(w * 4 * info.height)));
    if (!cmyk) throw ImageError("内存不足，无法解码图片");
    check_decompress(h, tjDecompress2(h, b.data(), static_cast<unsigned long>(b.size()), cmyk.get(), info.width, 0,
                                      info.height, TJPF_CMYK, 0));
    for (std::uint32_t y = 0; y < info.height; ++y) {
        const std::uint8_t* s = cmyk.get() + y * w * 4;
        std::uint8_t* d = row_at(y);
        for (std::size_t x = 0; x < w; ++x, s += 4, d += 3) {
            const unsigned k = s[3];
            const auto mul = [k](unsigned v) { return static_cast<std::uint8_t>((v * k + 127) / 255); };
            d[bgr ? 2 : 0] = mul(s[0]);
            d[1] = mul(s[1]);
            d[bgr ? 0 : 2] = mul(s[2]);
        }
    }
}

// --- GIF and BMP (stb) --------------------------------------------------

std::string stb_reason() {
    const char* r = stbi_failure_reason();
    return r ? r : "unknown error";
}

int checked_length(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) throw ImageError("无法识别的图片格式: 数据为空");
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) throw ImageError("图片文件过大");
    return static_cast<int>(bytes.size());
}


}  // namespace

PictureInfo read_header(std::span<const std::uint8_t> bytes) {
    if (is_png(bytes)) {
        spng_ihdr ihdr{};
        open_png(bytes, ihdr);
        return {ihdr.width, ihdr.height};
    }
    if (is_jpeg(bytes)) {
        const Tj h = open_jpeg();
        const JpegHeader j = jpeg_header(h.get(), bytes);
        if (j.width <= 0 || j.height <= 0) throw ImageError("图片尺寸无效");
        return {static_cast<std::uint32_t>(j.width), static_cast<std::uint32_t>(j.height)};
    }
    const int len = checked_length(bytes);
    int w = 0, h = 0, comp = 0;
    if (!stbi_info_from_memory(bytes.data(), len, &w, &h, &comp)) {
        const std::string why = stb_reason();
        // stb refuses on its own the sizes it could not even address
        if (why == "too large") throw ImageError("图片过大: 超过解码器能处理的尺寸");
        throw ImageError("无法识别的图片格式: " + why);
    }
    if (w <= 0 || h <= 0) throw ImageError("图片尺寸无效: " + std::to_string(w) + "x" + std::to_string(h));
    return {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

bool decode_dib_rows(std::span<const std::uint8_t> bytes, const PictureInfo& info, std::uint8_t* rows,
                     std::size_t stride) {
    const auto row_at = [&](std::uint32_t y) { return rows + (std::size_t{info.height} - 1 - y) * stride; };
    if (is_png(bytes)) {
        // libspng writes RGB only; each row is turned around while it is
        // still in the cache. The bitmap for the clipboard is the sender's
        // hot path: the fast way.
        decode_png_rows(bytes, info, row_at, [&](std::uint8_t* row) { swap_red_blue(row, info.width); }, true);
        return true;
    }
    if (is_jpeg(bytes)) {
        const Tj h = open_jpeg();
        const JpegHeader j = jpeg_header(h.get(), bytes);
        if (j.colourspace == TJCS_CMYK || j.colourspace == TJCS_YCCK) {
            decode_cmyk(h.get(), bytes, info, true, row_at);
        } else {
            check_decompress(h.get(), tjDecompress2(h.get(), bytes.data(), static_cast<unsigned long>(bytes.size()),
                                                    rows, info.width, static_cast<int>(stride), info.height, TJPF_BGR,
                                                    TJFLAG_BOTTOMUP));
        }
        return true;
    }
    return false;
}

Picture decode(std::span<const std::uint8_t> bytes, const PictureInfo& info) {
    Picture p;
    p.width = info.width;
    p.height = info.height;
    p.order = ChannelOrder::RGB;
    const std::size_t row_bytes = std::size_t{info.width} * 3;
    if (is_png(bytes) || is_jpeg(bytes)) {
        p.pixels.reset(static_cast<std::uint8_t*>(std::malloc(row_bytes * info.height)));
        if (!p.pixels) throw ImageError("内存不足，无法解码图片");
        std::uint8_t* base = p.pixels.get();
        const auto row_at = [&](std::uint32_t y) { return base + std::size_t{y} * row_bytes; };
        if (is_png(bytes)) {
            // A decoded picture is kept (the capture holds several while it
            // cuts them): the way that holds the least beside it.
            decode_png_rows(bytes, info, row_at, [](std::uint8_t*) {}, false);
        } else {
            const Tj h = open_jpeg();
            const JpegHeader j = jpeg_header(h.get(), bytes);
            if (j.colourspace == TJCS_CMYK || j.colourspace == TJCS_YCCK) {
                decode_cmyk(h.get(), bytes, info, false, row_at);
            } else {
                check_decompress(h.get(), tjDecompress2(h.get(), bytes.data(), static_cast<unsigned long>(bytes.size()),
                                                        base, info.width, 0, info.height, TJPF_RGB, 0));
            }
        }
        return p;
    }
    const int len = checked_length(bytes);
    AllocationCap cap(cap_for(info));
    int w = 0, h = 0, comp = 0;
    // Asking for 3 channels drops alpha (and expands grey and palettes).
    std::uint8_t* data = stbi_load_from_memory(bytes.data(), len, &w, &h, &comp, 3);
    if (!data) throw ImageError("图片数据损坏: " + stb_reason());
    p.pixels.reset(data);
    p.width = static_cast<std::uint32_t>(w);
    p.height = static_cast<std::uint32_t>(h);
    return p;
}

std::vector<std::uint8_t> encode_png(const PictureRegion& region) {
    Spng ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) throw ImageError("内存不足，无法保存为PNG");
    spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
    spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, kPngLevel);
    spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, kPngFilters);
    spng_ihdr ihdr{};
    ihdr.width = region.width;
    ihdr.height = region.height;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
    int rc = spng_set_ihdr(ctx.get(), &ihdr);
    if (rc == 0) rc = spng_encode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
    if (rc != 0) spng_fail("PNG编码失败: ", rc);
    const std::size_t row_len = std::size_t{region.width} * 3;
    std::unique_ptr<std::uint8_t[]> swapped;
    if (region.order == ChannelOrder::BGR) swapped.reset(new std::uint8_t[row_len]);
    for (std::uint32_t y = 0; y < region.height; ++y) {
        const std::uint8_t* row = region.first_row + std::size_t{y} * region.stride;
        if (swapped) {
            std::memcpy(swapped.get(), row, row_len);
            swap_red_blue(swapped.get(), region.width);
            row = swapped.get();
        }
        rc = spng_encode_row(ctx.get(), row, row_len);
        if (rc != 0 && !(rc == SPNG_EOI && y + 1 == region.height)) spng_fail("PNG编码失败: ", rc);
    }
    std::size_t length = 0;
    int error = 0;
    std::unique_ptr<std::uint8_t, Picture::FreeDeleter> png(
        static_cast<std::uint8_t*>(spng_get_png_buffer(ctx.get(), &length, &error)));
    if (!png || error != 0) spng_fail("PNG编码失败: ", error);
    return std::vector<std::uint8_t>(png.get(), png.get() + length);
}

std::string_view name() { return "libspng, TurboJPEG, stb"; }

}  // namespace qp::picture::backend
