// Keys go only to the client. Before every chord a sender injects (Ctrl+A,
// Backspace, Ctrl+V, each Enter) it asks keys_reach_client: the foreground
// window must be the window the activation brought forward (the composites)
// or, for the single sends, a window of a "WXWork.exe" process. Otherwise
// nothing more is typed: one ERROR line names the window in front (class,
// title shortened, image name), the journal notes the step "foreground"
// "other_window", and the send is refused with NOT_IN_FRONT_MESSAGE.
//
// A passing check also names the client's process as the only reader of the
// clipboard offers (platform::Desktop::set_clipboard_reader), so a paste
// counts as read only when the client itself asked for it.
#pragma once

#include <string_view>

namespace qp::delivery {

inline constexpr const char* NOT_IN_FRONT_MESSAGE = "企业微信窗口不在前台，已停止发送";

// `before`: the chord about to be typed, for the log line. Never throws.
bool keys_reach_client(std::string_view before);

// The foreground window is the client's by the rule above and its thread
// reports a focus window. No log line, no refusal. Never throws.
bool client_in_front_with_focus();

}  // namespace qp::delivery
