// JPEG pictures written by TurboJPEG, for the codec tests only.
#pragma once

#include "testPictures.h"

namespace qp::test {

// `pixels` (w x h in the TJPF_ `pixel_format`) at quality 90, with a
// TJSAMP_ `subsampling` and TJFLAG_ `flags`. Throws when TurboJPEG fails.
Bytes tj_compress(const Bytes& pixels, int width, int height, int pixel_format, int subsampling, int flags = 0);
// `subsampling` is a TJSAMP_ value (TJSAMP_GRAY for a one-component
// picture); the picture is optionally progressive.
Bytes tj_jpeg(int width, int height, int subsampling, bool progressive);
// A four-component (YCCK, as Adobe writes CMYK) JPEG of the given size.
Bytes tj_cmyk_jpeg(int width, int height);

}  // namespace qp::test
