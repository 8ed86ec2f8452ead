/*
 * Walks a PNG's chunks to gather the compressed image data, inflates it in one call, then turns
 * the filtered rows back into pixels one at a time. The inflated buffer links the two steps: the
 * row step rewrites it in place, so rows must be taken from the top down and once each. Either
 * step refuses by returning false, and the codec then decodes the picture from the start through
 * libspng. Chunk CRCs are not compared here.
 */
#include "picture/pngRows.h"

#include <libdeflate.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace qp::picture::backend {
namespace {

std::atomic<bool> g_fast{true};
std::atomic<std::size_t> g_decoded{0};

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

struct DecompressorFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// One per thread: a decompressor holds some 30 KB of tables.
libdeflate_decompressor* thread_decompressor() {
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
    return d.get();
}

// Bit 0x20 is what makes an ASCII letter lower case, and PNG marks ancillary chunks by a
// lower-case first letter: IDAT is critical, tEXt is not.
bool critical(const std::uint8_t* type) { return (type[0] & 0x20) == 0; }

// The order of the comparisons settles ties, left before up before corner, and must match the
// encoder's. For 10, 20, 10 the estimate is 20, the distances are 10, 0 and 10, and up is chosen.
int paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

}  // namespace

bool inflate_simple_png(std::span<const std::uint8_t> png, InflatedPng& out) {
    if (!g_fast.load(std::memory_order_relaxed)) return false;
    // Signature, then IHDR first, as the codec has already checked.
    if (png.size() < 8 + 25) return false;
    std::size_t at = 8;
    const std::uint8_t* ihdr = png.data() + at;
    if (be32(ihdr) != 13 || std::memcmp(ihdr + 4, "IHDR", 4) != 0) return false;
    const std::uint32_t width = be32(ihdr + 8), height = be32(ihdr + 12);
    const std::uint8_t depth = ihdr[16], colour = ihdr[17], compression = ihdr[18], filter = ihdr[19],
                       interlace = ihdr[20];
    if (width == 0 || height == 0 || depth != 8 || (colour != 2 && colour != 6) || compression != 0 || filter != 0 ||
        interlace != 0)
        return false;
    const unsigned channels = colour == 6 ? 4 : 3;
    // 25 bytes are IHDR's length, type, 13 data bytes and CRC.
    at += 25;
    // The IDAT chunks, one after another; any other critical chunk than a
    // suggested palette, or IDATs split by another chunk, is libspng's to judge.
    std::vector<std::uint8_t> joined;
    std::span<const std::uint8_t> stream;
    bool in_idat = false, idat_done = false, ended = false;
    while (at + 12 <= png.size()) {
        const std::uint32_t length = be32(png.data() + at);
        const std::uint8_t* type = png.data() + at + 4;
        // The loop condition leaves at least 12 bytes after the offset, so this subtraction cannot
        // wrap; adding the length to the offset instead could overflow where size_t is narrow.
        if (length > png.size() - at - 12) return false;
        const std::span<const std::uint8_t> data(png.data() + at + 8, length);
        if (std::memcmp(type, "IDAT", 4) == 0) {
            if (idat_done) return false;
            if (!in_idat) {
                stream = data;
                in_idat = true;
            } else {
                // Copying starts at the second IDAT; a lone one is inflated straight from the
                // input.
                if (joined.empty()) joined.assign(stream.begin(), stream.end());
                joined.insert(joined.end(), data.begin(), data.end());
            }
        } else {
            if (in_idat) idat_done = true;
            in_idat = false;
            if (std::memcmp(type, "IEND", 4) == 0) {
                ended = true;
                break;
            }
            if (critical(type) && std::memcmp(type, "PLTE", 4) != 0) return false;
        }
        at += std::size_t{length} + 12;
    }
    if (!ended || stream.empty()) return false;
    if (!joined.empty()) stream = joined;
    const std::size_t row_bytes = std::size_t{width} * channels + 1;
    if (height > SIZE_MAX / row_bytes) return false;
    libdeflate_decompressor* d = thread_decompressor();
    if (!d) return false;
    out.rows.resize(row_bytes * height);
    // With no place given for the actual size, libdeflate succeeds only if the output is filled
    // exactly, so a stream too short or too long for the header is refused here.
    if (libdeflate_zlib_decompress(d, stream.data(), stream.size(), out.rows.data(), out.rows.size(), nullptr) !=
        LIBDEFLATE_SUCCESS) {
        out.rows = {};
        return false;
    }
    out.width = width;
    out.height = height;
    out.channels = channels;
    g_decoded.fetch_add(1, std::memory_order_relaxed);
    return true;
}

bool unfilter_row_to_rgb(InflatedPng& png, std::uint32_t y, std::uint8_t* rgb) {
    const unsigned bpp = png.channels;
    const std::size_t n = std::size_t{png.width} * bpp;
    std::uint8_t* row = png.rows.data() + std::size_t{y} * (n + 1);
    const std::uint8_t kind = row[0];
    std::uint8_t* cur = row + 1;
    // The row above is read after its own filter was undone. Row 0 has none, and its missing
    // neighbours count as zero.
    const std::uint8_t* prev = y == 0 ? nullptr : cur - (n + 1);
    switch (kind) {
    case 0:
        break;
    case 1:
        // The first pixel has no left neighbour and stays as stored. Sums wrap modulo 256, as PNG
        // filters require: 250 + 10 gives 4.
        for (std::size_t i = bpp; i < n; ++i) cur[i] = static_cast<std::uint8_t>(cur[i] + cur[i - bpp]);
        break;
    case 2:
        if (prev)
            for (std::size_t i = 0; i < n; ++i) cur[i] = static_cast<std::uint8_t>(cur[i] + prev[i]);
        break;
    case 3:
        for (std::size_t i = 0; i < n; ++i) {
            // The sum is taken as int so its ninth bit survives: 200 and 101 average to 150.
            const int left = i >= bpp ? cur[i - bpp] : 0, up = prev ? prev[i] : 0;
            cur[i] = static_cast<std::uint8_t>(cur[i] + ((left + up) >> 1));
        }
        break;
    case 4:
        for (std::size_t i = 0; i < n; ++i) {
            const int left = i >= bpp ? cur[i - bpp] : 0, up = prev ? prev[i] : 0,
                      corner = prev && i >= bpp ? prev[i - bpp] : 0;
            cur[i] = static_cast<std::uint8_t>(cur[i] + paeth(left, up, corner));
        }
        break;
    default:
        // Rows already written to the caller's buffer stay there; the libspng decoding that
        // follows writes them anew.
        return false;
    }
    if (bpp == 3) {
        std::memcpy(rgb, cur, n);
    } else {
        for (std::uint32_t x = 0; x < png.width; ++x) {
            rgb[3 * x] = cur[4 * x];
            rgb[3 * x + 1] = cur[4 * x + 1];
            rgb[3 * x + 2] = cur[4 * x + 2];
        }
    }
    return true;
}

void use_fast_png_rows(bool on) { g_fast.store(on); }
std::size_t fast_png_rows_decoded() { return g_decoded.load(); }

}  // namespace qp::picture::backend
