#include "wecom/lockedScreen.h"

#include <algorithm>
#include <cctype>

#include "logging/logConfig.h"

namespace qp::wecom {
namespace {

bool same_name(std::string a, std::string b) {
    const auto lower = [](std::string& s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    };
    lower(a);
    lower(b);
    return a == b;
}

}  // namespace

std::optional<bool> session_locked_from_flags(long flags, unsigned major, unsigned minor) {
    if (flags != 0 && flags != 1) return std::nullopt;
    const bool swapped = major == 6 && minor == 1;  // Windows 7, Server 2008 R2
    return (flags == 0) != swapped;
}

namespace {
std::optional<bool> session_locked(const platform::InputDesktopFacts& facts) {
    if (facts.session_locked) return facts.session_locked;
    if (facts.session_flags) return session_locked_from_flags(*facts.session_flags, facts.os_major, facts.os_minor);
    return std::nullopt;
}
}  // namespace

InputDesktopState input_desktop_state(const platform::InputDesktopFacts& facts) {
    const std::optional<bool> locked = session_locked(facts);
    if (locked == true || !facts.desktop_name) return InputDesktopState::locked;
    if (same_name(*facts.desktop_name, USER_DESKTOP_NAME)) return InputDesktopState::user;
    // The lock screen and the elevation prompt share "Winlogon": the prompt's
    // own process, or else an unlocked session, tells them apart.
    if (same_name(*facts.desktop_name, "Winlogon") && !facts.elevation_prompt && locked != false)
        return InputDesktopState::locked;
    return InputDesktopState::secure;
}

std::optional<std::string> locked_screen_refusal(const platform::InputDesktopFacts& facts) {
    switch (input_desktop_state(facts)) {
        case InputDesktopState::user: return std::nullopt;
        case InputDesktopState::locked: return std::string(LOCKED_SCREEN_MESSAGE);
        case InputDesktopState::secure: break;
    }
    return std::string(SECURE_DESKTOP_MESSAGE);
}

std::optional<std::string> check_input_desktop() {
    platform::InputDesktopFacts facts;
    std::string detail;
    try {
        facts = platform::desktop().input_desktop();
        detail = facts.desktop_name ? "输入桌面: " + *facts.desktop_name : std::string("输入桌面无法打开");
        if (const auto locked = session_locked(facts)) detail += *locked ? "，会话已锁定" : "，会话未锁定";
        if (facts.elevation_prompt) detail += "，权限提示正在显示";
    } catch (const std::exception& e) {
        facts = {};
        detail = std::string("无法查询输入桌面: ") + e.what();
    }
    auto refusal = locked_screen_refusal(facts);
    if (refusal) log::error("❌ " + *refusal + "（" + detail + "），不输入任何按键");
    return refusal;
}

}  // namespace qp::wecom
