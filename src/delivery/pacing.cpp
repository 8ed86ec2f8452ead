#include "delivery/pacing.h"

#include <cstdio>
#include <string>

#include "delivery/keyTarget.h"
#include "delivery/sendTrace.h"
#include "logging/logConfig.h"
#include "platform/desktop.h"
#include "platform/pace.h"
#include "platform/sleeper.h"

namespace qp::delivery {
using platform::desktop;

namespace {
std::string seconds_text(std::chrono::milliseconds ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(ms.count()) / 1000.0);
    return buf;
}
std::string seconds_text(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", s);
    return buf;
}
}  // namespace

void await_focus(double pause_s, bool announce) {
    try {
        if (platform::pace() == platform::Pace::fixed) {
            if (announce) log::info("⏳ 等待" + seconds_text(pause_s) + "秒确保焦点就绪...");
            platform::pause_seconds(pause_s);
            return;
        }
        const auto limit = platform::event_limit(pause_s);
        if (announce) log::info("⏳ 等待企业微信窗口在前台并获得输入焦点...");
        if (!platform::wait_for_event(limit, client_in_front_with_focus))
            log::warning("⚠️ " + seconds_text(limit) + " 秒内未等到企业微信窗口在前台并获得输入焦点");
    } catch (...) {
        // Only the logging could throw; the checks before each chord decide.
    }
}

void fixed_pace_pause(double pause_s) {
    if (platform::pace() == platform::Pace::fixed) platform::pause_seconds(pause_s);
}

bool await_enter_taken(double pause_s) {
    if (platform::pace() == platform::Pace::fixed) {
        platform::pause_seconds(pause_s);
        return true;
    }
    // A sent message is handled before queued input, so the round-trip shows
    // that the client's thread is pumping its queue again, not that the
    // first Enter is done; the queue keeps the two Enters in order.
    const auto limit = platform::event_limit(pause_s);
    try {
        const SendTrace* trace = current_trace();
        const auto client = trace ? trace->client_window() : std::nullopt;
        const platform::WindowHandle w = client ? *client : desktop().foreground_window();
        if (w != 0 && desktop().window_responds(w, limit)) return true;
    } catch (const std::exception&) {
        // a window that went away answers nothing either
    }
    try {
        log::warning("⚠️ 企业微信 " + seconds_text(limit) + " 秒内未响应第一次 Enter，不再发送第二次 Enter");
    } catch (...) {
    }
    return false;
}

}  // namespace qp::delivery
