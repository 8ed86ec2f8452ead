// The real win32 desktop table over a pipe, for the behavioural suite under
// Wine: one JSON command per line on stdin, one JSON answer per line on
// stdout. `--idle` instead keeps a hidden window and pumps messages until it is
// killed: the Wine GUI process that keeps the clipboard alive for a test
// process; a line "empty_clipboard" on its stdin empties the clipboard.
// `--squat EVENT MUTEX TRIGGER` makes the named event and mutex ("-": none) first (as a
// program of the user could), writes "ready" to the file TRIGGER.ready, and
// sets the event once the file TRIGGER exists (then writes TRIGGER.set);
// then it waits to be killed.
//
// Commands: {"op":"put_text","text"} {"op":"get_text"}
//   {"op":"write_clipboard","format","hex"} {"op":"press","key":"enter|backspace"}
//   {"op":"chord","chord":"ctrl+a|ctrl+v"} {"op":"alt"} {"op":"enum"}
//   {"op":"title","handle"} {"op":"activate","handle"} {"op":"foreground"}
//   {"op":"restore|set_foreground|bring_to_top","handle"} {"op":"topmost","handle","on"}
//   {"op":"post_close","handle"} {"op":"processes"}
//   {"op":"responds","handle","ms"} {"op":"menu_mode","handle"} {"op":"cancel_menu","handle"}
//   {"op":"raw_keys","events":[{"vk","up"}]}  SendInput as given, nothing released
//   {"op":"offer_clipboard","format","hex"} {"op":"wait_offer_read","ms"} -> {"read"}
//   {"op":"input_desktop"} -> {"session_locked": bool|null, "desktop_name": text|null}
//   {"op":"describe","handle"} -> {"class","title","pid","image"}
//   {"op":"set_reader","pid"} {"op":"refused"} -> {"readers"} {"op":"withdraw"}
// Answers: {"ok":true, ...} or {"ok":false,"error":"..."}.
#include <windows.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/desktop.h"
#include "platform/win32/win32Desktop.h"

namespace {
using json = nlohmann::json;
using namespace qp::platform;

std::vector<std::uint8_t> from_hex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

json run(Desktop& d, const json& cmd) {
    const std::string op = cmd.value("op", std::string());
    const WindowHandle h = cmd.value("handle", WindowHandle{0});
    if (op == "put_text") { d.put_text(cmd.at("text").get<std::string>()); return {}; }
    if (op == "get_text") return {{"text", d.get_text()}};
    if (op == "write_clipboard") {
        const auto bytes = from_hex(cmd.at("hex").get<std::string>());
        d.write_clipboard(cmd.at("format").get<unsigned>(), bytes);
        return {};
    }
    if (op == "offer_clipboard") {
        d.offer_clipboard(cmd.at("format").get<unsigned>(), clipboard_bytes(from_hex(cmd.at("hex").get<std::string>())));
        return {};
    }
    if (op == "wait_offer_read") return {{"read", d.wait_offer_read(std::chrono::milliseconds(cmd.at("ms").get<int>()))}};
    if (op == "input_desktop") {
        const auto f = d.input_desktop();
        return {{"session_locked", f.session_locked ? json(*f.session_locked) : json(nullptr)},
                {"desktop_name", f.desktop_name ? json(*f.desktop_name) : json(nullptr)}};
    }
    if (op == "press") {
        const std::string k = cmd.at("key").get<std::string>();
        d.press(k == "enter" ? Key::Enter : k == "backspace" ? Key::Backspace : Key::Escape);
        return {};
    }
    if (op == "chord") { d.chord(cmd.at("chord") == "ctrl+v" ? Chord::CtrlV : Chord::CtrlA); return {}; }
    if (op == "alt") { d.alt_tap(); return {}; }
    if (op == "enum") {
        json list = json::array();
        for (const auto& w : d.enum_windows())
            list.push_back({{"handle", w.handle}, {"class", w.class_name}, {"title", w.title}, {"visible", w.visible}});
        return {{"windows", list}};
    }
    if (op == "title") return {{"title", d.window_title(h)}};
    if (op == "activate") {
        d.com_initialize();
        d.alt_tap();
        d.restore_window(h);
        d.set_foreground_window(h);
        d.bring_window_to_top(h);
        d.set_topmost(h, true);
        d.set_topmost(h, false);
        return {};
    }
    if (op == "restore") { d.restore_window(h); return {}; }
    if (op == "set_foreground") { d.set_foreground_window(h); return {}; }
    if (op == "bring_to_top") { d.bring_window_to_top(h); return {}; }
    if (op == "topmost") { d.set_topmost(h, cmd.value("on", true)); return {}; }
    if (op == "foreground") return {{"handle", d.foreground_window()}};
    if (op == "post_close") { d.post_close(h); return {}; }
    if (op == "processes") return {{"names", d.process_names()}};
    if (op == "responds")
        return {{"responds", d.window_responds(h, std::chrono::milliseconds(cmd.value("ms", 500)))}};
    if (op == "menu_mode") return {{"menu_mode", d.in_menu_mode(h)}};
    if (op == "describe") {
        const auto f = d.describe_window(h);
        return {{"class", f.class_name}, {"title", f.title}, {"pid", f.pid}, {"image", f.image}};
    }
    if (op == "set_reader") { d.set_clipboard_reader(cmd.at("pid").get<std::uint32_t>()); return {}; }
    if (op == "refused") return {{"readers", d.refused_readers()}};
    if (op == "withdraw") { d.withdraw_offer(); return {}; }
    if (op == "cancel_menu") { d.cancel_menu_mode(h); return {}; }
    if (op == "raw_keys") {
        std::vector<INPUT> in;
        for (const auto& e : cmd.at("events")) {
            INPUT i{};
            i.type = INPUT_KEYBOARD;
            i.ki.wVk = e.at("vk").get<WORD>();
            i.ki.wScan = static_cast<WORD>(MapVirtualKeyW(i.ki.wVk, MAPVK_VK_TO_VSC));
            i.ki.dwFlags = e.at("up").get<bool>() ? KEYEVENTF_KEYUP : 0;
            in.push_back(i);
        }
        if (SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT)) != in.size())
            throw DesktopError("SendInput failed, error " + std::to_string(GetLastError()));
        return {};
    }
    throw DesktopError("unknown op: " + op);
}

