#include "wecom/clientProbe.h"

#include "wecom/lockedScreen.h"
#include "wecom/openQywx.h"

namespace qp::wecom {

ClientFacts look_at_client() {
    ClientFacts f;
    auto& d = platform::desktop();
    try {
        f.process = is_wechat_work_running();
    } catch (const std::exception&) {
        f.process = false;
    }
    if (f.process) {
        try {
            auto shown = find_wechat_work_window();
            auto hidden = shown.empty() ? find_hidden_wechat_work_window() : std::vector<platform::WindowHandle>{};
            f.window = !shown.empty();
            f.tray_window = !hidden.empty();
            const auto& main = shown.empty() ? hidden : shown;
            // The first one is the one an activation would take.
            if (!main.empty()) f.hung = !d.window_responds(main.front(), RESPONSE_TIMEOUT);
        } catch (const std::exception&) {
            // The window went away meanwhile: as if it had not been there.
            f.window = f.tray_window = f.hung = false;
        }
    }
    try {
        switch (input_desktop_state(d.input_desktop())) {
            case InputDesktopState::user: break;
            case InputDesktopState::locked: f.locked = true; break;
            case InputDesktopState::secure: f.secure_desktop = true; break;
        }
    } catch (const std::exception&) {
        f.locked = true;
    }
    return f;
}

}  // namespace qp::wecom
