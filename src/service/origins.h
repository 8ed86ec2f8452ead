// Web origins as the service compares them: the consent's allowed list, the
// settings' `allowed_origins`, the journal's caller.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qp::service {

// Splits an origin list ("a, b c") and normalises each entry (see
// normalise_origin); entries that are not origins go to `rejected`.
std::vector<std::string> parse_origin_list(std::string_view text, bool& any, std::vector<std::string>& rejected);

// The canonical form of a web origin: lower case, without a trailing "/",
// without the scheme's default port (http 80, https 443), "null" kept as it
// is. Empty when `text` is not an origin (a scheme, "://",
// a host of letters, digits, "-", "." or a bracketed IPv6 address, an
// optional port; at most 255 characters; no path, user or query).
std::string normalise_origin(std::string_view text);

}  // namespace qp::service
