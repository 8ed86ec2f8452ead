// Bringing the WeCom main window to the foreground.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.h"
#include "platform/processSlot.h"

namespace qp::wecom {

inline constexpr std::array<std::string_view, 3> WECHAT_WORK_WINDOW_TITLES = {"企业微信", "WeChat Work", "WXWork"};
inline constexpr std::string_view WECHAT_WORK_PROCESS_NAME = "WXWork.exe";
inline constexpr std::string_view WECHAT_WORK_WINDOW_CLASS = "WeWorkWindow";
inline constexpr int MAX_RETRIES = 5;
inline constexpr double RETRY_INTERVAL = 1.0;  // seconds
inline constexpr double SETTLE_TIME = 0.5;     // seconds between activation and the foreground check
inline constexpr long long SETTLE_TIME_MS = 500;
// A menu of the client that neither WM_CANCELMODE nor Esc closes.
inline constexpr const char* MENU_STUCK_MESSAGE = "企业微信窗口处于菜单模式，无法输入";
// How long the main window has to answer a message before its activation
// counts as failed: nothing of the activation waits for a window that hangs.
inline constexpr std::chrono::milliseconds RESPONSE_TIMEOUT{500};
// How long a menu loop gets to end after WM_CANCELMODE, and again after Esc.
inline constexpr std::chrono::milliseconds MENU_EXIT_WAIT{500};
// After the client's process went idle, how long a menu may still open (a
// lone Alt taken from the queue just then) before the first key goes out.
inline constexpr std::chrono::milliseconds MENU_GRACE{100};
// The answer of every send, and of /callQyWx, while the client does not run.
inline constexpr const char* CLIENT_NOT_RUNNING_MESSAGE = "企业微信未运行";
// The answer when the client's main window does not answer messages.
inline constexpr const char* CLIENT_HUNG_MESSAGE = "企业微信窗口无响应";

// How an activation ended: brought forward; no client process; no main
// window found (not even one hidden in the tray); the main window did not
// answer within RESPONSE_TIMEOUT at the last attempt; it did not come to
// the front.
enum class Activation { ok, not_running, no_window, hung, failed };

// A menu of the client that neither WM_CANCELMODE nor Esc closes: the
// activation throws it (MENU_STUCK_MESSAGE) rather than type into the menu.
struct MenuStuck : platform::DesktopError {
    MenuStuck() : platform::DesktopError(MENU_STUCK_MESSAGE) {}
};

bool is_wechat_work_running();
std::vector<platform::WindowHandle> find_wechat_work_window();
// The client's main windows that are hidden (closed to its tray): class and
// title as for find_wechat_work_window, owned by a "WXWork.exe" process.
std::vector<platform::WindowHandle> find_hidden_wechat_work_window();
// Whether keys may go to this window: a chat window of the client, that is
// its main window (class and title as above) or a window whose class the
// setting chat_window_classes lists, owned by a "WXWork.exe" process.
bool is_chat_window(const platform::WindowFacts& f);
// The classes of chat_window_classes (set by the runtime; none until then:
// only the main window).
platform::ProcessSlot<std::vector<std::string>>& chat_window_classes_slot();
// Runs the activation sequence; false (with an ERROR line) when a step failed
// or the window did not answer within RESPONSE_TIMEOUT (then `not_answering`,
// when given, is set).
bool activate_window(platform::WindowHandle hwnd, bool* not_answering = nullptr);
// Ends a menu loop of the window's thread (WM_CANCELMODE, then Esc); true when
// no menu is open afterwards.
bool leave_menu_mode(platform::WindowHandle hwnd);
// Lets the input already sent to the client take effect before the next key:
// waits until the client's process is idle (at most `limit`), then watches
// for a menu for `grace`, and leaves a menu that is open. False when one
// stays open.
bool settle_menu_mode(platform::WindowHandle hwnd, std::chrono::milliseconds limit, std::chrono::milliseconds grace);
// True when the WeCom main window was the foreground window 0.5 s after its
// activation, with no menu open. Errors while listing processes or windows
// reach the caller, and so does a menu that cannot be closed: keys typed then
// would go to the menu.
bool find_and_activate_wechat_work();
// The same, saying why it failed. A main window that is hidden while the
// client runs (a client closed to its tray) is shown first, as a click on
// the tray icon would.
Activation activate_wechat_work();

}  // namespace qp::wecom
