// How a send spaces its keys: `fixed` (the built-in pauses, each through the
// sleeper) or `events` (each pause replaced by the event it stands for: the
// client in front with a focus window, the client's read of a paste, a
// message round-trip through the client's thread), each event waited for at
// most its pause plus EVENT_GRACE. Chosen once at start from the `pace`
// setting; the senders and the activation ask pace().
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/processSlot.h"

namespace qp::platform {

enum class Pace { fixed, events };

inline constexpr std::chrono::milliseconds EVENT_GRACE{2000};

// The pace of the settings; `fixed` until the runtime sets it.
Pace pace();
ProcessSlot<Pace>& pace_slot();
const char* pace_name(Pace p);  // "fixed", "events"
std::optional<Pace> parse_pace(std::string_view text);

// The limit of the event that replaces a pause of `pause_s` seconds.
std::chrono::milliseconds event_limit(double pause_s);

// Asks `ready` until it says yes (true) or `limit` has passed (false). The
// steps between two questions go through the sleeper, so a fast-forwarded
// test clock runs a missing event's whole limit at once; on a real clock the
// wall clock measures the limit. `ready` may throw; the error reaches
// the caller.
bool wait_for_event(std::chrono::milliseconds limit, const std::function<bool()>& ready);

}  // namespace qp::platform
