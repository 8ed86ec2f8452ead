// What the host lets the environment decide (the Linux build only), and the
// form of web origins. The settings themselves are the service's
// (service/settings.h).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qp::platform {

// Whether the environment may override settings, the port and the desktop:
// true in the Linux build; false on Windows, where any program of the user
// sets the environment the elevated service starts with.
bool environment_may_set_trust();

// A test-only time setting in milliseconds (a whole number above zero) from
// the environment. The Linux build reads it; the Windows build never does,
// so nothing outside the service's own files can change its timing there.
std::optional<std::chrono::milliseconds> test_time_setting(const char* name);

// Splits an origin list ("a, b c") and normalises each entry (see
// normalise_origin); entries that are not origins go to `rejected`.
std::vector<std::string> parse_origin_list(std::string_view text, bool& any, std::vector<std::string>& rejected);

// The canonical form of a web origin: lower case, without a trailing "/",
// without the scheme's default port (http 80, https 443), "null" kept as it
// is. Empty when `text` is not an origin (a scheme, "://",
// a host of letters, digits, "-", "." or a bracketed IPv6 address, an
// optional port; at most 255 characters; no path, user or query).
std::string normalise_origin(std::string_view text);

}  // namespace qp::platform
