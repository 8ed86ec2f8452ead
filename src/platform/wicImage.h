// Picture decoding and PNG encoding through the Windows Imaging Component.
// Only the Windows build carries an implementation (win32/wicImage.cpp);
// the portable codec interface in picture/imageCodec.h forwards here there.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

namespace qp::platform {

struct WicError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct WicPicture {
    struct FreeDeleter {
        void operator()(std::uint8_t* p) const { std::free(p); }
    };
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::unique_ptr<std::uint8_t, FreeDeleter> bgr;  // 24-bit BGR, rows top-down, no padding (malloc'd)
};

// Size of the first frame, read from the header without decoding pixels.
// Throws WicError when no installed decoder recognises the content.
void wic_read_size(std::span<const std::uint8_t> bytes, std::uint32_t& width, std::uint32_t& height);

// Decodes the first frame by content and converts it to 24-bit BGR (alpha
// dropped, not blended). A frame of more than max_pixels is refused before
// any pixel memory is taken. Throws WicError.
WicPicture wic_decode_bgr24(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels);

// A PNG file of 24-bit BGR rows (top-down), read in place: `height` rows of
// `width` pixels from `first_row` on, `stride` bytes apart. Throws WicError.
std::vector<std::uint8_t> wic_encode_png_bgr24(std::uint32_t width, std::uint32_t height,
                                               const std::uint8_t* first_row, std::size_t stride);

}  // namespace qp::platform
