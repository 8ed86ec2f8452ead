// A stand-in for the WeCom desktop client, for tests under Wine (image name
// WXWork.exe). Not part of the product.
//
//   WXWork.exe --dir <folder> [--title <main title>] [--no-main] [--main-hidden]
//              [--swallow-alt]
//
// Main window: class "WeWorkWindow", title "企业微信" (or --title), with a chat
// input driven by keys, the way the service relies on:
//   Ctrl+A selects the draft, Backspace deletes the selection (or the last
//   character), Ctrl+V pastes the clipboard (CF_HDROP, else CF_DIB, else
//   CF_UNICODETEXT) into the draft, Enter sends the draft as one message.
//   A key counts only with exactly its modifiers: Enter or Backspace with
//   Ctrl down, or any of them with Shift, Alt or Win down, is not handled.
// Like any ordinary Win32 window it leaves every key it does not handle to
// DefWindowProc: a lone Alt opens its keyboard menu (the system menu), and
// while that menu loop runs the keys go to the menu, not to the window.
// --swallow-alt keeps Alt and SC_KEYMENU from DefWindowProc instead (no menu).
// WM_CLOSE on the main window is recorded and ignored (the client stays up);
// any other window closes.
//
// Files in <folder>:
//   ready.json        written once the main window is up: {"pid", "main"}
//   transcript.jsonl  one line per sent message: {"seq", "parts": [...]}, parts
//                     {"type":"text","text"} | {"type":"image","width","height",
//                     "bits","hash"} | {"type":"file","path","size","hash"}
//                     (hashes as in contentHash.h)
//   events.jsonl      one JSON line each:
//                     {"event":"key","vk","up","sys","ctrl","shift","alt","win"}
//                       every key message of the main window, with the
//                       modifier state it came with (GetKeyState);
//                     {"event":"menu","state":"enter"|"leave"} the menu loop;
//                     {"event":"paste","parts","formats"}: "formats" lists
//                       the clipboard's formats as the paste found them
//                       (numbers, registered ones by name);
//                     "close", "destroy",
//                     "hang-start"/"hang-end", "clipboard-held"/"clipboard-released"
//   <name>.cmd        a command (JSON) written by a test; the client answers in
//   <name>.result     and deletes the command. Commands:
//     {"cmd":"open","class","title","visible":true,"minimized":false,"count":1}
//        -> {"handles":[...]}   opens top-level windows (failure windows,
//           hidden ones, decoys, extra main windows)
//     {"cmd":"show","handle":h|0 for main,"how":"hide|show|minimize|restore"}
//     {"cmd":"focus","handle":h|0}   SetForegroundWindow
//     {"cmd":"windows"}   -> {"windows":[{handle,class,title,visible,minimized}]}
//     {"cmd":"draft"}     -> {"parts":[...], "selected"}
//     {"cmd":"input_state"} -> {"ctrl","shift","alt","win"} (GetAsyncKeyState),
//                            "menu_flags" (GetGUIThreadInfo of its UI thread)
//     {"cmd":"hang","seconds":n}   answers, then its UI thread sleeps n seconds
//                                  (no message, key or command is handled)
//     {"cmd":"hold_clipboard","seconds":n}  opens the clipboard and keeps it
//                                  open n seconds while the UI thread runs on
//     {"cmd":"slow_paste","ms":n}  each Ctrl+V waits n ms before it reads the
//                                  clipboard (0: at once again)
//     {"cmd":"open_editor","title":"设置"}  -> {"handle","edit"}: another
//        top-level window of the client (class "FakeWeComSettings", like its
//        settings, search or profile windows) with a single-line EDIT control,
//        brought to the front with the focus in the edit field. The control
//        is the system's own: Ctrl+V there reads the clipboard as this
//        process. Its key messages are recorded as "editor-key" events.
//     {"cmd":"editor"}    -> {"text"}: what the edit field holds
//     {"cmd":"editor_on_paste"}  at the next Ctrl+V of the main window the
//                                  settings window comes up in front first
//                                  (as a pop-up of the client would), then
//                                  the paste reads the clipboard
//     {"cmd":"quit"}
// Commands are read on a timer of the main window, also while its menu loop
// runs; timers come after input in the thread's queue, so an answered command
// means every key sent before it was handled.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <utility>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/commandFiles.h"
#include "contentHash.h"

