#include "platform/win32/win32Desktop.h"

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <objbase.h>
#include <wtsapi32.h>

#include <cstring>
#include <cwchar>
#include <mutex>
#include <optional>

#include "platform/keys.h"
#include "platform/utf.h"
#include "platform/win32/clipboardOwner.h"
#include "platform/win32/win32Api.h"

namespace qp::platform {
namespace {
using win32::wide;

// The handle as HWND, or an error naming `call` when the window is gone.
HWND existing(WindowHandle w, const char* call) {
    const HWND h = win32::to_hwnd(w);
    if (!IsWindow(h)) win32::fail(call, ERROR_INVALID_WINDOW_HANDLE);
    return h;
}

// RAII for a window class + hidden topmost owner of message boxes.
class HiddenTopmostOwner {
public:
    HiddenTopmostOwner() {
        hwnd_ = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0,
                                nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
        if (hwnd_) SetWindowPos(hwnd_, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    }
    ~HiddenTopmostOwner() {
        if (hwnd_) DestroyWindow(hwnd_);
    }
    HWND get() const { return hwnd_; }

private:
    HWND hwnd_ = nullptr;
};

void message_box(const std::string& title, const std::string& text, UINT kind) {
    HiddenTopmostOwner owner;
    const int r = MessageBoxW(owner.get(), wide(text).c_str(), wide(title).c_str(), kind | MB_OK | MB_TOPMOST);
    if (r == 0) throw DesktopError("MessageBoxW failed, error " + std::to_string(GetLastError()));
}

// SendInput and GetAsyncKeyState, and the user's last input apart from ours.
//
// GetLastInputInfo counts injected input like any other, so the keyboard
// keeps the user's last input time as it was before each of its own
// injections: a last input no later than our last injection (plus a little
// for the system to stamp it) is ours, and the user's is the one seen before
// it. Input the user gives within that little while after our keys counts as
// ours; the next look sees what follows.
class Win32Keyboard final : public Keyboard {
public:
    std::size_t send(std::span<const KeyEvent> events) override {
        if (events.empty()) return 0;
        std::vector<INPUT> in;
        in.reserve(events.size());
        for (const KeyEvent& e : events) in.push_back(win32::key_event(e.vk, e.up));
        std::lock_guard lk(m_);
        note_user_input();
        const UINT sent = SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT));
        ours_ = GetTickCount();
        injected_ = true;
        return sent;
    }
    bool is_down(std::uint16_t vk) override { return (GetAsyncKeyState(vk) & 0x8000) != 0; }

    std::optional<std::chrono::milliseconds> user_idle_time() {
        std::lock_guard lk(m_);
        note_user_input();
        if (!user_) return std::nullopt;
        return std::chrono::milliseconds(static_cast<DWORD>(GetTickCount() - *user_));
    }

private:
    static constexpr DWORD kOwnStamp = 100;  // ms the system may take to stamp our keys

    void note_user_input() {
        LASTINPUTINFO li{};
        li.cbSize = sizeof li;
        if (!GetLastInputInfo(&li)) return;
        if (!injected_ || static_cast<LONG>(li.dwTime - ours_) > static_cast<LONG>(kOwnStamp)) user_ = li.dwTime;
    }

    std::mutex m_;
    DWORD ours_ = 0;              // tick count right after our last injection
    bool injected_ = false;
    std::optional<DWORD> user_;  // tick count of the user's last input
};

const char* key_name(Key key) {
    return key == Key::Enter ? "Enter" : key == Key::Backspace ? "Backspace" : "Esc";
}

// WTSQuerySessionInformationW's WTSSessionInfoEx answer, level 1, as far as
// it is read here (the mingw headers lack it).
constexpr int kWtsSessionInfoEx = 25;
struct WtsInfoExLevel1 {
    DWORD level;
    alignas(8) ULONG session_id;
    INT session_state;
    LONG session_flags;  // 0 locked, 1 unlocked, -1 unknown
};

class Win32Desktop final : public Desktop {
    std::mutex owner_m_;
    std::unique_ptr<win32::ClipboardOwner> owner_;

    DWORD reader_ = 0;  // carried over to a new owner
    HWND reader_window_ = nullptr;

    // A new owner when the last one's window is gone, so one lost thread does
    // not end every later paste.
    win32::ClipboardOwner& owner() {
        std::lock_guard lk(owner_m_);
        if (!owner_ || !owner_->alive()) {
            owner_ = std::make_unique<win32::ClipboardOwner>();
            owner_->set_reader(reader_);
            owner_->set_reader_window(reader_window_);
        }
        return *owner_;
    }

public:
    std::string name() const override { return "win32"; }

    // --- keys: SendInput, to whatever window has the keyboard focus ---------

    void press(Key key) override { type_keys(keyboard_, key_events(key), key_name(key)); }

