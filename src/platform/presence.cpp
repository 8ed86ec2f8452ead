#include "platform/presence.h"

#include <mutex>

#include "platform/desktop.h"
#include "platform/sim/simPresence.h"
#ifdef _WIN32
#include "platform/win32/win32Presence.h"
#endif

namespace qp::platform {
namespace {
std::mutex g_mutex;
std::unique_ptr<Presence> g_presence;
}  // namespace

std::unique_ptr<Presence> make_presence(std::string_view backend) {
    if (backend == "sim") return std::make_unique<sim::SimPresence>();
#ifdef _WIN32
    if (backend == "win32") return make_win32_presence();
#endif
    throw PresenceError("unknown presence backend: " + std::string(backend));
}

Presence& presence() {
    std::lock_guard lk(g_mutex);
    if (!g_presence) g_presence = make_presence(desktop().name());
    return *g_presence;
}

void set_presence(std::unique_ptr<Presence> p) {
    std::lock_guard lk(g_mutex);
    g_presence = std::move(p);
}

}  // namespace qp::platform
