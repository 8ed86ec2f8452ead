#include "delivery/verifiedPaste.h"

#include "delivery/sendOutcome.h"

#include <vector>

#include "delivery/sendText.h"
#include "delivery/sendTrace.h"
#include "logging/logConfig.h"
#include "platform/desktop.h"
#include "platform/utf.h"

namespace qp::delivery {
using platform::desktop;

namespace {
const char* kind_text(std::string_view kind) {
    if (kind == "text") return "文本";
    if (kind == "image") return "图片";
    return "文件";
}
}  // namespace

std::string not_read_message(int n) { return "企业微信未接收第 " + std::to_string(n) + " 项内容"; }

void offer_text(const std::string& utf8) {
    const std::u16string w = platform::utf8_to_utf16(utf8);
    platform::ClipboardBytes bytes;
    bytes.reserve((w.size() + 1) * 2);
    for (char16_t c : w) {
        bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    desktop().offer_clipboard(platform::CF_UNICODETEXT_FORMAT, std::move(bytes));
}

void offer_data(unsigned format, std::span<const std::uint8_t> data) {
    desktop().offer_clipboard(format, platform::clipboard_bytes(data));
}

void offer_data(unsigned format, platform::ClipboardBytes&& data) { desktop().offer_clipboard(format, std::move(data)); }

bool confirm_paste_read(const char* kind, Failure* error) {
    SendTrace* trace = current_trace();
    const int item = trace ? trace->next_item() : 1;
    bool read = false;
    try {
        read = desktop().wait_offer_read(PASTE_READ_TIMEOUT);
    } catch (const std::exception& e) {
        log::warning(std::string("⚠️ 无法确认粘贴是否被读取: ") + e.what());
    }
    // Programs that asked for it besides the client got nothing; they are
    // named, and the client's own read still counts.
    try {
        for (const std::string& reader : desktop().refused_readers()) {
            const std::string name = reader.empty() ? std::string("(未知进程)") : reader;
            log::warning("⚠️ 剪贴板内容被其他程序请求，未交给它: " + name);
            if (trace) trace->step("read_by_other", name, item, kind);
        }
    } catch (const std::exception& e) {
        log::warning(std::string("⚠️ 无法读取剪贴板的其他读取者: ") + e.what());
    }
    if (trace) trace->step("paste", read ? "read" : "not_read", item, kind);
    if (read) return true;

    // Taken back first, so that a late read pastes nothing; then whatever
    // part of it landed must not go out with a later Enter.
    try {
        desktop().withdraw_offer();
    } catch (const std::exception& e) {
        log::warning(std::string("⚠️ 无法收回剪贴板内容: ") + e.what());
    }
    const std::string message = not_read_message(item);
    log::error("❌ " + message + "（" + kind_text(kind) + "，" + std::to_string(PASTE_READ_TIMEOUT.count() / 1000) +
               " 秒内未读取剪贴板），清空输入框，不再发送");
    // The unread paste is the answer, also when the clearing is refused.
    if (error) *error = Failure::of({message, net::ErrorCode::paste_not_read});
    (void)clear_chat_window();  // only into the client: another window in front gets no key
    return false;
}

}  // namespace qp::delivery
