// The text of a TCP port number, as settings, the command line, origins and
// a browser's start-up line write it.
#pragma once

#include <optional>
#include <string_view>

namespace qp::net {

// "0" to "65535" in one to five decimal digits (leading zeros allowed);
// nothing for any other text: signs, blanks, other characters, or more.
// Whether 0 may be used (the system picks a free port) is the caller's rule.
std::optional<unsigned short> parse_port(std::string_view text);

}  // namespace qp::net
