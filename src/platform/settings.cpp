#include "platform/settings.h"

#include <cstdlib>

namespace qp::platform {

bool environment_may_set_trust() {
#ifdef _WIN32
    return false;
#else
    return true;
#endif
}

std::optional<std::chrono::milliseconds> test_time_setting(const char* name) {
    if (!environment_may_set_trust()) return std::nullopt;
    if (const char* v = std::getenv(name)) {
        char* end = nullptr;
        const long long ms = std::strtoll(v, &end, 10);
        if (end != v && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
    }
    return std::nullopt;
}

}  // namespace qp::platform
