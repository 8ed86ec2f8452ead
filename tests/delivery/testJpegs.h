// JPEG pictures written by TurboJPEG, for the codec tests only.
#pragma once

#include "testPictures.h"

namespace qp::test {

// `subsampling` is a TJSAMP_ value (TJSAMP_GRAY for a one-component
// picture); the picture is optionally progressive.
Bytes tj_jpeg(int width, int height, int subsampling, bool progressive);
// A four-component (YCCK, as Adobe writes CMYK) JPEG of the given size.
Bytes tj_cmyk_jpeg(int width, int height);

}  // namespace qp::test
