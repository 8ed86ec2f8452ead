#include "platform/pace.h"

#include <algorithm>
#include <atomic>

#include "platform/sleeper.h"

namespace qp::platform {
namespace {
// Short enough to add little to a send, long enough not to keep a core busy.
constexpr std::chrono::milliseconds POLL_STEP{5};
}  // namespace

ProcessSlot<Pace>& pace_slot() {
    static ProcessSlot<Pace> slot("the pace", Pace::fixed);
    return slot;
}

Pace pace() { return pace_slot().get(); }
const char* pace_name(Pace p) { return p == Pace::events ? "events" : "fixed"; }

std::optional<Pace> parse_pace(std::string_view text) {
    if (text == "fixed") return Pace::fixed;
    if (text == "events") return Pace::events;
    return std::nullopt;
}

std::chrono::milliseconds event_limit(double pause_s) {
    return std::chrono::milliseconds(static_cast<long long>(pause_s * 1000.0 + 0.5)) + EVENT_GRACE;
}

bool wait_for_event(std::chrono::milliseconds limit, const std::function<bool()>& ready) {
    const auto wall_start = std::chrono::steady_clock::now();
    const auto paused_start = paused_total();
    for (;;) {
        if (ready()) return true;
        // Other threads pause too: on a real clock only the wall clock counts.
        const auto waited = fast_sleep() ? paused_total() - paused_start
                                         : std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - wall_start);
        if (waited >= limit) return false;
        pause(POLL_STEP);
    }
}

}  // namespace qp::platform
