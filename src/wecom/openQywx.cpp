#include "wecom/openQywx.h"

#include <algorithm>

#include "logging/logConfig.h"
#include "platform/browserProcess.h"
#include "platform/pace.h"
#include "platform/sleeper.h"

namespace qp::wecom {
using platform::desktop;

bool is_wechat_work_running() {
    const auto names = desktop().process_names();
    return std::find(names.begin(), names.end(), WECHAT_WORK_PROCESS_NAME) != names.end();
}

std::vector<platform::WindowHandle> find_wechat_work_window() {
    std::vector<platform::WindowHandle> found;
    for (const auto& w : desktop().enum_windows()) {
        if (!w.visible || w.title.empty() || w.class_name != WECHAT_WORK_WINDOW_CLASS) continue;
        if (std::find(WECHAT_WORK_WINDOW_TITLES.begin(), WECHAT_WORK_WINDOW_TITLES.end(), w.title) !=
            WECHAT_WORK_WINDOW_TITLES.end())
            found.push_back(w.handle);
    }
    return found;
}

namespace {
bool is_own_window(platform::WindowHandle w) {
    if (w == 0) return false;
    try {
        return desktop().describe_window(w).pid == static_cast<std::uint32_t>(platform::current_process_id());
    } catch (const platform::DesktopError&) {
        return false;  // gone or unreadable: tapped as for any other window
    }
}
}  // namespace

bool activate_window(platform::WindowHandle hwnd) {
    try {
        auto& d = desktop();
        d.com_initialize();
        // Asked first, so that no key and no window call is queued for a
        // window that does not take them; the calls below never wait for it.
        if (!d.window_responds(hwnd, RESPONSE_TIMEOUT))
            throw platform::DesktopError("企业微信窗口无响应 (" + std::to_string(RESPONSE_TIMEOUT.count()) +
                                         " 毫秒内未应答)");
        // The Alt tap lifts the foreground lock when another program has the
        // foreground. Reaching WeCom itself, a lone Alt would open its
        // keyboard menu and the keys of the send would go to that menu.
        // Reaching a box of this service (the consent question) it would open
        // the box's system menu, whose loop holds the box: no click ends it,
        // nor does its time limit. With its own window in front this process
        // may hand the foreground on without the tap.
        const platform::WindowHandle front = d.foreground_window();
        if (front != hwnd && !is_own_window(front)) d.alt_tap();
        d.restore_window(hwnd);
        d.set_foreground_window(hwnd);
        d.bring_window_to_top(hwnd);
        d.set_topmost(hwnd, true);
        d.set_topmost(hwnd, false);
        return true;
    } catch (const std::exception& e) {
        log::error(std::string("激活窗口时出错: ") + e.what());
        return false;
    }
}

namespace {
bool menu_closed_within(platform::WindowHandle hwnd, std::chrono::milliseconds wait) {
    constexpr std::chrono::milliseconds step{50};
    for (auto waited = std::chrono::milliseconds{0};; waited += step) {
        if (!desktop().in_menu_mode(hwnd)) return true;
        if (waited >= wait) return false;
        platform::pause(step);
    }
}
}  // namespace

bool leave_menu_mode(platform::WindowHandle hwnd) {
    auto& d = desktop();
    if (!d.in_menu_mode(hwnd)) return true;
    log::warning("⚠️ 企业微信窗口处于菜单模式，正在退出菜单");
    try {
        d.cancel_menu_mode(hwnd);
    } catch (const platform::DesktopError& e) {
        log::warning(std::string("⚠️ 发送 WM_CANCELMODE 失败: ") + e.what());
    }
    if (!menu_closed_within(hwnd, MENU_EXIT_WAIT)) {
        d.press(platform::Key::Escape);
        if (!menu_closed_within(hwnd, MENU_EXIT_WAIT)) return false;
    }
    log::info("已退出菜单模式");
    return true;
}

namespace {
// Fixed pace: the settle time. Events pace: until the window is in front and
// its thread reports a focus window, at most the settle time plus 2 s; the
// foreground check that follows decides either way.
void settle(platform::WindowHandle hwnd) {
    if (platform::pace() == platform::Pace::fixed) {
        platform::pause_seconds(SETTLE_TIME);
        return;
    }
    auto& d = desktop();
    const bool ready = platform::wait_for_event(platform::event_limit(SETTLE_TIME), [&] {
        try {
            return d.foreground_window() == hwnd && d.has_focus_window(hwnd);
        } catch (const platform::DesktopError&) {
            return false;  // the window went away: the check below says so
        }
    });
    if (!ready) log::warning("⚠️ 限时内未等到企业微信窗口到前台并获得输入焦点");
}
}  // namespace

bool find_and_activate_wechat_work() {
    if (!is_wechat_work_running()) {
        log::error("企业微信进程未运行");
        return false;
    }
    for (int attempt = 1; attempt <= MAX_RETRIES; ++attempt) {
        log::info("尝试查找企业微信窗口 (尝试 " + std::to_string(attempt) + "/" + std::to_string(MAX_RETRIES) + ")");
        const auto windows = find_wechat_work_window();
        if (windows.empty()) {
            log::warning("未找到企业微信窗口，等待后重试");
            platform::pause_seconds(RETRY_INTERVAL);
            continue;
        }
        const platform::WindowHandle hwnd = windows.back();
        log::info("找到窗口: " + desktop().window_title(hwnd) + " (句柄: " + std::to_string(hwnd) + ")");
        if (activate_window(hwnd)) {
            log::info("成功激活企业微信窗口");
            settle(hwnd);
            if (desktop().foreground_window() == hwnd) {
                log::info("验证成功: 企业微信窗口现在是前台窗口");
                if (!leave_menu_mode(hwnd)) {
                    log::error("❌ 企业微信窗口无法退出菜单模式，为免按键落入菜单，取消本次操作");
                    throw platform::DesktopError("企业微信窗口处于菜单模式，无法输入");
                }
                return true;
            }
            log::warning("验证失败: 企业微信窗口未能成为前台窗口");
        }
        platform::pause_seconds(RETRY_INTERVAL);
    }
    log::error("经过 " + std::to_string(MAX_RETRIES) + " 次尝试后仍未能激活企业微信窗口");
    return false;
}

}  // namespace qp::wecom
