/*
 * Builds JPEGs in memory from computed pixels, so the same arguments give the same source picture
 * on each run; both picture makers pass a packed gradient to one shared TurboJPEG call.
 */
#include "testJpegs.h"

#include <turbojpeg.h>

#include <stdexcept>

namespace qp::test {
namespace {

// Smooth colours: red across, green down, blue a slow pattern; with a fourth
// channel (black, for CMYK) another pattern between 128 and 255.
Bytes gradient(int w, int h, int channels) {
    Bytes out(static_cast<std::size_t>(w) * h * channels);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            auto* p = &out[(static_cast<std::size_t>(y) * w + x) * channels];
            // The divisor reaches 255 at the last column (w = 5 gives 0, 63, 127, 191, 255) and
            // stays 1 for a single column, avoiding division by zero.
            p[0] = static_cast<std::uint8_t>(x * 255 / (w > 1 ? w - 1 : 1));
            p[1] = static_cast<std::uint8_t>(y * 255 / (h > 1 ? h - 1 : 1));
            p[2] = static_cast<std::uint8_t>((x * 5 + y * 3) % 256);
            if (channels == 4) p[3] = static_cast<std::uint8_t>(128 + (x + y) % 128);
        }
    return out;
}

}  // namespace

Bytes tj_compress(const Bytes& pixels, int w, int h, int pixel_format, int subsampling, int flags) {
    tjhandle tj = tjInitCompress();
    // Null with size 0 makes TurboJPEG allocate the output, hence tjFree below.
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // Pitch 0 means rows without padding, as gradient lays them out.
    const int rc = tjCompress2(tj, pixels.data(), w, 0, h, pixel_format, &jpeg, &size, subsampling, 90, flags);
    Bytes out;
    if (rc == 0) out.assign(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(tj);
    // Thrown only after buffer and handle are released, so failure leaks neither.
    if (rc != 0) throw std::runtime_error("jpeg");
    return out;
}

Bytes tj_jpeg(int w, int h, int subsampling, bool progressive) {
    return tj_compress(gradient(w, h, 3), w, h, TJPF_RGB, subsampling, progressive ? TJFLAG_PROGRESSIVE : 0);
}

Bytes tj_cmyk_jpeg(int w, int h) { return tj_compress(gradient(w, h, 4), w, h, TJPF_CMYK, TJSAMP_444, 0); }

}  // namespace qp::test
