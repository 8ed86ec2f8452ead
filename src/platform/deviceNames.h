// Names that Windows opens as devices instead of files, wherever they stand.
#pragma once

#include <string_view>

namespace qp::platform {

// CON, PRN, AUX, NUL, COM0-9, LPT0-9 (also with the superscript digits ¹ ² ³
// Windows accepts) and CONIN$ / CONOUT$, in any case, whatever extension
// follows and whatever blanks end the stem: "nul.txt" and "COM1 .log" are
// the device too. Decided the same on every platform, so that a name is
// refused before any file is opened, not after Windows has opened a device.
bool is_windows_device_name(std::string_view name);

}  // namespace qp::platform
