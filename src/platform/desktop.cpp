#include "platform/desktop.h"

#include <mutex>

#include "platform/sim/simDesktop.h"
#ifdef _WIN32
#include "platform/win32/win32Desktop.h"
#endif

namespace qp::platform {

std::string_view default_backend() {
#ifdef _WIN32
    return "win32";
#else
    return "sim";
#endif
}

std::unique_ptr<Desktop> make_desktop(std::string_view backend) {
    if (backend == "sim") return std::make_unique<sim::SimDesktop>();
#ifdef _WIN32
    if (backend == "win32") return make_win32_desktop();
#endif
    throw DesktopError("unknown desktop backend: " + std::string(backend));
}

// Backends that cannot tell readers apart or name a window's process fail
// closed: no reader is handed the data and no window counts as the client's.
void Desktop::set_clipboard_reader(std::uint32_t) { throw DesktopError("clipboard readers cannot be told apart here"); }
void Desktop::set_clipboard_reader_window(WindowHandle) {
    throw DesktopError("the foreground at a clipboard read cannot be told here");
}
std::vector<std::string> Desktop::refused_readers() { return {}; }
void Desktop::show_window(WindowHandle) { throw DesktopError("windows cannot be shown here"); }
bool Desktop::wait_input_idle(WindowHandle, std::chrono::milliseconds) { return true; }
std::optional<std::chrono::milliseconds> Desktop::user_idle_time() { return std::nullopt; }
void Desktop::withdraw_offer() {}
WindowFacts Desktop::describe_window(WindowHandle) { throw DesktopError("window processes cannot be read here"); }
bool Desktop::has_focus_window(WindowHandle) { return true; }

ProcessSlot<std::unique_ptr<Desktop>>& desktop_slot() {
    static ProcessSlot<std::unique_ptr<Desktop>> slot("the desktop");
    return slot;
}

Desktop& desktop() { return *desktop_slot().get(); }

}  // namespace qp::platform
