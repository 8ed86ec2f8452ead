// The image codec of the Windows build: the Windows Imaging Component,
// reached through the platform layer.
#include <cstring>

#include "picture/dib.h"
#include "picture/imageCodec.h"
#include "platform/wicImage.h"

namespace qp::picture::backend {

PictureInfo read_header(std::span<const std::uint8_t> bytes) {
    PictureInfo info;
    try {
        platform::wic_read_size(bytes, info.width, info.height);
    } catch (const platform::WicError& e) {
        // Callers are promised ImageError alone, so the platform layer's own error type is turned
        // into it here and keeps its text.
        throw ImageError(e.what());
    }
    return info;
}

// The checked header goes unused: the size comes from what WIC decoded, and the pixel limit is
// handed over again for this second reading of the data.
Picture decode(std::span<const std::uint8_t> bytes, const PictureInfo&) {
    try {
        platform::WicPicture w = platform::wic_decode_bgr24(bytes, MAX_PICTURE_PIXELS);
        Picture p;
        p.width = w.width;
        p.height = w.height;
        p.order = ChannelOrder::BGR;
        // Ownership moves to the Picture, whose deleter calls std::free, so this buffer has to
        // come from malloc.
        p.pixels.reset(w.bgr.release());
        return p;
    } catch (const platform::WicError& e) {
        throw ImageError(e.what());
    }
}

// WIC writes top-down rows only: the shared code copies them into the DIB.
bool decode_dib_rows(std::span<const std::uint8_t>, const PictureInfo&, std::uint8_t*, std::size_t) { return false; }

std::vector<std::uint8_t> encode_png(const PictureRegion& region) {
    const std::uint8_t* rows = region.first_row;
    std::size_t stride = region.stride;
    std::vector<std::uint8_t> swapped;
    // The encoder takes blue first. A BGR region is read in place with its own stride; an RGB one
    // is swapped in a packed copy, because the source picture is const and other threads may be
    // reading it.
    if (region.order == ChannelOrder::RGB) {
        const std::size_t row_bytes = std::size_t{region.width} * 3;
        swapped.resize(row_bytes * region.height);
        for (std::uint32_t y = 0; y < region.height; ++y) {
            std::memcpy(swapped.data() + y * row_bytes, rows + y * stride, row_bytes);
            swap_red_blue(swapped.data() + y * row_bytes, region.width);
        }
        // From here the rows lie in the copy, so the stride must shrink with them: 1200 bytes for
        // a region 400 pixels wide, whatever the picture's was.
        rows = swapped.data();
        stride = row_bytes;
    }
    try {
        return platform::wic_encode_png_bgr24(region.width, region.height, rows, stride);
    } catch (const platform::WicError& e) {
        throw ImageError(e.what());
    }
}

std::string_view name() { return "wic"; }

}  // namespace qp::picture::backend
