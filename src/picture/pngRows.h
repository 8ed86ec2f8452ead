// The Linux codec's fast way through the PNGs a browser writes for a
// screenshot: 8-bit RGB or RGBA, not interlaced. The whole image stream is
// inflated at once by libdeflate (several times zlib's speed) and unfiltered
// here; every other PNG, and any this way does not take cleanly, goes
// through libspng as before, so answers and error texts stay libspng's.
// Used where a picture becomes the clipboard's bitmap (the picture sender);
// a decoded picture that is kept (the capture's) goes through libspng, which
// never holds the whole inflated stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qp::picture::backend {

// The image stream of a PNG this way takes: its size and kind, and its IDAT
// data inflated (each row: a filter byte, then width x channels bytes).
struct InflatedPng {
    std::uint32_t width = 0, height = 0;
    unsigned channels = 0;  // 3 (RGB) or 4 (RGBA)
    std::vector<std::uint8_t> rows;
};

// True when `png` is of that kind and its stream inflated to exactly the
// rows its header names; false (nothing thrown) otherwise.
bool inflate_simple_png(std::span<const std::uint8_t> png, InflatedPng& out);

// Undoes row `y`'s filter in place (row y - 1 already undone) and writes its
// pixels as RGB (alpha dropped) to `rgb`. False on an unknown filter type.
bool unfilter_row_to_rgb(InflatedPng& png, std::uint32_t y, std::uint8_t* rgb);

// Tests only: turns the fast way off (everything through libspng) and counts
// the pictures it decoded.
void use_fast_png_rows(bool on);
std::size_t fast_png_rows_decoded();

}  // namespace qp::picture::backend
