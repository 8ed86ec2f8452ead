#include "wecom/openQywx.h"

#include <algorithm>

#include "logging/logConfig.h"
#include "platform/host.h"
#include "platform/pace.h"
#include "platform/sleeper.h"

namespace qp::wecom {
using platform::desktop;

bool is_wechat_work_running() {
    const auto names = desktop().process_names();
    return std::find(names.begin(), names.end(), WECHAT_WORK_PROCESS_NAME) != names.end();
}

namespace {
bool main_window_name(std::string_view class_name, std::string_view title) {
    return !title.empty() && class_name == WECHAT_WORK_WINDOW_CLASS &&
           std::find(WECHAT_WORK_WINDOW_TITLES.begin(), WECHAT_WORK_WINDOW_TITLES.end(), title) !=
               WECHAT_WORK_WINDOW_TITLES.end();
}
}  // namespace

std::vector<platform::WindowHandle> find_wechat_work_window() {
    std::vector<platform::WindowHandle> found;
    for (const auto& w : desktop().enum_windows())
        if (w.visible && main_window_name(w.class_name, w.title)) found.push_back(w.handle);
    return found;
}

std::vector<platform::WindowHandle> find_hidden_wechat_work_window() {
    std::vector<platform::WindowHandle> found;
    for (const auto& w : desktop().enum_windows()) {
        if (w.visible || !main_window_name(w.class_name, w.title)) continue;
        try {
            if (desktop().describe_window(w.handle).image == WECHAT_WORK_PROCESS_NAME) found.push_back(w.handle);
        } catch (const platform::DesktopError&) {
            // gone meanwhile, or its process cannot be read: not shown
        }
    }
    return found;
}

platform::ProcessSlot<std::vector<std::string>>& chat_window_classes_slot() {
    static platform::ProcessSlot<std::vector<std::string>> slot("the chat window classes", {});
    return slot;
}

bool is_chat_window(const platform::WindowFacts& f) {
    if (f.image != WECHAT_WORK_PROCESS_NAME) return false;
    if (main_window_name(f.class_name, f.title)) return true;
    const auto& extra = chat_window_classes_slot().get();
    return std::find(extra.begin(), extra.end(), f.class_name) != extra.end();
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

bool activate_window(platform::WindowHandle hwnd, bool* not_answering) {
    if (not_answering) *not_answering = false;
    try {
        auto& d = desktop();
        d.com_initialize();
        // Asked first, so that no key and no window call is queued for a
        // window that does not take them; the calls below never wait for it.
        if (!d.window_responds(hwnd, RESPONSE_TIMEOUT)) {
            if (not_answering) *not_answering = true;
            throw platform::DesktopError(std::string(CLIENT_HUNG_MESSAGE) + " (" +
                                         std::to_string(RESPONSE_TIMEOUT.count()) + " 毫秒内未应答)");
        }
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

bool settle_menu_mode(platform::WindowHandle hwnd, std::chrono::milliseconds limit, std::chrono::milliseconds grace) {
    auto& d = desktop();
    if (!d.wait_input_idle(hwnd, limit)) log::warning("⚠️ 限时内未等到企业微信处理完已收到的按键");
    // A lone Alt taken from the queue as the process went idle opens its
    // menu a moment later; the menu may sit on the window's thread, the
    // foreground thread or the focus thread (in_menu_mode looks at all three).
    if (grace.count() > 0) platform::wait_for_event(grace, [&] { return d.in_menu_mode(hwnd); });
    return leave_menu_mode(hwnd);
}

namespace {
// Fixed pace: the settle time. Events pace: until the window is in front and
// its thread reports a focus window, at most the settle time plus 2 s; the
// foreground check that follows decides either way.
// At the fixed pace the client's process is first given the time to go
// idle, within the settle time, so that a menu the activation's Alt opens is
// open by the check.
void settle(platform::WindowHandle hwnd) {
    if (platform::pace() == platform::Pace::fixed) {
        const auto start = std::chrono::steady_clock::now();
        const std::chrono::milliseconds settle_time{SETTLE_TIME_MS};
        desktop().wait_input_idle(hwnd, settle_time);
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        platform::pause(std::max(settle_time - spent, std::chrono::milliseconds{0}));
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

bool find_and_activate_wechat_work() { return activate_wechat_work() == Activation::ok; }

Activation activate_wechat_work() {
    if (!is_wechat_work_running()) {
        log::error("企业微信进程未运行");
        return Activation::not_running;
    }
    bool found_any = false, hung = false;
    for (int attempt = 1; attempt <= MAX_RETRIES; ++attempt) {
        log::info("尝试查找企业微信窗口 (尝试 " + std::to_string(attempt) + "/" + std::to_string(MAX_RETRIES) + ")");
        auto windows = find_wechat_work_window();
        if (windows.empty()) {
            // Closed to its tray: the process runs and its one main window
            // is hidden. Shown as a click on the tray icon would.
            const auto hidden = find_hidden_wechat_work_window();
            if (hidden.size() == 1) {
                log::info("企业微信窗口已隐藏到托盘，正在显示窗口 (句柄: " + std::to_string(hidden.front()) + ")");
                try {
                    desktop().show_window(hidden.front());
                    windows = hidden;
                } catch (const platform::DesktopError& e) {
                    log::warning(std::string("⚠️ 显示企业微信窗口失败: ") + e.what());
                }
            }
        }
        if (windows.empty()) {
            log::warning("未找到企业微信窗口，等待后重试");
            platform::pause_seconds(RETRY_INTERVAL);
            continue;
        }
        const platform::WindowHandle hwnd = windows.back();
        found_any = true;
        log::info("找到窗口: " + desktop().window_title(hwnd) + " (句柄: " + std::to_string(hwnd) + ")");
        if (activate_window(hwnd, &hung)) {
            log::info("成功激活企业微信窗口");
            const auto settle_start = std::chrono::steady_clock::now();
            settle(hwnd);
            if (desktop().foreground_window() == hwnd) {
                log::info("验证成功: 企业微信窗口现在是前台窗口");
                // The Alt tap may still wait in the client's queue (a window
                // of the client in front took it to the same thread): its
                // menu opens once the thread gets to it. The events pace
                // checked only the foreground so far.
                bool menu_left;
                if (platform::pace() == platform::Pace::events) {
                    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - settle_start);
                    const auto limit = std::max(platform::event_limit(SETTLE_TIME) - spent,
                                                std::chrono::milliseconds{SETTLE_TIME_MS});
                    menu_left = settle_menu_mode(hwnd, limit, MENU_GRACE);
                } else {
                    menu_left = leave_menu_mode(hwnd);
                }
                if (!menu_left) {
                    log::error("❌ 企业微信窗口无法退出菜单模式，为免按键落入菜单，取消本次操作");
                    throw MenuStuck();
                }
                return Activation::ok;
            }
            log::warning("验证失败: 企业微信窗口未能成为前台窗口");
        }
        platform::pause_seconds(RETRY_INTERVAL);
    }
    log::error("经过 " + std::to_string(MAX_RETRIES) + " 次尝试后仍未能激活企业微信窗口");
    if (!found_any) return Activation::no_window;
    return hung ? Activation::hung : Activation::failed;
}

}  // namespace qp::wecom
