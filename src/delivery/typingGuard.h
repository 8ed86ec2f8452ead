// The user's typing wins over a send. Before the first key of a send and
// before each Enter, the time since the user's last keyboard or mouse input
// is read (platform::Desktop::user_idle_time, which leaves out the keys the
// service typed itself). Input within the last USER_IDLE_NEEDED: the send
// waits until the user has been idle that long, at most USER_TYPING_LIMIT;
// the journal shows the wait as the steps "user_input" "typing" (when it
// began) and "user_input" "idle" (when it ended). A user still busy after the
// limit: nothing more is typed, one ERROR line, the step "user_input"
// "still_typing", and the send is refused with USER_TYPING_MESSAGE.
#pragma once

#include <chrono>
#include <optional>

#include "delivery/sendOutcome.h"

namespace qp::delivery {

inline constexpr std::chrono::milliseconds USER_IDLE_NEEDED{1500};
inline constexpr std::chrono::milliseconds USER_TYPING_LIMIT{10000};
inline constexpr const char* USER_TYPING_MESSAGE = "用户正在输入，已停止发送";

// Waits out a typing user. Nothing once the user has been idle long enough
// (at once when the desktop cannot tell); else the refusal above. Never
// throws.
std::optional<Refusal> typing_refusal();

}  // namespace qp::delivery
