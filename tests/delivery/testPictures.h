// Pictures for the text and picture delivery tests, made in memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qp::test {

using Bytes = std::vector<std::uint8_t>;

// A 3x2 RGBA PNG (with a tEXt chunk, 121 bytes), written by hand outside this
// code base:
//   top row     (255,0,0,a255) (0,255,0,a128) (0,0,255,a0)
//   bottom row  (10,20,30,a255) (200,100,50,a0) (255,255,255,a64)
extern const char* const ALPHA_PNG_BASE64;
// Its CF_DIB payload, worked out by hand: see testPictures.cpp.
const Bytes& alpha_png_expected_dib();
// FNV-1a 64 of its pixels as R,G,B, rows top to bottom (the chat's hash).
std::string alpha_png_rgb_hash();

// A big-endian 32-bit number, and a PNG chunk (length, type, data, CRC),
// appended to `out`.
void put_be32(Bytes& out, std::uint32_t v);
void png_chunk(Bytes& out, const char* type, const Bytes& data);

std::string base64_encode(const Bytes& bytes);
Bytes base64_decode_reference(const std::string& text);  // strict, for the tests' own use
// Width and height from a PNG's header; {0, 0} when it is no PNG.
struct PngSize {
    int width = 0, height = 0;
};
PngSize png_size(const Bytes& png);
std::string fnv1a64_hex(const Bytes& bytes);

// A 2x2 GIF (4-colour palette, padded with a comment to > 100 bytes).
Bytes tiny_gif();
// An RGBA PNG of the given size with varying alpha; `rgb` gets its pixels
// as R,G,B (alpha dropped), rows top to bottom.
Bytes rgba_png(int width, int height, Bytes* rgb);
// A JPEG of the given size (smooth colours).
Bytes jpeg_picture(int width, int height);
// A PNG whose IHDR claims width x height; the rest is one small IDAT.
Bytes png_with_claimed_size(std::uint32_t width, std::uint32_t height);
// A 1x1 RGB PNG whose IDAT inflates to `inflated_bytes` of zeros.
Bytes png_inflating_to(std::size_t inflated_bytes);
// What the IDAT of such a test PNG inflates to (read with zlib).
std::size_t png_idat_inflated_size(const Bytes& png);
// A 24-bit BMP of the given size (rows padded), pixels as jpeg_picture's.
Bytes bmp_picture(int width, int height);
// A PNG built by hand: 8 bits a sample, colour type 0 (grey), 2 (RGB) or 3
// (palette of 4), optionally Adam7-interlaced; `rgb` gets its pixels as
// R,G,B, rows top to bottom.
Bytes hand_png(int width, int height, std::uint8_t colour_type, bool interlaced, Bytes* rgb);
// A black RGB PNG compressed as far as zlib goes.
Bytes solid_png(std::uint32_t width, std::uint32_t height);
// A GIF whose logical screen is width x height, holding a 1x1 image.
Bytes gif_with_screen(std::uint16_t width, std::uint16_t height);
// A JPEG of a few hundred bytes whose frame header claims width x height:
// a real small JPEG's tables, its size patched, its scan cut to 2 bytes.
Bytes jpeg_with_claimed_size(std::uint16_t width, std::uint16_t height);
// Random bytes that are no picture.
Bytes noise(std::size_t n, unsigned seed = 7);

}  // namespace qp::test
