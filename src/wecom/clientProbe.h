// A look at the client that changes nothing: which of its windows exist,
// whether its main window answers, and where keys would go. No key, no
// clipboard, no window call but the bounded WM_NULL question.
#pragma once

namespace qp::wecom {

struct ClientFacts {
    bool process = false;         // a "WXWork.exe" runs
    bool window = false;          // its main window is shown
    bool tray_window = false;     // its main window exists, hidden (closed to the tray)
    bool hung = false;            // the main window did not answer within RESPONSE_TIMEOUT
    bool locked = false;          // the session is locked (or the input desktop is out of reach)
    bool secure_desktop = false;  // the elevation prompt or the screen saver has the input
};

// Never throws: a question the desktop cannot answer counts as the worse fact
// (no process, no window, locked).
ClientFacts look_at_client();

}  // namespace qp::wecom
