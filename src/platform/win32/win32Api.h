// Thin snake_case wrappers over the Win32 calls the desktop backend makes,
// with RAII owners for the handles they give out. Each wrapper throws
// DesktopError with the call's name and GetLastError() when the call reports
// a failure; nothing here decides policy.
//
// Notes on how Win32 really behaves (checked on Windows and under Wine):
// - GetWindowTextW reads another process's caption from the cache, but for a
//   window of this process it sends WM_GETTEXT and waits for the owning thread
//   (a tray or message-box thread that is not pumping hangs it);
//   InternalGetWindowText reads the cache for every window.
// - IsWindowVisible is true for a minimised window: WS_VISIBLE stays set.
// - SetForegroundWindow returns FALSE when the foreground lock refuses the
//   change; a preceding synthesised key (the lone Alt) lifts that lock.
// - ShowWindow returns the previous visibility, not success.
// - OpenClipboard fails while another process holds the clipboard open;
//   holding it is brief, so a short retry is the usual cure.
// - After SetClipboardData succeeds the memory belongs to the system: do not
//   free it. On failure it is still ours.
// - SendInput returns how many events it inserted; fewer than asked means
//   input was blocked (UIPI or BlockInput), and GetLastError says why. Keys
//   that went down before the block stay down until a key-up comes.
// - ShowWindow, BringWindowToTop and a plain SetWindowPos on another thread's
//   window send it messages and wait for its thread: a window that has stopped
//   answering holds the caller for good. ShowWindowAsync and SetWindowPos with
//   SWP_ASYNCWINDOWPOS post the request instead; SetForegroundWindow does not
//   wait for the other thread either.
// - SendMessageTimeout with SMTO_ABORTIFHUNG returns at once for a window
//   Windows already counts as hung, else after the timeout at the latest.
// - A lone Alt (down and up with no key between) reaching a window that leaves
//   keys to DefWindowProc opens its keyboard menu (WM_SYSCOMMAND SC_KEYMENU);
//   the thread then runs a menu loop that eats every key until Esc, Alt or
//   WM_CANCELMODE ends it. GetGUIThreadInfo shows that loop in its flags.
#pragma once

#include <windows.h>
#include <tlhelp32.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>
#include <cwchar>

#include "platform/desktop.h"
#include "platform/utf.h"

namespace qp::platform::win32 {

inline std::wstring wide(const std::string& s) {
    const std::u16string u = utf8_to_utf16(s);
    return std::wstring(u.begin(), u.end());
}

inline std::string narrow(const wchar_t* s, std::size_t n) {
    return utf16_to_utf8(std::u16string(reinterpret_cast<const char16_t*>(s), n));
}

inline std::string narrow(const std::wstring& s) { return narrow(s.data(), s.size()); }

[[noreturn]] inline void fail(const char* call, DWORD code = GetLastError()) {
    throw DesktopError(std::string(call) + " failed, error " + std::to_string(code));
}

inline HWND to_hwnd(WindowHandle w) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(w)); }
inline WindowHandle from_hwnd(HWND h) { return static_cast<WindowHandle>(reinterpret_cast<std::uintptr_t>(h)); }

// --- RAII owners ---------------------------------------------------------

// A kernel handle closed with CloseHandle: the one owner of such handles.
// INVALID_HANDLE_VALUE (what CreateFile and CreateNamedPipe fail with) is
// held as no handle, so get() is null for every failure.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != nullptr; }
    explicit operator bool() const { return valid(); }
    HANDLE release() { return std::exchange(h_, nullptr); }
    void reset() {
        if (h_) CloseHandle(h_);
        h_ = nullptr;
    }

private:
    HANDLE h_ = nullptr;
};

// Moveable global memory for SetClipboardData; freed unless released to the
// system.
class GlobalMemory {
public:
    explicit GlobalMemory(std::size_t bytes) : h_(GlobalAlloc(GMEM_MOVEABLE, bytes ? bytes : 1)) {
        if (!h_) fail("GlobalAlloc");
    }
    ~GlobalMemory() {
        if (h_) GlobalFree(h_);
    }
    GlobalMemory(const GlobalMemory&) = delete;
    GlobalMemory& operator=(const GlobalMemory&) = delete;
    HGLOBAL get() const { return h_; }
    HGLOBAL release() { return std::exchange(h_, nullptr); }

private:
    HGLOBAL h_;
};