    void chord(Chord c) override { type_keys(keyboard_, chord_events(c), c == Chord::CtrlV ? "Ctrl+V" : "Ctrl+A"); }

    // The lone Alt tap: a synthesised key event makes this process the last
    // one to have received input, which lifts the foreground lock for the
    // SetForegroundWindow that follows. (WScript.Shell's SendKeys "%" sends the
    // same two events; Wine answers it with E_NOTIMPL, SendInput works on both.)
    void alt_tap() override { type_keys(keyboard_, alt_tap_events(), "Alt"); }

    // --- clipboard: open -> empty -> set -> close --------------------------

    void put_text(const std::string& utf8) override {
        const std::u16string text = utf8_to_utf16(utf8);
        std::vector<std::uint8_t> bytes((text.size() + 1) * sizeof(char16_t), 0);
        std::memcpy(bytes.data(), text.data(), text.size() * sizeof(char16_t));
        write_clipboard(CF_UNICODETEXT, bytes);
    }

    std::string get_text() override {
        win32::ClipboardGuard clipboard;
        if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) {
            clipboard.close();
            return "";
        }
        const HANDLE h = GetClipboardData(CF_UNICODETEXT);
        if (!h) win32::fail("GetClipboardData");
        std::string text;
        {
            win32::GlobalLockGuard lock(h);
            const auto* p = static_cast<const wchar_t*>(lock.data());
            const std::size_t max_chars = lock.size() / sizeof(wchar_t);
            std::size_t n = 0;
            while (n < max_chars && p[n] != L'\0') ++n;
            text = win32::narrow(p, n);
        }
        clipboard.close();
        return text;
    }

    void write_clipboard(unsigned format, std::span<const std::uint8_t> data) override {
        win32::GlobalMemory memory(data.size());
        {
            win32::GlobalLockGuard lock(memory.get());
            if (!data.empty()) std::memcpy(lock.data(), data.data(), data.size());
        }
        win32::ClipboardGuard clipboard;  // closed again on every path
        win32::empty_clipboard();
        win32::set_clipboard_data(format, memory);
        win32::set_private_formats();
        clipboard.close();
    }

    void offer_clipboard(unsigned format, ClipboardBytes data) override {
        owner().offer(format, std::move(data));
    }

    bool wait_offer_read(std::chrono::milliseconds timeout) override { return owner().wait_read(timeout); }

    void set_clipboard_reader(std::uint32_t pid) override {
        {
            std::lock_guard lk(owner_m_);
            reader_ = pid;
        }
        owner().set_reader(pid);
    }

    void set_clipboard_reader_window(WindowHandle w) override {
        {
            std::lock_guard lk(owner_m_);
            reader_window_ = win32::to_hwnd(w);
        }
        owner().set_reader_window(win32::to_hwnd(w));
    }

    std::vector<std::string> refused_readers() override { return owner().refused(); }

    void withdraw_offer() override { owner().withdraw(); }

