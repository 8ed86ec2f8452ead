// What a person would see of the service under Wine, for the presence tests.
//
//   presence_probe windows        every top-level window as one JSON line:
//                                 handle, class, title, visible, topmost,
//                                 process id, and for dialog-class windows
//                                 the texts of their static controls and
//                                 their buttons (id and text)
//   presence_probe close <handle> presses OK on a message box
//   presence_probe press <handle> <id> clicks the box's button with that id
//   presence_probe rclick <handle> right-clicks the window 10 pixels into its
//                                 client area (the first icon of a tray)
//   presence_probe menu           the open pop-up menu: its rectangle and
//                                 the texts of its entries
//   presence_probe click <x> <y>  left-clicks that screen point
//   presence_probe hold <path> <r|rw|rwd>
//                                 opens the file for reading with that
//                                 sharing (read, write, delete), answers,
//                                 and keeps it open until a line arrives on
//                                 stdin
//   presence_probe rename <from> <to>
//                                 MoveFileExW without replacing
//   presence_probe ask <ms>       asks the service's question box (title
//                                 "探针问题") with that time limit and
//                                 answers with the result and the time taken
//
// Answers are one JSON line on stdout.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/presence.h"
#include "platform/utf.h"

namespace {
using json = nlohmann::json;

std::string utf8(const std::wstring& w) {
    return qp::platform::utf16_to_utf8(std::u16string(w.begin(), w.end()));
}

std::wstring text_of(HWND h) {
    wchar_t buf[1024] = {};
    GetWindowTextW(h, buf, 1023);
    return buf;
}

std::wstring class_of(HWND h) {
    wchar_t buf[256] = {};
    GetClassNameW(h, buf, 255);
    return buf;
}

BOOL CALLBACK collect_static(HWND child, LPARAM lp) {
    auto* texts = reinterpret_cast<json*>(lp);
    const std::wstring cls = class_of(child);
    if (_wcsicmp(cls.c_str(), L"Static") == 0) {
        // Message box texts can be longer than a window title: ask for the length.
        const LRESULT n = SendMessageW(child, WM_GETTEXTLENGTH, 0, 0);
        std::wstring t(static_cast<std::size_t>(n) + 1, L'\0');
        SendMessageW(child, WM_GETTEXT, t.size(), reinterpret_cast<LPARAM>(t.data()));
        t.resize(wcslen(t.c_str()));
        if (!t.empty()) texts->push_back(utf8(t));
    }
    return TRUE;
}

BOOL CALLBACK collect_button(HWND child, LPARAM lp) {
    auto* buttons = reinterpret_cast<json*>(lp);
    if (_wcsicmp(class_of(child).c_str(), L"Button") == 0)
        buttons->push_back({{"id", GetDlgCtrlID(child)}, {"text", utf8(text_of(child))}});
    return TRUE;
}

BOOL CALLBACK collect(HWND h, LPARAM lp) {
    auto* list = reinterpret_cast<json*>(lp);
    DWORD pid = 0;
    GetWindowThreadProcessId(h, &pid);
    json w = {{"handle", reinterpret_cast<std::uintptr_t>(h)},
              {"class", utf8(class_of(h))},
              {"title", utf8(text_of(h))},
              {"visible", IsWindowVisible(h) != FALSE},
              {"topmost", (GetWindowLongPtrW(h, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0},
              {"pid", pid}};
    if (HWND owner = GetWindow(h, GW_OWNER)) {
        w["owner"] = reinterpret_cast<std::uintptr_t>(owner);
        w["owner_topmost"] = (GetWindowLongPtrW(owner, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
        w["owner_visible"] = IsWindowVisible(owner) != FALSE;
    }
    if (class_of(h) == L"#32770") {
        json texts = json::array();
        EnumChildWindows(h, collect_static, reinterpret_cast<LPARAM>(&texts));
        w["texts"] = texts;
        json buttons = json::array();
        EnumChildWindows(h, collect_button, reinterpret_cast<LPARAM>(&buttons));
        w["buttons"] = buttons;
    }
    list->push_back(w);
    return TRUE;
}

void click_at(int x, int y, bool right) {
    SetCursorPos(x, y);
    INPUT in[2] = {};
    in[0].type = in[1].type = INPUT_MOUSE;
    in[0].mi.dwFlags = right ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_LEFTDOWN;
    in[1].mi.dwFlags = right ? MOUSEEVENTF_RIGHTUP : MOUSEEVENTF_LEFTUP;
    SendInput(2, in, sizeof(INPUT));
}

BOOL CALLBACK find_menu(HWND h, LPARAM lp) {
    if (IsWindowVisible(h) && class_of(h) == L"#32768") {
        *reinterpret_cast<HWND*>(lp) = h;
        return FALSE;
    }
    return TRUE;
}

json open_menu() {
    HWND menu_window = nullptr;
    EnumWindows(find_menu, reinterpret_cast<LPARAM>(&menu_window));
    if (!menu_window) return {{"ok", false}, {"error", "no pop-up menu open"}};
    RECT r{};
    GetWindowRect(menu_window, &r);
    json entries = json::array();
    // The menu handle is a desktop-wide object: its texts can be read here.
    if (HMENU menu = reinterpret_cast<HMENU>(SendMessageW(menu_window, MN_GETHMENU, 0, 0))) {
        const int n = GetMenuItemCount(menu);
        for (int i = 0; i < n; ++i) {
            wchar_t buf[256] = {};
            GetMenuStringW(menu, static_cast<UINT>(i), buf, 255, MF_BYPOSITION);
            entries.push_back(utf8(buf));
        }
    }
    return {{"ok", true},
            {"handle", reinterpret_cast<std::uintptr_t>(menu_window)},
            {"rect", {r.left, r.top, r.right, r.bottom}},
            {"entries", entries}};
}

std::wstring wide_arg(const char* s) {
    const std::u16string w = qp::platform::utf8_to_utf16(s);
    return std::wstring(w.begin(), w.end());
}

DWORD share_arg(const std::string& s) {
    DWORD share = 0;
    if (s.find('r') != std::string::npos) share |= FILE_SHARE_READ;
    if (s.find('w') != std::string::npos) share |= FILE_SHARE_WRITE;
    if (s.find('d') != std::string::npos) share |= FILE_SHARE_DELETE;
    return share;
}

HWND handle_arg(const char* s) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(std::strtoull(s, nullptr, 10))); }

}  // namespace

int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    json answer;
    if (cmd == "windows") {
        json list = json::array();
        EnumWindows(collect, reinterpret_cast<LPARAM>(&list));
        answer = {{"ok", true}, {"windows", list}};
    } else if (cmd == "close" && argc > 2) {
        const HWND h = handle_arg(argv[2]);
        const bool ok = IsWindow(h) && PostMessageW(h, WM_COMMAND, IDOK, 0);
        answer = {{"ok", ok}};
    } else if (cmd == "press" && argc > 3) {
        // BM_CLICK acts as a mouse click on the button: the dialog gets its WM_COMMAND.
        const HWND button = GetDlgItem(handle_arg(argv[2]), std::atoi(argv[3]));
        const bool ok = button && PostMessageW(button, BM_CLICK, 0, 0);
        answer = {{"ok", ok}};
    } else if (cmd == "rclick" && argc > 2) {
        const HWND h = handle_arg(argv[2]);
        POINT p{10, 10};
        const bool ok = IsWindow(h) && ClientToScreen(h, &p);
        if (ok) click_at(p.x, p.y, true);
        answer = {{"ok", ok}, {"at", {p.x, p.y}}};
    } else if (cmd == "menu") {
        answer = open_menu();
    } else if (cmd == "hold" && argc > 3) {
        const HANDLE f = CreateFileW(wide_arg(argv[2]).c_str(), GENERIC_READ, share_arg(argv[3]), nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        const bool ok = f != INVALID_HANDLE_VALUE;
        std::printf("%s\n", json({{"ok", ok}, {"error", ok ? 0u : GetLastError()}}).dump().c_str());
        std::fflush(stdout);
        if (!ok) return 1;
        char line[16];
        std::fgets(line, sizeof line, stdin);  // until the test lets go
        CloseHandle(f);
        return 0;
    } else if (cmd == "rename" && argc > 3) {
        const bool ok = MoveFileExW(wide_arg(argv[2]).c_str(), wide_arg(argv[3]).c_str(), 0) != 0;
        answer = {{"ok", ok}, {"error", ok ? 0u : GetLastError()}};
    } else if (cmd == "ask" && argc > 2) {
        const ULONGLONG start = GetTickCount64();
        const std::optional<bool> r = qp::platform::make_presence("win32")->ask(
            "探针问题", "要继续吗？", "允许", "拒绝", std::chrono::milliseconds(std::atoi(argv[2])), {});
        answer = {{"ok", true}, {"answer", r ? json(*r) : json()}, {"elapsed_ms", GetTickCount64() - start}};
    } else if (cmd == "click" && argc > 3) {
        click_at(std::atoi(argv[2]), std::atoi(argv[3]), false);
        answer = {{"ok", true}};
    } else {
        answer = {{"ok", false}, {"error", "usage: presence_probe windows | close <handle> | press <handle> <id> | rclick <handle> | menu | click <x> <y> | hold <path> <r|rw|rwd> | rename <from> <to> | ask <ms>"}};
    }
    std::printf("%s\n", answer.dump().c_str());
    std::fflush(stdout);
    return answer["ok"].get<bool>() ? 0 : 1;
}
