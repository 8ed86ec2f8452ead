#include "wecom/closeQywxFail.h"

#include <vector>

#include "logging/logConfig.h"
#include "platform/desktop.h"
#include "platform/sleeper.h"

namespace qp::wecom {

void close_wechat_work_windows() {
    auto& d = platform::desktop();
    std::vector<platform::WindowHandle> targets;
    for (const auto& w : d.enum_windows())
        if (w.visible && w.class_name == FAILURE_WINDOW_CLASS) targets.push_back(w.handle);
    if (targets.empty()) return;
    log::info("找到 " + std::to_string(targets.size()) + " 个目标窗口，正在尝试关闭...");
    for (const auto hwnd : targets) {
        try {
            d.post_close(hwnd);
            log::info("已向窗口 [" + std::to_string(hwnd) + "] 发送关闭请求");
            platform::pause_seconds(0.5);
        } catch (const std::exception& e) {
            log::info("关闭窗口 [" + std::to_string(hwnd) + "] 失败: " + e.what());
        }
    }
}

}  // namespace qp::wecom
