// What the service shows of itself on the desktop and asks of the session:
// the thread's execution state (keeping the machine and display awake), the
// console mode of the standard input handle, a notification-area (tray) icon
// with a menu, and opening a URL in the default browser.
//
// Same two backends as the desktop table: win32 and sim. The backend follows
// the desktop's: presence() uses the one matching desktop().name().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/processSlot.h"

namespace qp::platform {

struct PresenceError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A picture for the tray icon: width x height pixels, 4 bytes each (R, G, B, A),
// rows top to bottom.
struct TrayPicture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

class TrayIcon {
public:
    // A menu entry's action receives the icon and the entry's text.
    using Action = std::function<void(TrayIcon& icon, const std::string& entry)>;
    struct MenuEntry {
        std::string text;  // UTF-8
        Action action;
    };

    virtual ~TrayIcon() = default;
    virtual std::string identifier() const = 0;
    virtual void set_picture(TrayPicture picture) = 0;
    virtual void set_title(const std::string& utf8) = 0;  // hover text
    virtual void set_menu(std::vector<MenuEntry> entries) = 0;
    // Shows the icon and runs its loop on the calling thread until stop().
    // Menu actions run on this thread. Throws PresenceError when the icon has
    // no picture or cannot be set up. Returns at once when already stopped.
    virtual void run() = 0;
    // A notification beside the icon (a balloon; on Windows 10 and later a
    // toast): a title and a line of text, `warning` for a problem, else
    // plain information. Any thread; nothing happens while the icon is not
    // shown (before run(), after stop()). False when it could not be shown.
    virtual bool show_balloon(const std::string& title, const std::string& text, bool warning) = 0;
    // Removes the icon from the notification area and ends run(). Any thread,
    // any number of times, also before run(); when it returns the icon is gone.
    virtual void stop() = 0;
};

class Presence {
public:
    virtual ~Presence() = default;

    // SetThreadExecutionState for the calling thread; returns the previous state.
    virtual std::uint32_t set_thread_execution_state(std::uint32_t flags) = 0;

    // GetStdHandle(STD_INPUT_HANDLE) then GetConsoleMode: false when the mode
    // cannot be read (no console attached, standard input redirected).
    virtual bool get_stdin_console_mode(std::uint32_t& mode) = 0;
    // SetConsoleMode on the standard input handle; false when it fails.
    virtual bool set_stdin_console_mode(std::uint32_t mode) = 0;

    // A tray icon that is not shown until run().
    virtual std::shared_ptr<TrayIcon> make_tray_icon(const std::string& identifier) = 0;

    // Opens the URL in the user's default web browser (ShellExecuteW "open").
    virtual void open_in_browser(const std::string& url) = 0;

    // A question box kept on top with two answers, `yes_text` and `no_text`
    // (the second one is the default button). Blocks the calling thread until
    // the user answers (true for yes) or `limit` has passed without an answer
    // (nullopt; the box is taken down). `shown`, when given, runs once on the
    // calling thread as soon as the box is on the screen. Throws PresenceError
    // when no box can be shown.
    virtual std::optional<bool> ask(const std::string& title, const std::string& text, const std::string& yes_text,
                                    const std::string& no_text, std::chrono::milliseconds limit,
                                    const std::function<void()>& shown = {}) = 0;
};

std::unique_ptr<Presence> make_presence(std::string_view backend);

// The presence matching the desktop backend in use, set once at start by
// the runtime (right after the desktop); read before that, it throws
// SlotError.
Presence& presence();
ProcessSlot<std::unique_ptr<Presence>>& presence_slot();

}  // namespace qp::platform
