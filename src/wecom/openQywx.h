// Bringing the WeCom main window to the foreground.
#pragma once

#include <array>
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

bool is_wechat_work_running();
std::vector<platform::WindowHandle> find_wechat_work_window();
bool activate_window(platform::WindowHandle hwnd);
// True when the WeCom main window was the foreground window 0.5 s after its
// activation. Errors while listing processes or windows reach the caller.
bool find_and_activate_wechat_work();

}  // namespace qp::wecom
