#include "platform/protectedAcl.h"

#include <stdexcept>

namespace qp::platform {
namespace {

// "S-1-" then dash-separated decimal numbers: anything else could close the
// entry early and add entries of its own.
bool is_sid_text(std::string_view s) {
    if (s.rfind("S-1-", 0) != 0 || s.size() > 200) return false;
    bool digit_before = false;
    for (char c : s.substr(4)) {
        if (c >= '0' && c <= '9') {
            digit_before = true;
        } else if (c == '-' && digit_before) {
            digit_before = false;
        } else {
            return false;
        }
    }
    return digit_before;
}

}  // namespace

std::string protected_sddl(std::string_view user_sid, bool inherit) {
    if (!is_sid_text(user_sid)) throw std::invalid_argument("not a SID: " + std::string(user_sid));
    const std::string flags = inherit ? "OICI" : "";
    // FA: full access. FRFX: generic read and generic execute, no write,
    // no delete, no change of the DACL or the owner. BU (the machine's
    // users): an updated executable under Program Files is started by the
    // logon task of whoever logs on, not only by the user who updated it.
    return "D:P(A;" + flags + ";FA;;;SY)(A;" + flags + ";FA;;;BA)(A;" + flags + ";FRFX;;;" + std::string(user_sid) +
           ")(A;" + flags + ";FRFX;;;BU)";
}

}  // namespace qp::platform