// GlobalLock ... GlobalUnlock.
class GlobalLockGuard {
public:
    explicit GlobalLockGuard(HGLOBAL h) : h_(h), p_(GlobalLock(h)) {
        if (!p_) fail("GlobalLock");
    }
    ~GlobalLockGuard() { GlobalUnlock(h_); }
    GlobalLockGuard(const GlobalLockGuard&) = delete;
    GlobalLockGuard& operator=(const GlobalLockGuard&) = delete;
    void* data() const { return p_; }
    std::size_t size() const { return GlobalSize(h_); }

private:
    HGLOBAL h_;
    void* p_;
};

// OpenClipboard(no owner) ... CloseClipboard, closed on every path.
class ClipboardGuard {
public:
    ClipboardGuard() {
        // Another process may hold the clipboard for a moment; try for ~0.5 s.
        for (int i = 0;; ++i) {
            if (OpenClipboard(nullptr)) return;
            if (i == 25) fail("OpenClipboard");
            Sleep(20);
        }
    }
    ~ClipboardGuard() {
        if (!closed_) CloseClipboard();
    }
    ClipboardGuard(const ClipboardGuard&) = delete;
    ClipboardGuard& operator=(const ClipboardGuard&) = delete;

    // Closes now and reports a failure to close (the destructor cannot).
    void close() {
        closed_ = true;
        if (!CloseClipboard()) fail("CloseClipboard");
    }

private:
    bool closed_ = false;
};

// --- wrappers ------------------------------------------------------------

inline void empty_clipboard() {
    if (!EmptyClipboard()) fail("EmptyClipboard");
}

// Hands `memory` to the clipboard as `format`; the system owns it afterwards.
inline void set_clipboard_data(UINT format, GlobalMemory& memory) {
    if (!SetClipboardData(format, memory.get())) fail("SetClipboardData");
    memory.release();
}

inline std::string class_name_of(HWND h) {
    wchar_t buf[257];
    const int n = GetClassNameW(h, buf, 257);
    return n > 0 ? narrow(buf, static_cast<std::size_t>(n)) : std::string();
}

// The caption as stored by the window manager. InternalGetWindowText never
// sends a message, so it cannot block on a window whose thread is busy.
inline std::string window_text_of(HWND h) {
    std::wstring buf(512, L'\0');
    for (;;) {
        const int n = InternalGetWindowText(h, buf.data(), static_cast<int>(buf.size()));
        if (n <= 0) return {};
        if (static_cast<std::size_t>(n) < buf.size() - 1) return narrow(buf.data(), static_cast<std::size_t>(n));
        buf.resize(buf.size() * 4);  // possibly cut short: read again with room to spare
    }
}

inline INPUT key_event(WORD vk, bool up) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
    in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    // The right-hand Ctrl and Alt and both Win keys are extended keys.
    if (vk == VK_RCONTROL || vk == VK_RMENU || vk == VK_LWIN || vk == VK_RWIN) in.ki.dwFlags |= KEYEVENTF_EXTENDEDKEY;
    return in;
}

// The flags of the GUI thread that owns `h` (GetGUIThreadInfo).
inline GUITHREADINFO gui_thread_info(HWND h) {
    const DWORD thread = GetWindowThreadProcessId(h, nullptr);
    if (!thread) fail("GetWindowThreadProcessId");
    GUITHREADINFO info{};
    info.cbSize = sizeof(info);
    if (!GetGUIThreadInfo(thread, &info)) fail("GetGUIThreadInfo");
    return info;
}

// One process of a Toolhelp32 snapshot.
struct ProcessEntry {
    DWORD pid = 0;
    DWORD parent = 0;
    std::string image;  // szExeFile: the image name only ("WXWork.exe")
};

// Every running process, from one snapshot.
inline std::vector<ProcessEntry> process_snapshot() {
    UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.valid()) fail("CreateToolhelp32Snapshot");
    std::vector<ProcessEntry> out;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    if (!Process32FirstW(snapshot.get(), &entry)) {
        if (GetLastError() == ERROR_NO_MORE_FILES) return out;
        fail("Process32FirstW");
    }
    do {
        out.push_back({entry.th32ProcessID, entry.th32ParentProcessID,
                       narrow(entry.szExeFile, wcsnlen(entry.szExeFile, MAX_PATH))});
        entry.dwSize = sizeof(entry);
    } while (Process32NextW(snapshot.get(), &entry));
    return out;
}

}  // namespace qp::platform::win32
