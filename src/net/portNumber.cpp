/*
 * Reads decimal port text digit by digit, giving up at the first other character, and range-checks
 * the finished number.
 */
#include "net/portNumber.h"

namespace qp::net {

std::optional<unsigned short> parse_port(std::string_view text) {
    // Five digits make at most 99999, so value cannot overflow.
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<unsigned short>(value);
}

}  // namespace qp::net