namespace {
using json = nlohmann::ordered_json;
using qp::testprog::run_command_files;
using qp::testprog::utf8;
using qp::testprog::wide;
using qp::testprog::write_file_atomically;

std::wstring g_dir;
HWND g_main = nullptr;
std::map<std::wstring, bool> g_classes;  // registered class names
std::vector<json> g_draft;
bool g_selected = false;
int g_seq = 0;
bool g_swallow_alt = false;
int g_paste_delay_ms = 0;
HWND g_clip_holder = nullptr;    // owner of the clipboard while "hold_clipboard" keeps it open
int g_hang_ms = 0;               // set by "hang": slept after its answer is written
bool g_editor_on_paste = false;  // set by "editor_on_paste"
json open_editor(const std::string& title);
constexpr UINT_PTR kCommandTimer = 1, kClipboardTimer = 2;

unsigned long long handle_of(HWND h) { return static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(h)); }

void append_line(const wchar_t* file, const json& j) {
    const std::wstring path = g_dir + L"\\" + file;
    std::ofstream out(path.c_str(), std::ios::binary | std::ios::app);
    out << j.dump() << "\n";
}

void event(json j) { append_line(L"events.jsonl", j); }

std::string class_of(HWND h) {
    wchar_t buf[257];
    const int n = GetClassNameW(h, buf, 257);
    return n > 0 ? utf8(std::wstring(buf, static_cast<std::size_t>(n))) : std::string();
}

std::string title_of(HWND h) {
    wchar_t buf[512];
    const int n = GetWindowTextW(h, buf, 512);
    return n > 0 ? utf8(std::wstring(buf, static_cast<std::size_t>(n))) : std::string();
}

// --- the chat input ---------------------------------------------------------

json text_part(const std::string& t) { return {{"type", "text"}, {"text", t}}; }

std::string file_hash(const std::wstring& path, long long& size) {
    std::ifstream in(path.c_str(), std::ios::binary);
    if (!in) { size = -1; return ""; }
    qp::fake_wecom::Fnv1a64 h;
    char buf[65536];
    size = 0;
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        h.add(buf, static_cast<std::size_t>(in.gcount()));
        size += in.gcount();
    }
    return h.hex();
}

json image_part(const void* data, std::size_t bytes) {
    if (bytes < sizeof(BITMAPINFOHEADER)) return {{"type", "image"}, {"error", "short DIB"}};
    const auto* bih = static_cast<const BITMAPINFOHEADER*>(data);
    const long width = bih->biWidth;
    const long height = bih->biHeight < 0 ? -bih->biHeight : bih->biHeight;
    json part = {{"type", "image"}, {"width", width}, {"height", height}, {"bits", bih->biBitCount}};
    const bool rgb = bih->biCompression == BI_RGB || bih->biCompression == BI_BITFIELDS;
    if (!rgb || (bih->biBitCount != 24 && bih->biBitCount != 32) || width <= 0) {
        part["hash"] = nullptr;
        return part;
    }
    std::size_t offset = bih->biSize + static_cast<std::size_t>(bih->biClrUsed) * 4;
    if (bih->biCompression == BI_BITFIELDS && bih->biSize == sizeof(BITMAPINFOHEADER)) offset += 12;
    const std::size_t bpp = bih->biBitCount / 8;
    const std::size_t stride = ((static_cast<std::size_t>(width) * bih->biBitCount + 31) / 32) * 4;
    if (offset + stride * static_cast<std::size_t>(height) > bytes) {
        part["hash"] = nullptr;
        part["error"] = "pixels beyond the DIB";
        return part;
    }
    const auto* pixels = static_cast<const unsigned char*>(data) + offset;
    const bool bottom_up = bih->biHeight > 0;
    qp::fake_wecom::Fnv1a64 h;
    for (long y = 0; y < height; ++y) {
        const unsigned char* row = pixels + stride * static_cast<std::size_t>(bottom_up ? height - 1 - y : y);
        for (long x = 0; x < width; ++x) {
            const unsigned char* px = row + bpp * static_cast<std::size_t>(x);  // B, G, R[, A]
            h.add_byte(px[2]);
            h.add_byte(px[1]);
            h.add_byte(px[0]);
        }
    }
    part["hash"] = h.hex();
    return part;
}

