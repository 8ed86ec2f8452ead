/*
 * Decides whether injected keys would land in the client, by looking at the foreground window at
 * the moment of the call. Both checks share one test: the window handle the current trace holds,
 * or the process image name when there is none. The quiet check suits polling while a send waits
 * for focus. The other one belongs right before a chord, and on failure it logs what was in front
 * and marks the trace as failed. An exception while looking at the desktop counts as not in front.
 */
#include "delivery/keyTarget.h"

#include "delivery/sendTrace.h"
#include "logging/logConfig.h"
#include "logging/shortenForLog.h"
#include "platform/desktop.h"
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

// The window keys may go to: the activated one, or any of the client's.
bool is_client(const platform::WindowFacts& f, const SendTrace* trace) {
    const auto client = trace ? trace->client_window() : std::nullopt;
    // Once the trace holds a window, another window of the same process no longer matches.
    return client ? f.handle == *client : f.image == wecom::WECHAT_WORK_PROCESS_NAME;
}
}  // namespace

bool client_in_front_with_focus() {
    try {
        auto& d = platform::desktop();
        const platform::WindowHandle w = d.foreground_window();
        return w != 0 && is_client(d.describe_window(w), current_trace()) && d.has_focus_window(w);
    } catch (const std::exception&) {
        return false;
    }
}

bool keys_reach_client(std::string_view before) {
    SendTrace* trace = current_trace();
    std::string in_front;
    try {
        auto& d = platform::desktop();
        const platform::WindowHandle w = d.foreground_window();
        if (w == 0) {
            in_front = "没有前台窗口";
        } else {
            const platform::WindowFacts f = d.describe_window(w);
            // A process id of 0 counts as not the client even when the window matches, because
            // there would be no process to name as the clipboard's reader.
            if (is_client(f, trace) && f.pid != 0) {
                d.set_clipboard_reader(f.pid);
                return true;
            }
            in_front = "类名 " + logging::shorten_for_log(f.class_name) + "，标题 " + short_title(f.title) +
                       "，进程 " + (f.image.empty() ? std::string("(未知)") : f.image);
        }
    } catch (const std::exception& e) {
        in_front = std::string("无法确认前台窗口: ") + e.what();
    }
    // An exception from logging is swallowed here, so the trace below is still marked and the
    // caller still gets its refusal.
    try {
        log::error(std::string("❌ ") + NOT_IN_FRONT_MESSAGE + "（" + std::string(before) + " 之前；前台窗口: " +
                   in_front + "）");
    } catch (...) {
    }
    if (trace) {
        trace->step("foreground", "other_window");
        trace->fail(NOT_IN_FRONT_MESSAGE);
    }
    return false;
}

}  // namespace qp::delivery