    // The session's lock state (WTS_SESSIONSTATE_LOCK / _UNLOCK, Windows 8 and
    // later; Windows 7 reports them swapped, and Wine does not implement the
    // query, which leaves the answer to the input desktop) and the name of the
    // desktop that receives input: "Default" for the user's own, "Winlogon"
    // for the lock screen and the secure desktop of elevation prompts,
    // "Screen-saver". A process outside the secure desktop cannot open it, so
    // a failed OpenInputDesktop means the input is out of our reach.
    InputDesktopFacts input_desktop() override {
        InputDesktopFacts facts;
        LPWSTR buffer = nullptr;
        DWORD bytes = 0;
        if (WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION,
                                        static_cast<WTS_INFO_CLASS>(kWtsSessionInfoEx), &buffer, &bytes)) {
            if (buffer && bytes >= sizeof(WtsInfoExLevel1)) {
                const auto* info = reinterpret_cast<const WtsInfoExLevel1*>(buffer);
                if (info->level == 1) facts.session_flags = info->session_flags;  // read with the OS version
            }
            WTSFreeMemory(buffer);
        }
        os_version(facts.os_major, facts.os_minor);
        try {
            for (const auto& p : win32::process_snapshot()) {
                std::string image = p.image;
                for (char& c : image) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
                facts.elevation_prompt = facts.elevation_prompt || image == "consent.exe";
            }
        } catch (const DesktopError&) {
            // no process list: the prompt is not known to run
        }
        if (HDESK desk = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS)) {
            wchar_t name[256] = {};
            DWORD needed = 0;
            if (GetUserObjectInformationW(desk, UOI_NAME, name, sizeof name - sizeof(wchar_t), &needed))
                facts.desktop_name = win32::narrow(name, wcsnlen(name, 255));
            CloseDesktop(desk);
        }
        return facts;
    }

    // --- top-level windows -------------------------------------------------

    std::vector<WindowInfo> enum_windows() override {
        std::vector<HWND> handles;
        SetLastError(ERROR_SUCCESS);
        const BOOL ok = EnumWindows(
            [](HWND h, LPARAM p) -> BOOL {
                reinterpret_cast<std::vector<HWND>*>(p)->push_back(h);
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&handles));
        // The callback never stops early, so FALSE with an error code is a
        // real failure (FALSE with 0 only means "no windows").
        if (!ok && GetLastError() != ERROR_SUCCESS) win32::fail("EnumWindows");
        std::vector<WindowInfo> out;
        out.reserve(handles.size());
        for (HWND h : handles)
            out.push_back({win32::from_hwnd(h), win32::class_name_of(h), win32::window_text_of(h),
                           IsWindowVisible(h) != FALSE});
        return out;
    }

    std::string window_title(WindowHandle w) override { return win32::window_text_of(win32::to_hwnd(w)); }

    // Which results count as errors in the activation sequence (each one
    // ends the sequence; the foreground check decides success either way):
    // - CoInitialize: any failure except RPC_E_CHANGED_MODE (COM already runs
    //   multithreaded on this thread, which serves as well);
    // - the Alt tap: SendInput inserting fewer events than given;
    // - ShowWindowAsync: its result says little (for a window of this thread
    //   it is the previous visibility), so the handle is checked with IsWindow
    //   first: a window that no longer exists is an error here and in every
    //   later step;
    // - SetForegroundWindow: FALSE is Windows refusing the foreground change,
    //   not an error;
    // - the three SetWindowPos calls: FALSE is an error.
    // None of them waits for the window's thread (see win32Api.h).
    void com_initialize() override {
        const HRESULT hr = CoInitialize(nullptr);
        if (FAILED(hr) && hr != RPC_E_CHANGED_MODE) win32::fail("CoInitialize", static_cast<DWORD>(hr));
    }

    void restore_window(WindowHandle w) override {
        const HWND h = existing(w, "ShowWindowAsync");
        ShowWindowAsync(h, SW_RESTORE);
    }

    // A client closed to its tray keeps its main window hidden; showing it is
    // what a click on the tray icon does.
    void show_window(WindowHandle w) override {
        const HWND h = existing(w, "ShowWindowAsync");
        ShowWindowAsync(h, SW_SHOW);
    }

    void set_foreground_window(WindowHandle w) override {
        SetForegroundWindow(existing(w, "SetForegroundWindow"));
    }

    // BringWindowToTop is SetWindowPos(HWND_TOP) that waits; this one posts.
    void bring_window_to_top(WindowHandle w) override {
        if (!SetWindowPos(existing(w, "SetWindowPos"), HWND_TOP, 0, 0, 0, 0,
                          SWP_NOMOVE | SWP_NOSIZE | SWP_ASYNCWINDOWPOS))
            win32::fail("SetWindowPos");
    }

    void set_topmost(WindowHandle w, bool topmost) override {
        if (!SetWindowPos(existing(w, "SetWindowPos"), topmost ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                          SWP_NOMOVE | SWP_NOSIZE | SWP_ASYNCWINDOWPOS))
            win32::fail("SetWindowPos");
    }

    WindowHandle foreground_window() override { return win32::from_hwnd(GetForegroundWindow()); }

    WindowFacts describe_window(WindowHandle w) override {
        const HWND h = existing(w, "GetWindowThreadProcessId");
        DWORD pid = 0;
        if (!GetWindowThreadProcessId(h, &pid)) win32::fail("GetWindowThreadProcessId");
        WindowFacts f{w, win32::class_name_of(h), win32::window_text_of(h), pid, {}};
        for (const auto& p : win32::process_snapshot())
            if (p.pid == pid) {
                f.image = p.image;
                break;
            }
        return f;
    }

    bool window_responds(WindowHandle w, std::chrono::milliseconds timeout) override {
        const HWND h = existing(w, "SendMessageTimeoutW");
        DWORD_PTR result = 0;
        SetLastError(ERROR_SUCCESS);
        if (SendMessageTimeoutW(h, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, static_cast<UINT>(timeout.count()), &result))
            return true;
        const DWORD error = GetLastError();
        // A timeout (or a hung window, which sets no error) is the answer;
        // a window that died meanwhile is an error.
        if (error == ERROR_TIMEOUT || error == ERROR_SUCCESS) return false;
        win32::fail("SendMessageTimeoutW", error);
    }

    // WaitForInputIdle on the window's process: it returns once a GUI thread
    // of the process waits for input with none queued. A process that has
    // no message queue (WAIT_FAILED) cannot tell.
    bool wait_input_idle(WindowHandle w, std::chrono::milliseconds timeout) override {
        const HWND h = existing(w, "GetWindowThreadProcessId");
        DWORD pid = 0;
        if (!GetWindowThreadProcessId(h, &pid)) win32::fail("GetWindowThreadProcessId");
        HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, pid);
        if (!process) process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
        if (!process) return false;
        const DWORD r = WaitForInputIdle(process, static_cast<DWORD>(timeout.count()));
        CloseHandle(process);
        return r == 0;
    }

    std::optional<std::chrono::milliseconds> user_idle_time() override { return keyboard_.user_idle_time(); }

    // Any window of the thread that has the focus, a child control included;
    // a thread whose windows all lost the focus reports none.
    bool has_focus_window(WindowHandle w) override {
        return win32::gui_thread_info(existing(w, "GetGUIThreadInfo")).hwndFocus != nullptr;
    }

    bool in_menu_mode(WindowHandle w) override { return menu_thread(existing(w, "GetGUIThreadInfo")).has_value(); }

    // The menu loop runs inside the owner's thread and still takes sent
    // messages, so a short timeout is plenty; the owner ends the loop in
    // DefWindowProc.
    void cancel_menu_mode(WindowHandle w) override {
        const HWND h = existing(w, "SendMessageTimeoutW");
        const GUITHREADINFO info = menu_thread(h).value_or(win32::gui_thread_info(h));
        const HWND owner = info.hwndMenuOwner ? info.hwndMenuOwner : h;
        DWORD_PTR result = 0;
        if (!SendMessageTimeoutW(owner, WM_CANCELMODE, 0, 0, SMTO_ABORTIFHUNG, 500, &result))
            win32::fail("SendMessageTimeoutW(WM_CANCELMODE)");
    }

    void post_close(WindowHandle w) override {
        if (!PostMessageW(win32::to_hwnd(w), WM_CLOSE, 0, 0)) win32::fail("PostMessageW");
    }

    // --- processes: a Toolhelp32 snapshot -----------------------------------

    std::vector<std::string> process_names() override {
        std::vector<std::string> names;
        for (auto& p : win32::process_snapshot()) names.push_back(std::move(p.image));
        return names;
    }

    bool is_admin() override { return IsUserAnAdmin() != FALSE; }

    long long shell_execute_runas(const std::string& exe, const std::string& params) override {
        const HINSTANCE r = ShellExecuteW(nullptr, L"runas", wide(exe).c_str(), wide(params).c_str(), nullptr,
                                          SW_SHOWNORMAL);
        return static_cast<long long>(reinterpret_cast<INT_PTR>(r));
    }

    void error_box(const std::string& title, const std::string& text) override {
        message_box(title, text, MB_ICONERROR);
    }
    void info_box(const std::string& title, const std::string& text) override {
        message_box(title, text, MB_ICONINFORMATION);
    }

