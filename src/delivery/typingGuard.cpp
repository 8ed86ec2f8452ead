#include "delivery/typingGuard.h"

#include <algorithm>
#include <string>

#include "delivery/sendTrace.h"
#include "logging/logConfig.h"
#include "platform/desktop.h"
#include "platform/sleeper.h"

namespace qp::delivery {

std::optional<Refusal> typing_refusal() {
    using std::chrono::milliseconds;
    SendTrace* trace = current_trace();
    milliseconds waited{0};
    bool announced = false;
    try {
        for (;;) {
            const auto idle = platform::desktop().user_idle_time();
            if (!idle || *idle >= USER_IDLE_NEEDED) {
                if (announced) {
                    log::info("⌨️ 用户已停止输入，继续发送（等待了 " + std::to_string(waited.count()) + " 毫秒）");
                    if (trace) trace->step("user_input", "idle");
                }
                return std::nullopt;
            }
            if (waited >= USER_TYPING_LIMIT) break;
            if (!announced) {
                announced = true;
                log::info("⌨️ 用户正在使用键盘或鼠标，等待其停止后再发送");
                if (trace) trace->step("user_input", "typing");
            }
            // Until the user would have been idle long enough, at most what
            // is left of the limit; the next look decides.
            const milliseconds step =
                std::clamp(USER_IDLE_NEEDED - *idle, milliseconds{10}, USER_TYPING_LIMIT - waited);
            platform::pause(step);
            waited += step;
        }
    } catch (const std::exception& e) {
        // A desktop that cannot tell leaves the decision to the other checks.
        try {
            log::warning(std::string("⚠️ 无法读取用户的最近输入时间: ") + e.what());
        } catch (...) {
        }
        return std::nullopt;
    }
    try {
        log::error(std::string("❌ ") + USER_TYPING_MESSAGE + "（" + std::to_string(USER_TYPING_LIMIT.count() / 1000) +
                   " 秒内用户未停止输入）");
    } catch (...) {
    }
    if (trace) trace->step("user_input", "still_typing");
    return Refusal{USER_TYPING_MESSAGE, net::ErrorCode::user_typing};
}

}  // namespace qp::delivery
