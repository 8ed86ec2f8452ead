// The desktop as the service sees it: keys, clipboard, top-level windows,
// processes and the few session facilities (elevation, message boxes).
//
// One abstract table, two backends: win32 (the real desktop) and sim (a
// stateful simulated desktop, the default on Linux). Every operation reports a
// failure by throwing DesktopError; policy (retries, messages, pauses) lives in
// the callers, never here.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/processSlot.h"
#include "platform/clipboardBytes.h"

namespace qp::platform {

struct DesktopError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Window handles are written as decimal numbers in log lines.
using WindowHandle = std::uint64_t;

struct WindowInfo {
    WindowHandle handle = 0;
    std::string class_name;  // UTF-8
    std::string title;       // UTF-8
    bool visible = false;
};

// A top-level window with the process that owns it.
struct WindowFacts {
    WindowHandle handle = 0;
    std::string class_name;  // UTF-8
    std::string title;       // UTF-8
    std::uint32_t pid = 0;
    std::string image;       // the process's image name ("WXWork.exe"), "" when it cannot be read
};

enum class Key { Enter, Backspace, Escape };
enum class Chord { CtrlV, CtrlA };

// Standard clipboard format numbers.
inline constexpr unsigned CF_TEXT_FORMAT = 1;
inline constexpr unsigned CF_DIB_FORMAT = 8;
inline constexpr unsigned CF_UNICODETEXT_FORMAT = 13;
inline constexpr unsigned CF_HDROP_FORMAT = 15;

// Formats that every clipboard write of the service carries beside its
// content, so that clipboard monitors, the clipboard history (Win+V) and the
// cloud clipboard leave the content alone. Each holds a DWORD of this value.
struct PrivateClipboardFormat {
    const char* name;  // registered format name
    std::uint32_t value;
};
inline constexpr PrivateClipboardFormat PRIVATE_CLIPBOARD_FORMATS[] = {
    {"ExcludeClipboardContentFromMonitorProcessing", 0},
    {"CanIncludeInClipboardHistory", 0},
    {"CanUploadToCloudClipboard", 0},
};

// What the session says about where keys would go right now. Raw facts only;
// wecom/lockedScreen decides what they mean.
struct InputDesktopFacts {
    std::optional<bool> session_locked;       // empty: the session could not tell
    std::optional<std::string> desktop_name;  // empty: the input desktop could not be opened
    // The session's raw lock flags (WTSSessionInfoEx SessionFlags: 0 and 1,
    // -1 unknown) with the OS version they were read on, when the backend
    // reads them; session_locked is then left empty and the caller decides.
    std::optional<long> session_flags{};
    unsigned os_major = 0, os_minor = 0;
    // The elevation prompt's process (consent.exe) runs: a "Winlogon" input
    // desktop is then its secure desktop.
    bool elevation_prompt = false;
};

// What refused_readers() adds to the client's image name when it read while
// its chat window was not in front.
inline constexpr const char* NOT_UNDER_CHAT_WINDOW = "（聊天窗口不在前台）";

class Desktop {
public:
    virtual ~Desktop() = default;
    virtual std::string name() const = 0;  // "win32" or "sim"

    // --- keys (to whatever window has the keyboard focus) ---
    // Each releases a modifier that is down before it types, and leaves no
    // key down on any path, also when input is blocked half-way (then it
    // throws); see keys.h.
    virtual void press(Key key) = 0;
    virtual void chord(Chord chord) = 0;
    // A lone Alt tap: lets a background process take the foreground. The
    // window that has the foreground when it arrives enters its keyboard menu
    // unless it handles Alt itself.
    virtual void alt_tap() = 0;

    // --- clipboard ---
    // Afterwards the clipboard holds exactly this text (UTF-8 in, any Unicode).
    virtual void put_text(const std::string& utf8) = 0;
    // The clipboard's current text, "" when it holds none.
    virtual std::string get_text() = 0;
    // open -> empty -> one set of `format` with `data` -> close. The clipboard
    // is closed again on every path.
    virtual void write_clipboard(unsigned format, std::span<const std::uint8_t> data) = 0;
    // Delayed rendering: open -> empty -> `format` announced without data ->
    // close, by the service's own clipboard owner. The data is handed over
    // only when a program asks for it; that request is the proof the content
    // was read. A later write or offer replaces this one.
    virtual void offer_clipboard(unsigned format, ClipboardBytes data) = 0;
    // Waits until a program asked for the last offer's data (true), or the
    // offer was replaced or the timeout passed (false). Only a read by the
    // expected reader counts (set_clipboard_reader).
    virtual bool wait_offer_read(std::chrono::milliseconds timeout) = 0;
    // The process whose read of an offer is handed the data: `pid` itself or
    // a child process of it (a client may read through a helper process).
    // Any other reader gets nothing, the format stays announced for the
    // expected reader, and its image name is kept for refused_readers().
    // 0: nobody. Applies to the current offer and later ones.
    virtual void set_clipboard_reader(std::uint32_t pid);
    // The chat window the expected reader's read must happen under: a read
    // while another window has the foreground (another window of the client
    // included: it would paste there) gets nothing, like any other reader's,
    // and is listed by refused_readers() as the image name followed by
    // NOT_UNDER_CHAT_WINDOW. 0: the foreground is not looked at. Applies to the
    // current offer and later ones.
    virtual void set_clipboard_reader_window(WindowHandle w);
    // Image names of the readers refused since the last offer, in order.
    virtual std::vector<std::string> refused_readers();
    // Takes back what the last offer announced: when the service still owns
    // the clipboard it is emptied, so a late read gets nothing.
    virtual void withdraw_offer();