// The formats on the open clipboard, as any clipboard viewer lists them.
json clipboard_formats() {
    json list = json::array();
    for (UINT f = EnumClipboardFormats(0); f != 0; f = EnumClipboardFormats(f)) {
        wchar_t name[256];
        const int n = f >= 0xC000 ? GetClipboardFormatNameW(f, name, 256) : 0;
        if (n > 0) list.push_back(utf8(std::wstring(name, static_cast<std::size_t>(n))));
        else list.push_back(f);
    }
    return list;
}

json g_paste_formats = json::array();

// What Ctrl+V puts into the draft.
std::vector<json> clipboard_parts() {
    std::vector<json> parts;
    for (int i = 0; !OpenClipboard(g_main); ++i) {
        if (i == 50) { event({{"event", "paste-failed"}, {"error", GetLastError()}}); return parts; }
        Sleep(10);
    }
    g_paste_formats = clipboard_formats();
    if (HANDLE h = IsClipboardFormatAvailable(CF_HDROP) ? GetClipboardData(CF_HDROP) : nullptr) {
        const auto drop = static_cast<HDROP>(h);
        const UINT n = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
        for (UINT i = 0; i < n; ++i) {
            const UINT len = DragQueryFileW(drop, i, nullptr, 0);
            std::wstring path(len + 1, L'\0');
            DragQueryFileW(drop, i, path.data(), len + 1);
            path.resize(len);
            long long size = 0;
            const std::string hash = file_hash(path, size);
            json part = {{"type", "file"}, {"path", utf8(path)}, {"size", size}};
            part["hash"] = hash.empty() ? json(nullptr) : json(hash);
            parts.push_back(part);
        }
    } else if (HANDLE d = IsClipboardFormatAvailable(CF_DIB) ? GetClipboardData(CF_DIB) : nullptr) {
        if (void* p = GlobalLock(d)) {
            parts.push_back(image_part(p, GlobalSize(d)));
            GlobalUnlock(d);
        }
    } else if (HANDLE t = IsClipboardFormatAvailable(CF_UNICODETEXT) ? GetClipboardData(CF_UNICODETEXT) : nullptr) {
        if (auto* p = static_cast<const wchar_t*>(GlobalLock(t))) {
            const std::size_t max = GlobalSize(t) / sizeof(wchar_t);
            std::size_t n = 0;
            while (n < max && p[n]) ++n;
            const std::string text = utf8(std::wstring(p, n));
            GlobalUnlock(t);
            if (!text.empty()) parts.push_back(text_part(text));
        }
    }
    CloseClipboard();
    return parts;
}

void add_to_draft(const json& part) {
    if (part["type"] == "text" && !g_draft.empty() && g_draft.back()["type"] == "text") {
        g_draft.back()["text"] = g_draft.back()["text"].get<std::string>() + part["text"].get<std::string>();
    } else {
        g_draft.push_back(part);
    }
}

void backspace() {
    if (g_selected) {
        g_draft.clear();
    } else if (!g_draft.empty()) {
        json& last = g_draft.back();
        if (last["type"] == "text") {
            std::wstring w = wide(last["text"].get<std::string>());
            if (w.size() >= 2 && IS_LOW_SURROGATE(w.back())) w.pop_back();
            if (!w.empty()) w.pop_back();
            if (w.empty()) g_draft.pop_back();
            else last["text"] = utf8(w);
        } else {
            g_draft.pop_back();
        }
    }
    g_selected = false;
}

void send_draft() {
    if (!g_draft.empty()) {
        json parts = json::array();
        for (const auto& p : g_draft) parts.push_back(p);
        append_line(L"transcript.jsonl", {{"seq", ++g_seq}, {"parts", parts}});
    }
    g_draft.clear();
    g_selected = false;
}

bool down(int vk) { return (GetKeyState(vk) & 0x8000) != 0; }

void record_key(UINT msg, WPARAM vk) {
    event({{"event", "key"},
           {"vk", static_cast<int>(vk)},
           {"up", msg == WM_KEYUP || msg == WM_SYSKEYUP},
           {"sys", msg == WM_SYSKEYDOWN || msg == WM_SYSKEYUP},
           {"ctrl", down(VK_CONTROL)},
           {"shift", down(VK_SHIFT)},
           {"alt", down(VK_MENU)},
           {"win", down(VK_LWIN) || down(VK_RWIN)}});
}

