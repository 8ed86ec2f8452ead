// The packed device-independent bitmap that CF_DIB carries: a BMP file
// without its 14-byte file header.
//
//   40-byte BITMAPINFOHEADER: size 40, width, height (positive: rows are
//   stored bottom-up), 1 plane, 24 bits a pixel, BI_RGB, image size (row
//   length times height), 3780 pixels a metre both ways (96 dpi), no palette.
//   Then the rows, bottom row first, each pixel blue, green, red, each row
//   padded with zero bytes to a multiple of 4.
#pragma once

#include <cstdint>
#include <span>

#include "picture/imageCodec.h"
#include "platform/clipboardBytes.h"

namespace qp::picture {

inline constexpr std::uint32_t DIB_HEADER_SIZE = 40;
inline constexpr std::int32_t DIB_PIXELS_PER_METRE = 3780;

// Bytes of one stored row: 3 a pixel, rounded up to a multiple of 4.
inline std::uint64_t dib_row_stride(std::uint32_t width) { return (std::uint64_t{width} * 3 + 3) & ~std::uint64_t{3}; }

// A DIB as it goes to the clipboard. Its memory is not zero-filled when it
// is taken: the writers below write every byte, row padding included.
using Dib = platform::ClipboardBytes;

Dib make_dib(const Picture& picture);

// Base64-free core of the picture path: image file bytes -> CF_DIB payload.
// Runs every check of decode_picture (it is the picture's integrity check)
// and decodes straight into the DIB's rows where the build's decoder can.
Dib dib_from_image_bytes(std::span<const std::uint8_t> bytes);

// R,G,B -> B,G,R in place over one row of `width` pixels.
void swap_red_blue(std::uint8_t* row, std::uint32_t width);

}  // namespace qp::picture
