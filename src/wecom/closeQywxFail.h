// Closing WeCom failure windows (class "WXworkWindow - 企业微信").
#pragma once

#include <string_view>

namespace qp::wecom {

inline constexpr std::string_view FAILURE_WINDOW_CLASS = "WXworkWindow - 企业微信";

// Posts WM_CLOSE to every visible failure window, 0.5 s apart. Errors of the
// enumeration reach the caller; errors on single windows are logged.
void close_wechat_work_windows();

}  // namespace qp::wecom
