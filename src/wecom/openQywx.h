// Bringing the WeCom main window to the foreground.
#pragma once

#include <array>
#include <chrono>
#include <string_view>
#include <vector>

#include "platform/desktop.h"

namespace qp::wecom {

inline constexpr std::array<std::string_view, 3> WECHAT_WORK_WINDOW_TITLES = {"企业微信", "WeChat Work", "WXWork"};
inline constexpr std::string_view WECHAT_WORK_PROCESS_NAME = "WXWork.exe";
inline constexpr std::string_view WECHAT_WORK_WINDOW_CLASS = "WeWorkWindow";
inline constexpr int MAX_RETRIES = 5;
inline constexpr double RETRY_INTERVAL = 1.0;  // seconds
inline constexpr double SETTLE_TIME = 0.5;     // seconds between activation and the foreground check
// How long the main window has to answer a message before its activation
// counts as failed: nothing of the activation waits for a window that hangs.
inline constexpr std::chrono::milliseconds RESPONSE_TIMEOUT{500};
// How long a menu loop gets to end after WM_CANCELMODE, and again after Esc.
inline constexpr std::chrono::milliseconds MENU_EXIT_WAIT{500};

bool is_wechat_work_running();
std::vector<platform::WindowHandle> find_wechat_work_window();
// Runs the activation sequence; false (with an ERROR line) when a step failed
// or the window did not answer within RESPONSE_TIMEOUT.
bool activate_window(platform::WindowHandle hwnd);
// Ends a menu loop of the window's thread (WM_CANCELMODE, then Esc); true when
// no menu is open afterwards.
bool leave_menu_mode(platform::WindowHandle hwnd);
// True when the WeCom main window was the foreground window 0.5 s after its
// activation, with no menu open. Errors while listing processes or windows
// reach the caller, and so does a menu that cannot be closed: keys typed then
// would go to the menu.
bool find_and_activate_wechat_work();

}  // namespace qp::wecom
