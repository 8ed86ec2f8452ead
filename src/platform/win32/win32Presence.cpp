#include "platform/win32/win32Presence.h"

#include <windows.h>
#include <shellapi.h>
#include <objbase.h>

#include <algorithm>
#include <cwchar>
#include <utility>
#include <mutex>

#include "platform/utf.h"

namespace qp::platform {
namespace {

std::wstring to_wide(const std::string& utf8) {
    const std::u16string s = utf8_to_utf16(utf8);
    return std::wstring(s.begin(), s.end());
}

[[noreturn]] void fail(const char* call) {
    throw PresenceError(std::string(call) + " failed, error " + std::to_string(GetLastError()));
}

constexpr UINT kTrayCallback = WM_APP + 1;  // mouse events on the icon
constexpr UINT kTrayStop = WM_APP + 2;      // ends the icon's loop
constexpr UINT kIconId = 1;
constexpr wchar_t kWindowClass[] = L"QuillpostTrayWindow";

// Builds an icon handle from RGBA pixels: a 32-bit top-down colour bitmap
// with alpha and an all-opaque mask.
HICON icon_from_picture(const TrayPicture& p) {
    BITMAPV5HEADER bi{};
    bi.bV5Size = sizeof(bi);
    bi.bV5Width = p.width;
    bi.bV5Height = -p.height;  // top-down rows
    bi.bV5Planes = 1;
    bi.bV5BitCount = 32;
    bi.bV5Compression = BI_BITFIELDS;
    bi.bV5RedMask = 0x00FF0000;
    bi.bV5GreenMask = 0x0000FF00;
    bi.bV5BlueMask = 0x000000FF;
    bi.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HBITMAP colour = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS, &bits, nullptr, 0);
    ReleaseDC(nullptr, screen);
    if (!colour || !bits) fail("CreateDIBSection");
    auto* out = static_cast<std::uint8_t*>(bits);
    const std::size_t n = static_cast<std::size_t>(p.width) * p.height;
    for (std::size_t i = 0; i < n; ++i) {
        out[4 * i + 0] = p.rgba[4 * i + 2];  // B
        out[4 * i + 1] = p.rgba[4 * i + 1];  // G
        out[4 * i + 2] = p.rgba[4 * i + 0];  // R
        out[4 * i + 3] = p.rgba[4 * i + 3];  // A
    }
    HBITMAP mask = CreateBitmap(p.width, p.height, 1, 1, nullptr);
    if (!mask) {
        DeleteObject(colour);
        fail("CreateBitmap");
    }
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmMask = mask;
    info.hbmColor = colour;
    HICON icon = CreateIconIndirect(&info);
    DeleteObject(mask);
    DeleteObject(colour);
    if (!icon) fail("CreateIconIndirect");
    return icon;
}

// One notification-area icon owned by a hidden window on the thread that
// runs it. Its menu is a pop-up menu shown on that thread; the chosen entry's
// action runs there too.
class Win32TrayIcon final : public TrayIcon {
public:
    explicit Win32TrayIcon(std::string identifier) : identifier_(std::move(identifier)) {}
    ~Win32TrayIcon() override {
        stop();
        if (icon_) DestroyIcon(icon_);
    }

    std::string identifier() const override { return identifier_; }

    void set_picture(TrayPicture picture) override {
        if (picture.width <= 0 || picture.height <= 0 ||
            picture.rgba.size() != static_cast<std::size_t>(picture.width) * picture.height * 4)
            throw PresenceError("tray picture has no pixels or the wrong size");
        HICON icon = icon_from_picture(picture);
        std::lock_guard lk(m_);
        if (icon_) DestroyIcon(icon_);
        icon_ = icon;
        if (added_) notify(NIM_MODIFY);
    }

    void set_title(const std::string& utf8) override {
        std::lock_guard lk(m_);
        title_ = to_wide(utf8);
        if (added_) notify(NIM_MODIFY);
    }

    void set_menu(std::vector<MenuEntry> entries) override {
        std::lock_guard lk(m_);
        menu_ = std::move(entries);
    }

    void run() override {
        {
            std::lock_guard lk(m_);
            if (stopped_) return;
            if (!icon_) throw PresenceError("tray icon has no picture");
        }
        // Menu actions may open the browser through the shell, which wants
        // a single-threaded apartment on the calling thread.
        const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        struct ComGuard {
            bool on;
            ~ComGuard() { if (on) CoUninitialize(); }
        } com_guard{SUCCEEDED(com)};
        register_class();
        taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
        // A hidden top-level window rather than a message-only one: only
        // top-level windows hear "TaskbarCreated" when the shell restarts.
        HWND hwnd = CreateWindowExW(0, kWindowClass, to_wide(identifier_).c_str(), WS_OVERLAPPED, 0, 0, 0, 0,
                                    nullptr, nullptr, GetModuleHandleW(nullptr), this);
        if (!hwnd) fail("CreateWindowExW");
        {
            std::lock_guard lk(m_);
            if (stopped_) {
                DestroyWindow(hwnd);
                return;
            }
            hwnd_ = hwnd;
            added_ = notify(NIM_ADD);
        }
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        std::lock_guard lk(m_);
        if (added_) notify(NIM_DELETE);
        added_ = false;
        if (hwnd_) DestroyWindow(hwnd_);
        hwnd_ = nullptr;
    }

