// No typing into a locked screen: before a send types anything, the session
// must be unlocked and the input desktop must be the user's own ("Default"),
// not the lock screen, the secure desktop of an elevation prompt or the
// screen saver. Keys sent there would be lost or, worse, typed into a
// password box.
#pragma once

#include <optional>
#include <string>

#include "platform/desktop.h"

namespace qp::wecom {

inline constexpr const char* LOCKED_SCREEN_MESSAGE = "工作站已锁定，无法发送";
inline constexpr const char* SECURE_DESKTOP_MESSAGE = "安全桌面正在使用（权限提示或屏幕保护程序），无法发送";
inline constexpr const char* USER_DESKTOP_NAME = "Default";

// The session's lock state from WTSSessionInfoEx's SessionFlags as read on
// Windows `major`.`minor`: WTS_SESSIONSTATE_LOCK is 0 and _UNLOCK 1, except on
// Windows 7 / Server 2008 R2 (6.1), which report the two swapped. Empty for
// any other value (-1: unknown).
std::optional<bool> session_locked_from_flags(long flags, unsigned major, unsigned minor);

// Where keys would go for these facts: the user's own desktop, a locked
// session (or an input desktop out of reach), or a secure desktop (the
// elevation prompt, the screen saver). Rules as for locked_screen_refusal.
enum class InputDesktopState { user, locked, secure };
InputDesktopState input_desktop_state(const platform::InputDesktopFacts& facts);

// The refusal for these facts, or nothing when keys reach the user's desktop.
// The lock state is session_locked, or else read from session_flags.
//   session locked, or the input desktop out of reach -> LOCKED_SCREEN_MESSAGE
//   "Winlogon" with the elevation prompt running      -> SECURE_DESKTOP_MESSAGE
//   "Winlogon" while the session may be locked         -> LOCKED_SCREEN_MESSAGE
//   any other desktop but "Default"                     -> SECURE_DESKTOP_MESSAGE
std::optional<std::string> locked_screen_refusal(const platform::InputDesktopFacts& facts);

// Asks the desktop; a refusal is logged as one ERROR line and returned. A
// failure to ask counts as out of reach.
std::optional<std::string> check_input_desktop();

}  // namespace qp::wecom
