#include "platform/presence.h"

#include <mutex>

#include "platform/desktop.h"
#include "platform/sim/simPresence.h"
#ifdef _WIN32
#include "platform/win32/win32Presence.h"
#endif

namespace qp::platform {

std::unique_ptr<Presence> make_presence(std::string_view backend) {
    if (backend == "sim") return std::make_unique<sim::SimPresence>();
#ifdef _WIN32
    if (backend == "win32") return make_win32_presence();
#endif
    throw PresenceError("unknown presence backend: " + std::string(backend));
}

ProcessSlot<std::unique_ptr<Presence>>& presence_slot() {
    static ProcessSlot<std::unique_ptr<Presence>> slot("the presence");
    return slot;
}

Presence& presence() { return *presence_slot().get(); }

}  // namespace qp::platform
