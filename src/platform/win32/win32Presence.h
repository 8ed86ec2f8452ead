// The real presence on Windows: SetThreadExecutionState, the console mode of
// the standard input handle, Shell_NotifyIconW tray icons, ShellExecuteW "open".
#pragma once

#include <memory>

#include "platform/presence.h"

namespace qp::platform {
std::unique_ptr<Presence> make_win32_presence();
}
