// What the service shows on the desktop: the console settings, the start-up
// pop-up and the tray icon with its menu.
#pragma once

#include <string>
#include <vector>

#include "platform/presence.h"

namespace qp::service {

inline constexpr const char* TRAY_ICON_NAME = "my_app";
inline constexpr const char* TRAY_TITLE = "应用鹊邮";
inline constexpr const char* TRAY_PICTURE = "static/_multimodal_image_45973200U4712506e2b1.jpg";

// Switches quick-edit and insert mode off on the console's input; warnings
// only, never throws.
void setup_console();

// Body of the pop-up thread: waits 2 s, then shows the success pop-up unless
// "--updated" is among `args` (the process's arguments).
void delayed_popup(const std::vector<std::string>& args);
void show_success_popup();

// Body of the tray thread: returns when the icon is stopped; throws when the
// icon cannot be shown (its picture missing or unreadable).
void setup_tray();
// The decoded tray picture.
platform::TrayPicture create_icon();

// Main sequence step: starts the pop-up thread, then the tray thread. Neither
// keeps the process alive. A failure that ends the tray thread is reported on
// the standard error stream, not in the service's log, and the service runs on.
void start_popup_and_tray_threads(const std::vector<std::string>& args);

// A balloon beside the tray icon; false when there is no icon (yet, or any
// more) or it could not be shown.
bool show_tray_balloon(const std::string& title, const std::string& text, bool warning);

// The menu entries' actions.
void show_web_interface(platform::TrayIcon& icon, const std::string& entry);
[[noreturn]] void on_quit(platform::TrayIcon& icon, const std::string& entry);

}  // namespace qp::service