// A key-down of the main window; false when the client has no use for it.
bool on_key(WPARAM vk) {
    const bool ctrl = down(VK_CONTROL);
    if (down(VK_SHIFT) || down(VK_MENU) || down(VK_LWIN) || down(VK_RWIN)) return false;
    if (ctrl && vk == 'A') {
        g_selected = !g_draft.empty();
    } else if (ctrl && vk == 'V') {
        if (g_editor_on_paste) {
            g_editor_on_paste = false;
            open_editor("设置");
        }
        if (g_paste_delay_ms > 0) Sleep(static_cast<DWORD>(g_paste_delay_ms));
        const auto parts = clipboard_parts();
        if (g_selected) { g_draft.clear(); g_selected = false; }
        for (const auto& p : parts) add_to_draft(p);
        event({{"event", "paste"}, {"parts", parts.size()}, {"formats", g_paste_formats}});
    } else if (!ctrl && vk == VK_BACK) {
        backspace();
    } else if (!ctrl && vk == VK_RETURN) {
        send_draft();
    } else {
        return false;
    }
    InvalidateRect(g_main, nullptr, TRUE);
    return true;
}

void paint(HWND h) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(h, &ps);
    std::wstring text = L"草稿 (" + std::to_wstring(g_draft.size()) + L")" + (g_selected ? L" [全选]" : L"") + L":\r\n";
    for (const auto& p : g_draft) {
        if (p["type"] == "text") text += wide(p["text"].get<std::string>());
        else text += L"[" + wide(p["type"].get<std::string>()) + L"]";
        text += L"\r\n";
    }
    text += L"已发送消息: " + std::to_wstring(g_seq);
    RECT r;
    GetClientRect(h, &r);
    DrawTextW(dc, text.c_str(), -1, &r, DT_LEFT | DT_TOP | DT_WORDBREAK);
    EndPaint(h, &ps);
}

// --- windows ----------------------------------------------------------------

HWND g_editor = nullptr, g_editor_edit = nullptr;
WNDPROC g_edit_proc = nullptr;

// The edit field's own procedure, with its key messages recorded.
LRESULT CALLBACK edit_proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_KEYDOWN || msg == WM_SYSKEYDOWN || msg == WM_CHAR)
        event({{"event", "editor-key"}, {"msg", msg == WM_CHAR ? "char" : "down"}, {"vk", static_cast<int>(wp)},
               {"ctrl", (GetKeyState(VK_CONTROL) & 0x8000) != 0}});
    return CallWindowProcW(g_edit_proc, h, msg, wp, lp);
}

void ensure_class(const std::wstring& name);

// The settings window with its edit field, in front with the focus there.
json open_editor(const std::string& title) {
    if (!g_editor) {
        ensure_class(L"FakeWeComSettings");
        g_editor = CreateWindowExW(0, L"FakeWeComSettings", wide(title).c_str(), WS_OVERLAPPEDWINDOW, 120, 90, 420,
                                   200, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
        if (!g_editor) return {{"error", "CreateWindowExW failed: " + std::to_string(GetLastError())}};
        g_editor_edit = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, 10, 10,
                                        380, 28, g_editor, nullptr, GetModuleHandleW(nullptr), nullptr);
        g_edit_proc = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(g_editor_edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(edit_proc)));
    }
    ShowWindow(g_editor, SW_SHOW);
    SetForegroundWindow(g_editor);
    SetFocus(g_editor_edit);
    return {{"handle", handle_of(g_editor)}, {"edit", handle_of(g_editor_edit)},
            {"foreground", handle_of(GetForegroundWindow())}};
}

void poll_commands();

