#include "delivery/sendText.h"

#include "delivery/keyTarget.h"
#include "delivery/sendOutcome.h"
#include "delivery/pacing.h"
#include "delivery/sendTrace.h"
#include "delivery/verifiedPaste.h"
#include "logging/logConfig.h"
#include "logging/shortenForLog.h"
#include "platform/desktop.h"
#include "platform/sleeper.h"
#include "platform/utf.h"

namespace qp::delivery {
using platform::desktop;

namespace {
std::string error_text(std::exception_ptr e) { return logging::exception_text(e, "未知错误"); }
}  // namespace

// The comparison is exact, byte for byte. A mismatch uses up an attempt and retries at once, while
// an exception also waits ERROR_RETRY_DELAY_S first. With three attempts, two mismatches and then
// a match still return true; a limit of 0 returns false with the clipboard untouched.
bool copy_and_verify(const std::string& text, int max_attempts) {
    for (int attempt = 1; attempt <= max_attempts; ++attempt) {
        try {
            desktop().put_text(text);
            log::info("📋 尝试复制文本到剪贴板");
            fixed_pace_pause(READBACK_DELAY_S);
            if (desktop().get_text() == text) {
                log::info("📤 复制验证成功: 剪贴板内容匹配");
                return true;
            }
            log::warning("❌ 第 " + std::to_string(attempt) + " 次尝试失败: 剪贴板内容不匹配");
        } catch (...) {
            log::error("❌ 复制过程中出现错误: " + error_text(std::current_exception()));
            platform::pause_seconds(ERROR_RETRY_DELAY_S);
        }
    }
    return false;
}

bool paste_with_verification(int max_attempts, std::optional<Refusal>* refused) {
    for (int attempt = 1; attempt <= max_attempts; ++attempt) {
        if (auto r = keys_refused("Ctrl+V")) {
            if (refused) *refused = std::move(r);
            return false;
        }
        try {
            desktop().chord(platform::Chord::CtrlV);
            log::info("📤 已执行粘贴操作 (Ctrl+V)");
            fixed_pace_pause(AFTER_PASTE_DELAY_S);
            return true;
        } catch (...) {
            log::error("❌ 粘贴过程中出现错误: " + error_text(std::current_exception()));
            platform::pause_seconds(ERROR_RETRY_DELAY_S);
        }
    }
    return false;
}

bool text_to_clipboard(const std::string& text, Failure* error) {
    const auto failed = [&](const char* why, std::optional<Refusal> refused = std::nullopt) {
        try {
            log::error(std::string("❌  ") + why);
            trace_item_failed("text", why);
            if (error) *error = {why, net::ErrorCode::clipboard_failed, std::move(refused)};
        } catch (...) {
        }
        return false;
    };
    try {
        if (!copy_and_verify(text, COPY_ATTEMPTS)) return failed("复制操作失败，无法继续");
        // The checked text again, announced without data: WeCom's request
        // for it is the proof that this paste was read.
        try {
            offer_text(text);
        } catch (...) {
            log::error("❌ 复制过程中出现错误: " + error_text(std::current_exception()));
            return failed("复制操作失败，无法继续");
        }
        std::optional<Refusal> refused;
        if (!paste_with_verification(PASTE_ATTEMPTS, &refused)) return failed("粘贴操作失败", std::move(refused));
        if (confirm_paste_read("text", error)) {
            log::info("✅ 整个流程执行成功！");
            return true;
        }
    } catch (...) {
        // Only the logging itself could get here; the send must go on.
    }
    return false;
}

std::optional<Refusal> clear_chat_window() {
    try {
        if (auto r = keys_refused("Ctrl+A")) return r;
        desktop().chord(platform::Chord::CtrlA);
        platform::pause_seconds(SELECT_ALL_DELAY_S);
        if (auto r = keys_refused("Backspace")) return r;
        desktop().press(platform::Key::Backspace);
        log::info("窗口内容已清空！");
    } catch (...) {
        try {
            log::info("操作失败: " + error_text(std::current_exception()));
        } catch (...) {
        }
    }
    return std::nullopt;
}

std::string text_preview(const std::string& text) {
    // Short by now; the log's escaping still applies.
    if (platform::count_code_points(text) > PREVIEW_CODE_POINTS)
        return logging::shorten_for_log(platform::first_code_points(text, PREVIEW_CODE_POINTS)) + "...";
    return logging::shorten_for_log(text);
}

SendOutcome auto_send_text(const nlohmann::json& request) {
    const auto it = request.is_object() ? request.find("text") : request.end();
    if (it == request.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
        log::info("❌ 错误：未提供有效的文本内容");
        trace_item_failed("text", NOTHING_TO_SEND);
        return SendOutcome::nothing();
    }
    const std::string& text = it->get_ref<const std::string&>();
    log::info("⏳ 准备开始自动化操作...");
    log::info("📝 要发送的文本: " + text_preview(text));
    await_focus(FOCUS_DELAY_S, true);
    // With another program in front nothing at all is typed, not even the
    // clipboard is touched.
    if (auto r = first_key_refused()) return SendOutcome::refused(std::move(*r));
    Failure error;
    const bool pasted = text_to_clipboard(text, &error);
    // Enter goes out whatever the paste did, unless WeCom did not take the
    // paste: then nothing more is typed. Its own failure reaches the
    // dispatcher.
    if (error.refusal) return SendOutcome::nothing(error);
    if (auto r = enter_refused()) return SendOutcome::refused(std::move(*r));
    desktop().press(platform::Key::Enter);
    trace_step("enter", "ok");
    log::info("📤 已发送消息 (Enter)");
    log::info("✅ 操作成功完成！");
    return pasted ? SendOutcome::done() : SendOutcome::nothing(error);
}

}  // namespace qp::delivery
