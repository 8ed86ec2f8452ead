#include "platform/deviceNames.h"

#include <cctype>
#include <string>

namespace qp::platform {

bool is_windows_device_name(std::string_view name) {
    std::string stem(name.substr(0, name.find('.')));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    std::string upper;
    for (char c : stem) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const char* plain : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (upper == plain) return true;
    if (upper.size() >= 4 && (upper.rfind("COM", 0) == 0 || upper.rfind("LPT", 0) == 0)) {
        const std::string digit = upper.substr(3);
        if (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') return true;
        if (digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3") return true;  // ¹ ² ³
    }
    return false;
}

}  // namespace qp::platform