    bool show_balloon(const std::string& title, const std::string& text, bool warning) override {
        std::lock_guard lk(m_);
        if (!added_ || stopped_) return false;
        NOTIFYICONDATAW nid{};
        nid.cbSize = sizeof(nid);
        nid.hWnd = hwnd_;
        nid.uID = kIconId;
        nid.uFlags = NIF_INFO;
        const std::wstring t = to_wide(title), body = to_wide(text);
        wcsncpy(nid.szInfoTitle, t.c_str(), sizeof(nid.szInfoTitle) / sizeof(nid.szInfoTitle[0]) - 1);
        wcsncpy(nid.szInfo, body.c_str(), sizeof(nid.szInfo) / sizeof(nid.szInfo[0]) - 1);
        nid.dwInfoFlags = warning ? NIIF_WARNING : NIIF_INFO;
        return Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
    }

    void stop() override {
        std::lock_guard lk(m_);
        stopped_ = true;
        // Removing the icon does not need the owning thread, so it is gone
        // when this returns even if the process ends right after.
        if (added_) notify(NIM_DELETE);
        added_ = false;
        if (hwnd_) PostMessageW(hwnd_, kTrayStop, 0, 0);
    }

private:
    static void register_class() {
        static std::once_flag once;
        std::call_once(once, [] {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof(wc);
            wc.lpfnWndProc = &Win32TrayIcon::window_proc;
            wc.hInstance = GetModuleHandleW(nullptr);
            wc.lpszClassName = kWindowClass;
            if (!RegisterClassExW(&wc)) fail("RegisterClassExW");
        });
    }

    // Caller holds m_.
    bool notify(DWORD what) {
        NOTIFYICONDATAW nid{};
        nid.cbSize = sizeof(nid);
        nid.hWnd = hwnd_;
        nid.uID = kIconId;
        if (what != NIM_DELETE) {
            nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
            nid.uCallbackMessage = kTrayCallback;
            nid.hIcon = icon_;
            wcsncpy(nid.szTip, title_.c_str(), sizeof(nid.szTip) / sizeof(nid.szTip[0]) - 1);
        }
        return Shell_NotifyIconW(what, &nid) != FALSE;
    }

    void show_menu(HWND hwnd) {
        std::vector<MenuEntry> entries;
        {
            std::lock_guard lk(m_);
            entries = menu_;
        }
        if (entries.empty()) return;
        HMENU menu = CreatePopupMenu();
        if (!menu) return;
        for (std::size_t i = 0; i < entries.size(); ++i)
            AppendMenuW(menu, MF_STRING, static_cast<UINT_PTR>(i + 1), to_wide(entries[i].text).c_str());
        POINT at{};
        GetCursorPos(&at);
        // The menu closes when the user clicks elsewhere only if its owner
        // is the foreground window.
        SetForegroundWindow(hwnd);
        const UINT chosen = static_cast<UINT>(TrackPopupMenuEx(
            menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, hwnd, nullptr));
        PostMessageW(hwnd, WM_NULL, 0, 0);
        DestroyMenu(menu);
        if (chosen == 0 || chosen > entries.size()) return;
        const MenuEntry& entry = entries[chosen - 1];
        if (!entry.action) return;
        try {
            entry.action(*this, entry.text);
        } catch (...) {
            // The action reports its own failures; the icon keeps running.
        }
    }

    static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == WM_NCCREATE) {
            auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
        }
        auto* self = reinterpret_cast<Win32TrayIcon*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (self) {
            if (msg == kTrayCallback) {
                const UINT mouse = LOWORD(lp);
                if (mouse == WM_RBUTTONUP || mouse == WM_CONTEXTMENU) self->show_menu(hwnd);
                return 0;
            }
            if (msg == kTrayStop) {
                PostQuitMessage(0);
                return 0;
            }
            if (msg == self->taskbar_created_ && msg != 0) {
                // The shell restarted: show the icon again.
                std::lock_guard lk(self->m_);
                if (!self->stopped_) self->added_ = self->notify(NIM_ADD);
                return 0;
            }
        }
        return DefWindowProcW(hwnd, msg, wp, lp);
    }

    const std::string identifier_;
    std::mutex m_;
    HICON icon_ = nullptr;
    std::wstring title_;
    std::vector<MenuEntry> menu_;
    HWND hwnd_ = nullptr;
    bool added_ = false;
    bool stopped_ = false;
    UINT taskbar_created_ = 0;
};

// --- question box ----------------------------------------------------------
// MessageBoxW has no time limit and no button texts of our choosing. Its modal
// loop dispatches the thread's timer messages, so a thread timer can end the
// box (EndDialog); a thread-local CBT hook sees the box window when it is
// activated and renames its two buttons.

