// The image codec of the Windows build: the Windows Imaging Component,
// reached through the platform layer.
#include <utility>

#include "delivery/imageCodec.h"
#include "platform/wicImage.h"

namespace qp::delivery::backend {

// A WicError leaves here as an ImageError with the same text, so code above the backend handles
// one exception type whichever codec is built in.
PictureInfo read_header(std::span<const std::uint8_t> bytes) {
    PictureInfo info;
    try {
        platform::wic_read_size(bytes, info.width, info.height);
    } catch (const platform::WicError& e) {
        throw ImageError(e.what());
    }
    return info;
}

Picture decode(std::span<const std::uint8_t> bytes, const PictureInfo&) {
    try {
        // The header's size is not used here: the pixel limit goes straight to the platform call.
        platform::WicPicture w = platform::wic_decode_bgr24(bytes, MAX_PICTURE_PIXELS);
        Picture p;
        p.width = w.width;
        p.height = w.height;
        p.order = ChannelOrder::BGR;
        // release() gives up the buffer before reset() takes it, so exactly one owner frees the
        // pixels.
        p.pixels.reset(w.bgr.release());
        return p;
    } catch (const platform::WicError& e) {
        throw ImageError(e.what());
    }
}

// WIC writes top-down rows only: the shared code copies them into the DIB.
bool decode_dib_rows(std::span<const std::uint8_t>, const PictureInfo&, std::uint8_t*, std::size_t) { return false; }

std::vector<std::uint8_t> encode_png(const Picture& picture) {
    std::vector<std::uint8_t> swapped;
    std::span<const std::uint8_t> bgr = picture.bytes();
    if (picture.order == ChannelOrder::RGB) {
        swapped.assign(bgr.begin(), bgr.end());
        for (std::size_t i = 0; i + 2 < swapped.size(); i += 3) std::swap(swapped[i], swapped[i + 2]);
        bgr = swapped;
    }
    try {
        return platform::wic_encode_png_bgr24(picture.width, picture.height, bgr);
    } catch (const platform::WicError& e) {
        throw ImageError(e.what());
    }
}

std::string_view name() { return "wic"; }

}  // namespace qp::delivery::backend
