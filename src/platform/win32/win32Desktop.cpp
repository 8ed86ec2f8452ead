#include "platform/win32/win32Desktop.h"

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include "platform/utf.h"

namespace qp::platform {
namespace {

std::wstring wide(const std::string& s) {
    const std::u16string u = utf8_to_utf16(s);
    return std::wstring(u.begin(), u.end());
}

[[noreturn]] void not_yet(const char* what) {
    throw DesktopError(std::string(what) + ": not available in this build yet");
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

class Win32Desktop final : public Desktop {
public:
    std::string name() const override { return "win32"; }

    void press(Key) override { not_yet("press"); }
    void chord(Chord) override { not_yet("chord"); }
    void alt_tap() override { not_yet("alt_tap"); }
    void put_text(const std::string&) override { not_yet("put_text"); }
    std::string get_text() override { not_yet("get_text"); }
    void write_clipboard(unsigned, std::span<const std::uint8_t>) override { not_yet("write_clipboard"); }
    std::vector<WindowInfo> enum_windows() override { not_yet("enum_windows"); }
    std::string window_title(WindowHandle) override { not_yet("window_title"); }
    void com_initialize() override { not_yet("com_initialize"); }
    void restore_window(WindowHandle) override { not_yet("restore_window"); }
    void set_foreground_window(WindowHandle) override { not_yet("set_foreground_window"); }
    void bring_window_to_top(WindowHandle) override { not_yet("bring_window_to_top"); }
    void set_topmost(WindowHandle, bool) override { not_yet("set_topmost"); }
    WindowHandle foreground_window() override { not_yet("foreground_window"); }
    void post_close(WindowHandle) override { not_yet("post_close"); }
    std::vector<std::string> process_names() override { not_yet("process_names"); }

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
};

}  // namespace

std::unique_ptr<Desktop> make_win32_desktop() { return std::make_unique<Win32Desktop>(); }

}  // namespace qp::platform
