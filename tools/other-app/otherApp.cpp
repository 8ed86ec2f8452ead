// Another program on the desktop, for tests under Wine (image name
// OtherApp.exe): what the service must never mistake for the chat client.
// Not part of the product.
//
//   OtherApp.exe --dir <folder> --monitor
//     An eager clipboard monitor, as clipboard managers, input methods and
//     remote-desktop clipboard sync are: a clipboard format listener that
//     reads the text, picture or file of every clipboard change at once and
//     ignores the formats that ask monitors to leave content alone.
//   OtherApp.exe --dir <folder> --decoy [--front]
//     A Notepad-like window (class "Notepad", title "无标题 - 记事本") that
//     records every key it receives; --front takes the foreground at start.
//
// Files in <folder>:
//   ready.json     {"pid", "window"} once the window is up
//   events.jsonl   {"event":"read","format","got"} a clipboard read (monitor);
//                  {"event":"key","vk","ctrl"} a key-down (decoy);
//                  {"event":"foreground"} it took the foreground
//   <name>.cmd / <name>.result  commands, read on a timer (decoy):
//     {"cmd":"focus"}           SetForegroundWindow on itself
//     {"cmd":"read_clipboard"}  -> {"got", "format", "text"}: reads the first of
//                               CF_HDROP, CF_DIB, CF_UNICODETEXT announced, as
//                               a pasting program does
//     {"cmd":"steal_on_paste","events":"<file>"}  takes the foreground as soon
//                               as <file> (the fake client's events.jsonl)
//                               records one more "paste" than now
//     {"cmd":"quit"}
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/commandFiles.h"

namespace {
using json = nlohmann::ordered_json;
using qp::testprog::run_command_files;
using qp::testprog::utf8;
using qp::testprog::wide;
using qp::testprog::write_file_atomically;

std::wstring g_dir;
HWND g_window = nullptr;
std::wstring g_watch;  // the events file steal_on_paste watches
int g_pastes_seen = -1;
constexpr UINT_PTR kCommandTimer = 1;

void event(const json& j) {
    std::ofstream out((g_dir + L"\\events.jsonl").c_str(), std::ios::binary | std::ios::app);
    out << j.dump() << "\n";
}

bool open_clipboard() {
    for (int i = 0; i < 50; ++i) {
        if (OpenClipboard(g_window)) return true;
        Sleep(10);
    }
    return false;
}

// The monitor's read of one change: every content format there is.
void read_everything() {
    if (!open_clipboard()) {
        event({{"event", "read-failed"}, {"error", GetLastError()}});
        return;
    }
    for (UINT f : {CF_UNICODETEXT, CF_DIB, CF_HDROP})
        if (IsClipboardFormatAvailable(f)) event({{"event", "read"}, {"format", f}, {"got", GetClipboardData(f) != nullptr}});
    CloseClipboard();
}

// A paste into this window: the first of a file list, a picture or text
// there is, as a pasting program takes it (the same order as the client's).
json read_as_paste() {
    if (!open_clipboard()) return {{"error", "OpenClipboard failed"}};
    json answer = {{"got", false}, {"format", 0}, {"text", ""}};
    for (UINT f : {CF_HDROP, CF_DIB, CF_UNICODETEXT}) {
        if (!IsClipboardFormatAvailable(f)) continue;
        answer["format"] = f;
        if (HANDLE h = GetClipboardData(f)) {
            answer["got"] = true;
            if (f == CF_UNICODETEXT) {
                if (const auto* p = static_cast<const wchar_t*>(GlobalLock(h))) {
                    answer["text"] = utf8(p);
                    GlobalUnlock(h);
                }
            }
        }
        break;
    }
    CloseClipboard();
    event({{"event", "read"}, {"format", answer["format"]}, {"got", answer["got"]}});
    return answer;
}

int pastes_in(const std::wstring& file) {
    std::ifstream in(file.c_str(), std::ios::binary);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line.find("\"event\":\"paste\"") != std::string::npos;
    return n;
}

void take_foreground() {
    ShowWindow(g_window, SW_SHOW);
    SetForegroundWindow(g_window);
    SetFocus(g_window);
    event({{"event", "foreground"}});
}

json run_command(const json& cmd) {
    const std::string name = cmd.value("cmd", std::string());
    if (name == "focus") {
        take_foreground();
        return {{"foreground", GetForegroundWindow() == g_window}};
    }
    if (name == "read_clipboard") return read_as_paste();
    if (name == "steal_on_paste") {
        g_watch = wide(cmd.value("events", std::string()));
        g_pastes_seen = pastes_in(g_watch);
        return {{"ok", true}, {"pastes", g_pastes_seen}};
    }
    if (name == "quit") {
        PostQuitMessage(0);
        return {{"ok", true}};
    }
    return {{"error", "unknown command: " + name}};
}

std::string answer_command_text(const std::string& text) {
    try {
        return run_command(json::parse(text)).dump();
    } catch (const std::exception& e) {
        return json{{"error", std::string("bad command: ") + e.what()}}.dump();
    }
}

void poll() {
    if (!g_watch.empty() && pastes_in(g_watch) > g_pastes_seen) {
        g_watch.clear();
        take_foreground();
    }
    run_command_files(g_dir, answer_command_text, [] {});
}

LRESULT CALLBACK window_proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_CLIPBOARDUPDATE:
        read_everything();
        return 0;
    case WM_TIMER:
        if (wp == kCommandTimer) poll();
        return 0;
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
        event({{"event", "key"}, {"vk", static_cast<int>(wp)}, {"ctrl", (GetKeyState(VK_CONTROL) & 0x8000) != 0}});
        break;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(h, msg, wp, lp);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    bool monitor = false, front = false;
    for (int i = 1; i < argc; ++i) {
        const std::wstring a = argv[i];
        if (a == L"--dir" && i + 1 < argc) g_dir = argv[++i];
        else if (a == L"--monitor") monitor = true;
        else if (a == L"--front") front = true;
    }
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = monitor ? L"OtherAppMonitor" : L"Notepad";
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    RegisterClassExW(&wc);
    g_window = monitor ? CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                         wc.hInstance, nullptr)
                       : CreateWindowExW(0, wc.lpszClassName, L"无标题 - 记事本", WS_OVERLAPPEDWINDOW, 60, 60, 480,
                                         320, nullptr, nullptr, wc.hInstance, nullptr);
    if (!g_window) return 1;
    if (monitor && !AddClipboardFormatListener(g_window)) return 2;
    if (!monitor) {
        ShowWindow(g_window, SW_SHOWNOACTIVATE);
        if (front) take_foreground();
    }
    SetTimer(g_window, kCommandTimer, 10, nullptr);
    write_file_atomically(g_dir + L"\\ready.json",
                          json{{"pid", GetCurrentProcessId()},
                               {"window", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(g_window))}}
                              .dump());
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}
