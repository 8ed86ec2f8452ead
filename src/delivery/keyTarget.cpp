#include "delivery/keyTarget.h"

#include "delivery/sendTrace.h"
#include "delivery/typingGuard.h"
#include "logging/logConfig.h"
#include "logging/shortenForLog.h"
#include "platform/desktop.h"
#include "platform/pace.h"
#include "platform/utf.h"
#include "wecom/openQywx.h"

namespace qp::delivery {

namespace {
// Another program's title may be long or hold a document's name: only its start.
std::string short_title(const std::string& title) {
    constexpr std::size_t kShown = 40;
    if (platform::count_code_points(title) <= kShown) return title;
    return platform::first_code_points(title, kShown) + "...";
}

// The window keys may go to: the activated one, or a chat window of the client.
bool takes_keys(const platform::WindowFacts& f, const SendTrace* trace) {
    const auto client = trace ? trace->client_window() : std::nullopt;
    return client ? f.handle == *client && f.image == wecom::WECHAT_WORK_PROCESS_NAME : wecom::is_chat_window(f);
}

bool client_running() {
    try {
        return wecom::is_wechat_work_running();
    } catch (const std::exception&) {
        return true;  // cannot tell: the window in front is the answer
    }
}

Refusal refuse(std::string_view before, const std::string& in_front, net::ErrorCode code, const char* answer) {
    try {
        log::error(std::string("❌ ") + NOT_IN_FRONT_MESSAGE + "（" + std::string(before) + " 之前；前台窗口: " +
                   in_front + "）");
    } catch (...) {
    }
    if (SendTrace* trace = current_trace()) trace->step("foreground", "other_window");
    return {answer, code};
}
}  // namespace

bool client_in_front_with_focus() {
    try {
        auto& d = platform::desktop();
        const platform::WindowHandle w = d.foreground_window();
        return w != 0 && takes_keys(d.describe_window(w), current_trace()) && d.has_focus_window(w);
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<Refusal> keys_refused(std::string_view before) {
    std::string in_front;
    try {
        auto& d = platform::desktop();
        const platform::WindowHandle w = d.foreground_window();
        if (w == 0) {
            in_front = "没有前台窗口";
        } else {
            const platform::WindowFacts f = d.describe_window(w);
            if (takes_keys(f, current_trace()) && f.pid != 0) {
                d.set_clipboard_reader(f.pid);
                d.set_clipboard_reader_window(w);
                return std::nullopt;
            }
            in_front = "类名 " + logging::shorten_for_log(f.class_name) + "，标题 " + short_title(f.title) +
                       "，进程 " + (f.image.empty() ? std::string("(未知)") : f.image);
        }
    } catch (const std::exception& e) {
        in_front = std::string("无法确认前台窗口: ") + e.what();
    }
    if (client_running()) return refuse(before, in_front, net::ErrorCode::not_foreground, NOT_IN_FRONT_MESSAGE);
    return refuse(before, in_front, net::ErrorCode::client_not_running, wecom::CLIENT_NOT_RUNNING_MESSAGE);
}

// A window whose thread has stopped answering would take the keys into its
// queue and handle them whenever it wakes, long after the send gave up: it
// gets none, and the answer says the client hangs rather than that a paste
// went unread.
std::optional<Refusal> client_hangs() {
    bool answers = true;
    try {
        answers = platform::desktop().window_responds(platform::desktop().foreground_window(), wecom::RESPONSE_TIMEOUT);
    } catch (const std::exception&) {
        return std::nullopt;  // cannot tell: the paste's own check still holds the send
    }
    if (answers) return std::nullopt;
    try {
        log::error(std::string("❌ ") + wecom::CLIENT_HUNG_MESSAGE + "（" + std::to_string(wecom::RESPONSE_TIMEOUT.count()) +
                   " 毫秒内未应答），未按任何键，取消本次操作");
    } catch (...) {
    }
    if (SendTrace* trace = current_trace()) trace->step("client", "hung");
    return Refusal{wecom::CLIENT_HUNG_MESSAGE, net::ErrorCode::client_hung};
}

std::optional<Refusal> first_key_refused() {
    if (auto r = typing_refusal()) return r;
    if (auto r = keys_refused("粘贴")) return r;
    if (auto r = client_hangs()) return r;
    try {
        const platform::WindowHandle w = platform::desktop().foreground_window();
        // No Alt of ours is queued for a single send: what the client has
        // taken once idle is all there is to look at (a menu a user or an
        // earlier send left open).
        if (wecom::settle_menu_mode(w, platform::event_limit(0), std::chrono::milliseconds{0}))
            return keys_refused("粘贴");
        log::error("❌ 企业微信窗口无法退出菜单模式，为免按键落入菜单，取消本次操作");
    } catch (const std::exception& e) {
        try {
            log::error(std::string("❌ 无法确认企业微信窗口的菜单状态，取消本次操作: ") + e.what());
        } catch (...) {
        }
    }
    if (SendTrace* trace = current_trace()) trace->step("menu", "stuck");
    return Refusal{wecom::MENU_STUCK_MESSAGE, net::ErrorCode::menu_stuck};
}

std::optional<Refusal> enter_refused() {
    if (auto r = typing_refusal()) return r;
    return keys_refused("Enter");
}

}  // namespace qp::delivery