struct QuestionBox {
    std::wstring yes_text, no_text;
    ULONGLONG deadline = 0;
    HWND box = nullptr;
    bool timed_out = false;
    HHOOK hook = nullptr;
    const std::function<void()>* shown = nullptr;  // run once, on the first tick after the box appeared
};
thread_local QuestionBox* t_question = nullptr;

constexpr UINT kQuestionTick = 200;  // ms between looks at the deadline

LRESULT CALLBACK question_hook(int code, WPARAM wparam, LPARAM lparam) {
    QuestionBox* q = t_question;
    if (code == HCBT_ACTIVATE && q && !q->box) {
        const HWND h = reinterpret_cast<HWND>(wparam);
        wchar_t cls[16] = {};
        GetClassNameW(h, cls, 16);
        if (std::wcscmp(cls, L"#32770") == 0) {  // the dialog class message boxes use
            q->box = h;
            SetDlgItemTextW(h, IDYES, q->yes_text.c_str());
            SetDlgItemTextW(h, IDNO, q->no_text.c_str());
        }
    }
    return CallNextHookEx(q ? q->hook : nullptr, code, wparam, lparam);
}

void CALLBACK question_tick(HWND, UINT, UINT_PTR, DWORD) {
    QuestionBox* q = t_question;
    if (q && q->box && q->shown) {
        const auto* shown = std::exchange(q->shown, nullptr);
        if (*shown) (*shown)();
    }
    if (q && q->box && !q->timed_out && GetTickCount64() >= q->deadline) {
        q->timed_out = true;
        // A lone Alt on the box leaves its system menu in menu mode; that
        // loop still dispatches this timer but holds the dialog's own loop
        // until the menu closes, so EndDialog alone would wait for a click.
        EndMenu();
        EndDialog(q->box, IDCANCEL);
    }
}

std::optional<bool> ask_question(const std::string& title, const std::string& text, const std::string& yes_text,
                                 const std::string& no_text, std::chrono::milliseconds limit,
                                 const std::function<void()>& shown) {
    QuestionBox q;
    q.shown = &shown;
    q.yes_text = to_wide(yes_text);
    q.no_text = to_wide(no_text);
    q.deadline = GetTickCount64() + static_cast<ULONGLONG>(std::max<long long>(0, limit.count()));
    q.hook = SetWindowsHookExW(WH_CBT, question_hook, nullptr, GetCurrentThreadId());
    t_question = &q;
    const UINT_PTR timer = SetTimer(nullptr, 0, kQuestionTick, question_tick);
    // A hidden topmost owner keeps the box above other windows.
    HWND owner = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                                 nullptr, GetModuleHandleW(nullptr), nullptr);
    if (owner) SetWindowPos(owner, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    const int r = MessageBoxW(owner, to_wide(text).c_str(), to_wide(title).c_str(),
                              MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2 | MB_TOPMOST | MB_SETFOREGROUND);
    const DWORD error = GetLastError();
    if (timer) KillTimer(nullptr, timer);
    t_question = nullptr;
    if (q.hook) UnhookWindowsHookEx(q.hook);
    if (owner) DestroyWindow(owner);
    if (q.shown && *q.shown) (*q.shown)();  // the box ended before a tick saw it
    if (r == 0) throw PresenceError("MessageBoxW failed, error " + std::to_string(error));
    if (q.timed_out) return std::nullopt;
    return r == IDYES;
}

class Win32Presence final : public Presence {
public:
    std::uint32_t set_thread_execution_state(std::uint32_t flags) override {
        return static_cast<std::uint32_t>(SetThreadExecutionState(static_cast<EXECUTION_STATE>(flags)));
    }

    bool get_stdin_console_mode(std::uint32_t& mode) override {
        HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        DWORD m = 0;
        if (in == INVALID_HANDLE_VALUE || in == nullptr || !GetConsoleMode(in, &m)) return false;
        mode = m;
        return true;
    }

    bool set_stdin_console_mode(std::uint32_t mode) override {
        HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        if (in == INVALID_HANDLE_VALUE || in == nullptr) return false;
        return SetConsoleMode(in, mode) != FALSE;
    }

    std::shared_ptr<TrayIcon> make_tray_icon(const std::string& identifier) override {
        return std::make_shared<Win32TrayIcon>(identifier);
    }

    void open_in_browser(const std::string& url) override {
        const auto r = reinterpret_cast<INT_PTR>(
            ShellExecuteW(nullptr, L"open", to_wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
        if (r <= 32) throw PresenceError("ShellExecuteW open failed, code " + std::to_string(r));
    }

    std::optional<bool> ask(const std::string& title, const std::string& text, const std::string& yes_text,
                            const std::string& no_text, std::chrono::milliseconds limit,
                            const std::function<void()>& shown) override {
        return ask_question(title, text, yes_text, no_text, limit, shown);
    }
};

}  // namespace

std::unique_ptr<Presence> make_win32_presence() { return std::make_unique<Win32Presence>(); }

}  // namespace qp::platform