LRESULT CALLBACK wnd_proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_CLOSE:
        event({{"event", "close"}, {"handle", handle_of(h)}, {"class", class_of(h)}, {"title", title_of(h)},
               {"visible", IsWindowVisible(h) != FALSE}});
        if (h == g_main) return 0;  // the client stays up
        break;
    case WM_DESTROY:
        event({{"event", "destroy"}, {"handle", handle_of(h)}, {"class", class_of(h)}});
        if (h == g_editor) g_editor = g_editor_edit = nullptr;
        return 0;
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
        if (h == g_main) {
            record_key(msg, wp);
            if (msg == WM_KEYDOWN && on_key(wp)) return 0;
        }
        if (g_swallow_alt && (msg == WM_SYSKEYDOWN || msg == WM_SYSKEYUP) && wp == VK_MENU) return 0;
        break;  // the rest is DefWindowProc's, as in any window
    case WM_SYSCOMMAND:
        if (g_swallow_alt && (wp & 0xFFF0) == SC_KEYMENU) return 0;
        break;
    case WM_ENTERMENULOOP:
        event({{"event", "menu"}, {"state", "enter"}, {"handle", handle_of(h)}});
        break;
    case WM_EXITMENULOOP:
        event({{"event", "menu"}, {"state", "leave"}, {"handle", handle_of(h)}});
        break;
    case WM_TIMER:
        if (h == g_main && wp == kCommandTimer) {
            poll_commands();
            return 0;
        }
        if (h == g_main && wp == kClipboardTimer) {
            KillTimer(h, kClipboardTimer);
            CloseClipboard();
            event({{"event", "clipboard-released"}});
            return 0;
        }
        break;
    case WM_CHAR:
        if (h == g_main && wp >= 0x20) {
            add_to_draft(text_part(utf8(std::wstring(1, static_cast<wchar_t>(wp)))));
            g_selected = false;
            InvalidateRect(h, nullptr, TRUE);
            return 0;
        }
        break;
    case WM_PAINT:
        if (h == g_main) { paint(h); return 0; }
        break;
    }
    return DefWindowProcW(h, msg, wp, lp);
}

void ensure_class(const std::wstring& name) {
    if (g_classes.count(name)) return;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = wnd_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = name.c_str();
    RegisterClassExW(&wc);
    g_classes[name] = true;
}

HWND open_window(const std::string& cls, const std::string& title, bool visible, bool minimized, int index) {
    const std::wstring wcls = wide(cls);
    ensure_class(wcls);
    const int x = 40 + 24 * (index % 10), y = 40 + 24 * (index % 10);
    HWND h = CreateWindowExW(0, wcls.c_str(), wide(title).c_str(), WS_OVERLAPPEDWINDOW, x, y, 420, 300, nullptr,
                             nullptr, GetModuleHandleW(nullptr), nullptr);
    if (h && visible) ShowWindow(h, minimized ? SW_SHOWMINNOACTIVE : SW_SHOWNOACTIVATE);
    return h;
}

int g_opened = 0;

json window_info(HWND h) {
    return {{"handle", handle_of(h)}, {"class", class_of(h)}, {"title", title_of(h)},
            {"visible", IsWindowVisible(h) != FALSE}, {"minimized", IsIconic(h) != FALSE}};
}

HWND target(const json& cmd) {
    const unsigned long long v = cmd.value("handle", 0ULL);
    return v == 0 ? g_main : reinterpret_cast<HWND>(static_cast<std::uintptr_t>(v));
}

