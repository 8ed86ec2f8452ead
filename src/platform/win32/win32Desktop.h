// The real Windows desktop. Only this folder includes <windows.h>.
#pragma once

#include <memory>

#include "platform/desktop.h"

namespace qp::platform {
std::unique_ptr<Desktop> make_win32_desktop();
}