private:
    // The thread whose menu loop would take the keys: the window's own, the
    // foreground window's, or the focus window's (a client may open a pop-up
    // menu on another of its threads). Nothing when no menu loop runs.
    static std::optional<GUITHREADINFO> menu_thread(HWND h) {
        const auto in_menu = [](const GUITHREADINFO& i) {
            return (i.flags & (GUI_INMENUMODE | GUI_SYSTEMMENUMODE | GUI_POPUPMENUMODE)) != 0;
        };
        const auto of_thread = [](DWORD thread) -> std::optional<GUITHREADINFO> {
            GUITHREADINFO info{};
            info.cbSize = sizeof(info);
            if (!GetGUIThreadInfo(thread, &info)) return std::nullopt;  // 0: the foreground thread
            return info;
        };
        const GUITHREADINFO own = win32::gui_thread_info(h);
        if (in_menu(own)) return own;
        std::vector<HWND> focus{own.hwndFocus};
        if (const auto fg = of_thread(0)) {
            if (in_menu(*fg)) return fg;
            focus.push_back(fg->hwndFocus);
        }
        for (const HWND f : focus) {
            if (!f) continue;
            if (const DWORD t = GetWindowThreadProcessId(f, nullptr))
                if (const auto info = of_thread(t); info && in_menu(*info)) return info;
        }
        return std::nullopt;
    }

    // RtlGetVersion tells the real version; GetVersionEx answers what the
    // manifest claims to support.
    static void os_version(unsigned& major, unsigned& minor) {
        using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
        OSVERSIONINFOW v{};
        v.dwOSVersionInfoSize = sizeof(v);
        const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        const auto fn = ntdll ? reinterpret_cast<RtlGetVersionFn>(
                                    reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                              : nullptr;
        if (fn && fn(&v) == 0) {
            major = v.dwMajorVersion;
            minor = v.dwMinorVersion;
        }
    }

    Win32Keyboard keyboard_;
};

}  // namespace

std::unique_ptr<Desktop> make_win32_desktop() { return std::make_unique<Win32Desktop>(); }

}  // namespace qp::platform
