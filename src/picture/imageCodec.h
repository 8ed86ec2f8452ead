// The image codec behind the picture senders: decoding by content, with a
// pixel limit checked before any pixel memory is taken, and PNG encoding.
//
// One interface, one implementation per build: on Linux libspng (PNG),
// TurboJPEG (JPEG) and stb (GIF and BMP); on Windows the Windows Imaging
// Component. The checks in front of the decoders (pixel limit, data that ends
// before the picture does, PNG CRCs) and the DIB writer (dib.h) are shared.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace qp::picture {

// Pictures whose header claims more pixels than this are refused before
// decoding: far above any screenshot or camera photo, far below what a
// forged header could make the service allocate.
inline constexpr std::uint64_t MAX_PICTURE_PIXELS = 100'000'000;

struct ImageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class ChannelOrder : std::uint8_t { RGB, BGR };

struct PictureInfo {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// A decoded picture in 24 bits: 3 bytes a pixel in `order`, rows top-down,
// no row padding. Alpha is dropped by the decoding, never blended.
struct Picture {
    struct FreeDeleter {
        void operator()(std::uint8_t* p) const { std::free(p); }
    };
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ChannelOrder order = ChannelOrder::RGB;
    std::unique_ptr<std::uint8_t, FreeDeleter> pixels;  // malloc'd, width*height*3 bytes

    std::size_t row_bytes() const { return std::size_t{width} * 3; }
    std::span<const std::uint8_t> bytes() const { return {pixels.get(), row_bytes() * height}; }
};

// Reads the header only. Throws ImageError when the bytes are no picture the
// codec recognises, or when the picture is larger than MAX_PICTURE_PIXELS.
PictureInfo read_picture_header(std::span<const std::uint8_t> bytes);

// Checks the header (as above), then decodes every pixel; this full decoding
// is the integrity check. Throws ImageError on damaged or unknown data.
Picture decode_picture(std::span<const std::uint8_t> bytes);

// Rows of 24-bit pixels lying inside a larger picture: `width` x `height`
// pixels from `first_row` on, `stride` bytes from one row to the next.
struct PictureRegion {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ChannelOrder order = ChannelOrder::RGB;
    const std::uint8_t* first_row = nullptr;
    std::size_t stride = 0;
};

// The rectangle of `picture` at (x, y) of width x height; throws ImageError
// when it does not lie wholly inside the picture or is empty.
PictureRegion region_of(const Picture& picture, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                        std::uint32_t height);

// A PNG file (24-bit) of the picture, or of a region of one, read in place.
// Safe to run on several threads at once over the same picture. Throws
// ImageError.
std::vector<std::uint8_t> encode_png(const Picture& picture);
std::vector<std::uint8_t> encode_png(const PictureRegion& region);

// Which implementation this build carries ("stb" or "wic").
std::string_view image_codec_name();

// PNG files only (others pass): walks the chunks up to IEND and checks each
// chunk's CRC, so damaged or cut-off data is refused rather than pasted as a
// garbled picture. Throws ImageError. decode_picture runs it first.
void check_png_chunks(std::span<const std::uint8_t> bytes);

// Everything decoding checks before it takes pixel memory: the header and
// the pixel limit (read_picture_header), then that the data holds the whole
// picture: PNG chunks up to IEND with their CRCs; JPEG frame, scans and EOI
// present; BMP pixel rows all present; GIF's first image complete; and, for
// each format, at least as much coded data as the smallest possible encoding
// of that many pixels takes, so a tiny file cannot claim a huge picture.
// Throws ImageError; yields the header.
PictureInfo check_picture_data(std::span<const std::uint8_t> bytes);

// What each build's implementation provides; the functions above add the
// checks both builds share.
namespace backend {
PictureInfo read_header(std::span<const std::uint8_t> bytes);  // size only, no limit check
Picture decode(std::span<const std::uint8_t> bytes, const PictureInfo& checked_header);
// Decodes straight into the rows of a CF_DIB: blue, green, red, bottom row
// at `rows`, `stride` bytes from one row to the next (padding bytes are left
// as they are). False, with nothing written, when this build has no direct
// way for the format: the caller then converts a decoded Picture.
bool decode_dib_rows(std::span<const std::uint8_t> bytes, const PictureInfo& checked_header, std::uint8_t* rows,
                     std::size_t stride);
std::vector<std::uint8_t> encode_png(const PictureRegion& region);
std::string_view name();
}  // namespace backend

}  // namespace qp::picture
