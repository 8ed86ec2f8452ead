// Verified pastes: what the senders put on the clipboard before a Ctrl+V is
// announced with delayed rendering, and after the Ctrl+V the sender waits
// until WeCom asked for the data — the proof that it read this paste and not
// the next one. Only then is the next item put on the clipboard.
//
// A paste not read within PASTE_READ_TIMEOUT: the chat input is cleared, one
// ERROR line names the item, the running send is refused (sendTrace.h) with
// "企业微信未接收第 {n} 项内容", and nothing more is typed — no Enter.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "platform/clipboardBytes.h"

namespace qp::delivery {

inline constexpr std::chrono::milliseconds PASTE_READ_TIMEOUT{5000};

// Announces the content (CF_UNICODETEXT for the text) for the next Ctrl+V.
// Throws platform::DesktopError.
void offer_text(const std::string& utf8);
// A copy of `data`; a vector that is handed over goes on as it is.
void offer_data(unsigned format, std::span<const std::uint8_t> data);
void offer_data(unsigned format, platform::ClipboardBytes&& data);

// Call right after the Ctrl+V of an offered item. `kind`: "text", "image" or
// "file". True when read; false after the refusal described above, whose
// text then goes to `error` when given.
struct Failure;
bool confirm_paste_read(const char* kind, Failure* error = nullptr);

// The refusal's answer text for item `n`.
std::string not_read_message(int n);

}  // namespace qp::delivery
