#include "platform/desktop.h"

#include <mutex>

#include "platform/sim/simDesktop.h"
#ifdef _WIN32
#include "platform/win32/win32Desktop.h"
#endif

namespace qp::platform {
namespace {
std::unique_ptr<Desktop> g_desktop;
}

std::string_view default_backend() {
#ifdef _WIN32
    return "win32";
#else
    return "sim";
#endif
}

std::unique_ptr<Desktop> make_desktop(std::string_view backend) {
    if (backend == "sim") return std::make_unique<sim::SimDesktop>();
#ifdef _WIN32
    if (backend == "win32") return make_win32_desktop();
#endif
    throw DesktopError("unknown desktop backend: " + std::string(backend));
}

Desktop& desktop() {
    if (!g_desktop) throw DesktopError("desktop backend not set");
    return *g_desktop;
}

void set_desktop(std::unique_ptr<Desktop> d) { g_desktop = std::move(d); }

}  // namespace qp::platform
