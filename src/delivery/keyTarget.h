// Keys go only to a chat window of the client. Before every chord a sender
// injects (Ctrl+A, Backspace, Ctrl+V, each Enter) it asks keys_refused:
// the foreground window must be the window the activation brought forward
// (the composites) or, for the single sends, a chat window of the client
// (wecom::is_chat_window: its main window, or a class the setting
// chat_window_classes lists). Any other window — another program's, or
// another window of the client itself (its settings, search or profile
// windows have edit fields of their own) — gets nothing more: one ERROR line
// names the window in front (class, title shortened, image name), the
// journal notes the step "foreground" "other_window", and the check returns
// the refusal NOT_IN_FRONT_MESSAGE, or the client-not-running text when no
// "WXWork.exe" runs at all.
//
// A passing check also names the client's process as the only reader of the
// clipboard offers and the chat window as the window that must be in front
// when it reads (platform::Desktop::set_clipboard_reader and
// set_clipboard_reader_window): a paste counts as read only when the client
// read it under its chat window.
#pragma once

#include <optional>
#include <string_view>

#include "delivery/sendOutcome.h"

namespace qp::delivery {

inline constexpr const char* NOT_IN_FRONT_MESSAGE = "企业微信窗口不在前台，已停止发送";

// `before`: the chord about to be typed, for the log line. Nothing when the
// keys may go; else the refusal. Never throws.
std::optional<Refusal> keys_refused(std::string_view before);

// The foreground window is the client's by the rule above and its thread
// reports a focus window. No log line, no refusal. Never throws.
bool client_in_front_with_focus();

// Before the first key of a single send: a typing user is waited out
// (typingGuard.h), the chat window must be in front (keys_refused) and
// answer a message within wecom::RESPONSE_TIMEOUT (else client_hung), and
// a menu of the client's that is open, or opens once the client has taken
// the input queued for it, is left. Nothing when the first key may go; else
// the refusal, logged and journaled. Never throws.
std::optional<Refusal> first_key_refused();

// Before each Enter: a typing user is waited out, then keys_refused.
std::optional<Refusal> enter_refused();

}  // namespace qp::delivery