json run_command(const json& cmd) {
    const std::string name = cmd.value("cmd", std::string());
    if (name == "open") {
        json handles = json::array();
        const int count = cmd.value("count", 1);
        for (int i = 0; i < count; ++i) {
            HWND h = open_window(cmd.value("class", std::string("FakeWindow")), cmd.value("title", std::string()),
                                 cmd.value("visible", true), cmd.value("minimized", false), ++g_opened);
            if (!h) return {{"error", "CreateWindowExW failed: " + std::to_string(GetLastError())}};
            handles.push_back(handle_of(h));
        }
        return {{"handles", handles}};
    }
    if (name == "show") {
        const std::string how = cmd.value("how", std::string("show"));
        const int sw = how == "hide" ? SW_HIDE : how == "minimize" ? SW_MINIMIZE : how == "restore" ? SW_RESTORE : SW_SHOW;
        ShowWindow(target(cmd), sw);
        return window_info(target(cmd));
    }
    if (name == "focus") {
        const BOOL ok = SetForegroundWindow(target(cmd));
        return {{"ok", ok != FALSE}, {"foreground", handle_of(GetForegroundWindow())}};
    }
    if (name == "windows") {
        json list = json::array();
        EnumWindows(
            [](HWND h, LPARAM p) -> BOOL {
                DWORD pid = 0;
                GetWindowThreadProcessId(h, &pid);
                if (pid == GetCurrentProcessId()) reinterpret_cast<json*>(p)->push_back(window_info(h));
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&list));
        return {{"windows", list}, {"foreground", handle_of(GetForegroundWindow())}};
    }
    if (name == "draft") {
        json parts = json::array();
        for (const auto& p : g_draft) parts.push_back(p);
        return {{"parts", parts}, {"selected", g_selected}};
    }
    if (name == "input_state") {
        const auto async_down = [](int vk) { return (GetAsyncKeyState(vk) & 0x8000) != 0; };
        GUITHREADINFO gti{};
        gti.cbSize = sizeof gti;
        GetGUIThreadInfo(GetCurrentThreadId(), &gti);
        return {{"ctrl", async_down(VK_CONTROL)}, {"shift", async_down(VK_SHIFT)}, {"alt", async_down(VK_MENU)},
                {"win", async_down(VK_LWIN) || async_down(VK_RWIN)}, {"menu_flags", gti.flags}};
    }
    if (name == "hang") {
        g_hang_ms = static_cast<int>(cmd.value("seconds", 0.0) * 1000);
        return {{"ok", true}};
    }
    if (name == "hold_clipboard") {
        const int ms = static_cast<int>(cmd.value("seconds", 0.0) * 1000);
        bool open = false;
        for (int i = 0; i < 100 && !(open = OpenClipboard(g_clip_holder) != FALSE); ++i) Sleep(10);
        if (!open) return {{"error", "OpenClipboard failed: " + std::to_string(GetLastError())}};
        event({{"event", "clipboard-held"}, {"ms", ms}});
        SetTimer(g_main, kClipboardTimer, static_cast<UINT>(std::max(ms, 1)), nullptr);
        return {{"ok", true}};
    }
    if (name == "slow_paste") {
        g_paste_delay_ms = std::max(0, cmd.value("ms", 0));
        return {{"ok", true}};
    }
    if (name == "open_editor") return open_editor(cmd.value("title", std::string("设置")));
    if (name == "editor_on_paste") {
        g_editor_on_paste = true;
        return {{"ok", true}};
    }
    if (name == "editor") {
        wchar_t buf[4096];
        const int n = g_editor_edit ? GetWindowTextW(g_editor_edit, buf, 4096) : 0;
        return {{"text", utf8(std::wstring(buf, static_cast<std::size_t>(std::max(n, 0))))}};
    }
    if (name == "quit") {
        PostQuitMessage(0);
        return {{"ok", true}};
    }
    return {{"error", "unknown command: " + name}};
}

void poll_commands() {
    run_command_files(
        g_dir,
        [](const std::string& text) {
            try {
                return run_command(json::parse(text)).dump();
            } catch (const std::exception& e) {
                return json{{"error", std::string("bad command: ") + e.what()}}.dump();
            }
        },
        [] {
            if (g_hang_ms > 0) {
                // A UI thread that stops answering: nothing is pumped meanwhile.
                const int ms = std::exchange(g_hang_ms, 0);
                event({{"event", "hang-start"}, {"ms", ms}});
                Sleep(static_cast<DWORD>(ms));
                event({{"event", "hang-end"}});
            }
        });
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::wstring title = L"企业微信";
    bool no_main = false, main_hidden = false;
    for (int i = 1; i < argc; ++i) {
        const std::wstring a = argv[i];
        if (a == L"--dir" && i + 1 < argc) g_dir = argv[++i];
        else if (a == L"--title" && i + 1 < argc) title = argv[++i];
        else if (a == L"--no-main") no_main = true;
        else if (a == L"--main-hidden") main_hidden = true;
        else if (a == L"--swallow-alt") g_swallow_alt = true;
    }
    if (g_dir.empty()) {
        wchar_t buf[MAX_PATH];
        GetCurrentDirectoryW(MAX_PATH, buf);
        g_dir = buf;
    }

    // The main window always exists as the owner of the command timer; with
    // --no-main it is never shown and has another class.
    ensure_class(L"WeWorkWindow");
    ensure_class(L"FakeWeComIdle");
    g_main = CreateWindowExW(0, no_main ? L"FakeWeComIdle" : L"WeWorkWindow", no_main ? L"" : title.c_str(),
                             WS_OVERLAPPEDWINDOW, 20, 20, 640, 420, nullptr, nullptr, GetModuleHandleW(nullptr),
                             nullptr);
    if (!g_main) return 1;
    if (!no_main && !main_hidden) {
        ShowWindow(g_main, SW_SHOW);
        SetForegroundWindow(g_main);
        SetFocus(g_main);
    }
    g_clip_holder = CreateWindowExW(0, L"FakeWeComIdle", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                    GetModuleHandleW(nullptr), nullptr);
    SetTimer(g_main, kCommandTimer, 20, nullptr);
    write_file_atomically(g_dir + L"\\ready.json",
                          json{{"pid", GetCurrentProcessId()}, {"main", handle_of(g_main)}}.dump());

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}
