// Text delivery: puts a text on the clipboard, confirms it by reading it
// back, pastes it with Ctrl+V into whatever input has the keyboard focus and,
// for the "sendText" action, sends it with Enter.
//
// Nothing here brings WeCom forward or takes the desktop lock: the action
// dispatcher holds the lock around a whole action, and the composite senders
// call these building blocks inside their own locked sequence.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "delivery/sendOutcome.h"

namespace qp::delivery {

inline constexpr int COPY_ATTEMPTS = 3;
inline constexpr int PASTE_ATTEMPTS = 3;
inline constexpr double READBACK_DELAY_S = 0.3;   // clipboard write -> read-back
inline constexpr double ERROR_RETRY_DELAY_S = 1.0;
inline constexpr double AFTER_PASTE_DELAY_S = 0.3;
inline constexpr double SELECT_ALL_DELAY_S = 0.1;  // Ctrl+A -> Backspace
inline constexpr double FOCUS_DELAY_S = 0.5;       // before an action types
inline constexpr std::size_t PREVIEW_CODE_POINTS = 50;

// Puts the text on the clipboard and reads it back until it compares equal,
// at most `max_attempts` times. Never throws.
bool copy_and_verify(const std::string& text, int max_attempts = COPY_ATTEMPTS);

// Sends Ctrl+V; true once the chord was sent without error. False when it
// failed `max_attempts` times, or at once when the keys were refused (then
// `refused`, when given, holds why). Never throws.
bool paste_with_verification(int max_attempts = PASTE_ATTEMPTS, std::optional<Refusal>* refused = nullptr);

// Copy with confirmation, then paste. No clearing, no Enter. True when WeCom
// took the paste; otherwise the failure is logged, noted on the running send
// (a failed or unread paste) and, when `error` is given, stored there (with
// the refusal when a check stopped the send). Never throws.
bool text_to_clipboard(const std::string& text, Failure* error = nullptr);

// Ctrl+A, 0.1 s, Backspace in the focused input, each only into the client;
// the refusal when a key was refused. Never throws.
std::optional<Refusal> clear_chat_window();

// The "sendText" action: validates `text`, pastes it and presses Enter
// (also after a failed copy, into the empty input). Sent only when the paste
// was taken; only an error of that final Enter reaches the caller.
SendOutcome auto_send_text(const nlohmann::json& request);

// The log preview of a text: whole up to 50 code points, else the first 50
// followed by "...".
std::string text_preview(const std::string& text);

}  // namespace qp::delivery
