// What the host lets the environment decide (the Linux build only). The
// settings themselves are the service's (service/settings.h).
#pragma once

#include <chrono>
#include <optional>

namespace qp::platform {

// Whether the environment may override settings, the port and the desktop:
// true in the Linux build; false on Windows, where any program of the user
// sets the environment the elevated service starts with.
bool environment_may_set_trust();

// A test-only time setting in milliseconds (a whole number above zero) from
// the environment. The Linux build reads it; the Windows build never does,
// so nothing outside the service's own files can change its timing there.
std::optional<std::chrono::milliseconds> test_time_setting(const char* name);

}  // namespace qp::platform