    // --- session ---
    virtual InputDesktopFacts input_desktop() = 0;

    // --- top-level windows ---
    // Every top-level window in Z order (the order EnumWindows gives).
    virtual std::vector<WindowInfo> enum_windows() = 0;
    virtual std::string window_title(WindowHandle w) = 0;
    // Per-thread COM start-up done before each activation.
    virtual void com_initialize() = 0;
    // The four window calls below never wait for the window's own thread, so
    // a window that has stopped answering cannot hold the caller.
    virtual void restore_window(WindowHandle w) = 0;         // ShowWindowAsync SW_RESTORE
    virtual void show_window(WindowHandle w);                // ShowWindowAsync SW_SHOW: a hidden window shows
    virtual void set_foreground_window(WindowHandle w) = 0;  // SetForegroundWindow
    virtual void bring_window_to_top(WindowHandle w) = 0;    // SetWindowPos HWND_TOP, asynchronous
    virtual void set_topmost(WindowHandle w, bool topmost) = 0;  // SetWindowPos, asynchronous
    virtual WindowHandle foreground_window() = 0;
    // Class, title and owning process of a window; throws for a window that
    // no longer exists.
    virtual WindowFacts describe_window(WindowHandle w);
    // Whether the window's thread answers a message within `timeout`
    // (SendMessageTimeout WM_NULL); false for a window that has stopped
    // answering. Throws for a window that no longer exists.
    virtual bool window_responds(WindowHandle w, std::chrono::milliseconds timeout) = 0;
    // Whether the window's thread has a focus window (GetGUIThreadInfo
    // hwndFocus): where its keys would land. A backend that cannot tell says
    // yes. Throws for a window that no longer exists.
    virtual bool has_focus_window(WindowHandle w);
    // Whether a menu loop would take the keys: on the window's thread, on the
    // foreground window's thread or on the thread of the focus window (a
    // client may open a pop-up menu on another of its threads): its keyboard
    // menu (a lone Alt), the system menu or a pop-up menu (GetGUIThreadInfo).
    virtual bool in_menu_mode(WindowHandle w) = 0;
    // Waits until the process that owns `w` has handled the input queued for
    // it and waits for more (WaitForInputIdle), at most `timeout`: a key
    // injected before the call has then been acted on (a lone Alt has opened
    // its menu). False on timeout; true from a backend that cannot tell (the
    // menu check that follows still looks); throws for a window that no
    // longer exists.
    virtual bool wait_input_idle(WindowHandle w, std::chrono::milliseconds timeout);
    // Sends WM_CANCELMODE to the menu's owner, waiting at most a moment for it;
    // throws when it could not be delivered.
    virtual void cancel_menu_mode(WindowHandle w) = 0;
    // Posts WM_CLOSE without waiting; throws when the post fails.
    virtual void post_close(WindowHandle w) = 0;

    // --- the user ---
    // How long ago the user last used the keyboard or the mouse
    // (GetLastInputInfo), not counting the keys the service typed itself;
    // empty when the backend cannot tell.
    virtual std::optional<std::chrono::milliseconds> user_idle_time();

    // --- processes ---
    virtual std::vector<std::string> process_names() = 0;

    // --- session ---
    virtual bool is_admin() = 0;
    // ShellExecuteW(nullptr, "runas", exe, params, nullptr, SW_SHOWNORMAL);
    // returns the call's result read as an integer.
    virtual long long shell_execute_runas(const std::string& exe, const std::string& params) = 0;
    // A native message box kept on top, owned by a hidden topmost window;
    // returns when the user closes it.
    virtual void error_box(const std::string& title, const std::string& text) = 0;
    virtual void info_box(const std::string& title, const std::string& text) = 0;
};

// The composition root's choice: "win32" (only in the Windows build) or "sim".
std::unique_ptr<Desktop> make_desktop(std::string_view backend);

// The desktop the running service uses, set once at start by the runtime
// (service/runtime.h); read before that, it throws SlotError.
Desktop& desktop();
ProcessSlot<std::unique_ptr<Desktop>>& desktop_slot();

// The backend name used when QUILLPOST_DESKTOP is not set.
std::string_view default_backend();

}  // namespace qp::platform