// The clipboard emptied, retried while another program holds it open.
bool empty_clipboard(HWND owner) {
    for (int i = 0; i < 100; ++i) {
        if (OpenClipboard(owner)) {
            const bool emptied = EmptyClipboard();
            CloseClipboard();
            return emptied;
        }
        Sleep(20);
    }
    return false;
}

int idle() {
    HWND w = CreateWindowExW(0, L"STATIC", L"quillpost wine keepalive", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                             GetModuleHandleW(nullptr), nullptr);
    if (!w) return 1;
    std::printf("{\"ok\":true}\n");
    std::fflush(stdout);
    // Between two tests of a process the harness asks for an empty clipboard.
    std::thread([w] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const bool ok = line == "empty_clipboard" && empty_clipboard(w);
            std::printf(ok ? "{\"ok\":true}\n" : "{\"ok\":false}\n");
            std::fflush(stdout);
        }
    }).detach();
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    return 0;
}

int squat(const std::string& event_name, const std::string& mutex_name, const std::string& trigger) {
    const auto wide = [](const std::string& s) { return std::wstring(s.begin(), s.end()); };
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, wide(event_name).c_str());
    HANDLE m = mutex_name == "-" ? nullptr : CreateMutexW(nullptr, FALSE, wide(mutex_name).c_str());
    if (!e || (mutex_name != "-" && !m)) return 1;
    if (FILE* f = std::fopen((trigger + ".ready").c_str(), "w")) {
        std::fputs("ready", f);
        std::fclose(f);
    }
    for (;;) {
        if (FILE* f = std::fopen(trigger.c_str(), "r")) {
            std::fclose(f);
            SetEvent(e);
            if (FILE* done = std::fopen((trigger + ".set").c_str(), "w")) std::fclose(done);
            break;
        }
        Sleep(50);
    }
    Sleep(INFINITE);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--idle") return idle();
    if (argc > 4 && std::string(argv[1]) == "--squat") return squat(argv[2], argv[3], argv[4]);
    auto d = make_win32_desktop();
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty() || line == "\r") continue;
        json answer;
        try {
            answer = run(*d, json::parse(line));
            answer["ok"] = true;
        } catch (const std::exception& e) {
            answer = {{"ok", false}, {"error", e.what()}};
        }
        std::cout << answer.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
    }
    return 0;
}
