// Keys as the input queue sees them: key-down and key-up events of virtual
// keys, and the one rule every backend types by: no key the service touches
// is left down, whatever happens half-way.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/desktop.h"

namespace qp::platform {

// Virtual-key codes, with the numbers Win32 gives them.
namespace vk {
inline constexpr std::uint16_t BACK = 0x08, RETURN = 0x0D, SHIFT = 0x10, CONTROL = 0x11, MENU = 0x12,
                               ESCAPE = 0x1B, A = 0x41, V = 0x56, LWIN = 0x5B, RWIN = 0x5C, LSHIFT = 0xA0,
                               RSHIFT = 0xA1, LCONTROL = 0xA2, RCONTROL = 0xA3, LMENU = 0xA4, RMENU = 0xA5;
// An unassigned key. Tapped while Alt or Win is held so that letting go of
// that key alone opens no menu (a lone Alt opens the window's keyboard menu,
// a lone Win the start menu).
inline constexpr std::uint16_t MASK = 0xE8;
}  // namespace vk

struct KeyEvent {
    std::uint16_t vk = 0;
    bool up = false;
    bool operator==(const KeyEvent&) const = default;
};

// The modifiers, each side on its own: the key state tells the sides apart,
// and only a key-up of the side that is down lets it go.
inline constexpr std::array<std::uint16_t, 8> MODIFIER_KEYS = {vk::LCONTROL, vk::RCONTROL, vk::LSHIFT, vk::RSHIFT,
                                                               vk::LMENU,    vk::RMENU,    vk::LWIN,   vk::RWIN};

// The raw keyboard of a backend (SendInput and GetAsyncKeyState on Windows).
class Keyboard {
public:
    virtual ~Keyboard() = default;
    // Inserts the events in order and returns how many went in; fewer than
    // given means input was blocked part-way.
    virtual std::size_t send(std::span<const KeyEvent> events) = 0;
    // Whether the key is down right now, for the whole desktop.
    virtual bool is_down(std::uint16_t vk) = 0;
};

std::vector<KeyEvent> key_events(Key key);      // down, up
std::vector<KeyEvent> chord_events(Chord chord);  // Ctrl down, key down, key up, Ctrl up
std::vector<KeyEvent> alt_tap_events();           // Alt down, Alt up

// Key-ups for the keys in `down` (in that order); led by a tap of the mask
// key when an Alt or Win key is among them.
std::vector<KeyEvent> release_events(std::span<const std::uint16_t> down);
// The keys still down after only the first `inserted` of `events` went in,
// last pressed first.
std::vector<std::uint16_t> keys_left_down(std::span<const KeyEvent> events, std::size_t inserted);

// Types `events` so that no key stays down on any path:
// 1. a modifier already down (held by a user, or left by a chord that failed
//    earlier) is released first, so it cannot change what the keys do;
// 2. when fewer events went in than given, the key-ups of every key that
//    went down are sent, then DesktopError is thrown naming `what`.
void type_keys(Keyboard& keyboard, std::span<const KeyEvent> events, std::string_view what);

// When type_keys last put key events in (any backend, any thread): a box that
// is answered right after a key of ours may have been answered by that key.
std::optional<std::chrono::steady_clock::time_point> last_injected_key();

}  // namespace qp::platform
