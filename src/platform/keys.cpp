#include "platform/keys.h"

#include <atomic>
#include <chrono>

#include <algorithm>
#include <string>

namespace qp::platform {
namespace {
bool opens_a_menu_alone(std::uint16_t k) {
    return k == vk::MENU || k == vk::LMENU || k == vk::RMENU || k == vk::LWIN || k == vk::RWIN;
}
}  // namespace

std::vector<KeyEvent> key_events(Key key) {
    const std::uint16_t k = key == Key::Enter ? vk::RETURN : key == Key::Backspace ? vk::BACK : vk::ESCAPE;
    return {{k, false}, {k, true}};
}

std::vector<KeyEvent> chord_events(Chord chord) {
    const std::uint16_t k = chord == Chord::CtrlV ? vk::V : vk::A;
    return {{vk::CONTROL, false}, {k, false}, {k, true}, {vk::CONTROL, true}};
}

std::vector<KeyEvent> alt_tap_events() { return {{vk::MENU, false}, {vk::MENU, true}}; }

std::vector<KeyEvent> release_events(std::span<const std::uint16_t> down) {
    std::vector<KeyEvent> out;
    if (std::any_of(down.begin(), down.end(), opens_a_menu_alone)) {
        out.push_back({vk::MASK, false});
        out.push_back({vk::MASK, true});
    }
    for (const std::uint16_t k : down) out.push_back({k, true});
    return out;
}

std::vector<std::uint16_t> keys_left_down(std::span<const KeyEvent> events, std::size_t inserted) {
    std::vector<std::uint16_t> down;  // in pressing order
    for (std::size_t i = 0; i < std::min(inserted, events.size()); ++i) {
        const auto it = std::find(down.begin(), down.end(), events[i].vk);
        if (events[i].up) {
            if (it != down.end()) down.erase(it);
        } else if (it == down.end()) {
            down.push_back(events[i].vk);
        }
    }
    std::reverse(down.begin(), down.end());
    return down;
}

namespace {
std::atomic<std::int64_t> g_last_injected{0};  // steady_clock ticks; 0: none yet
struct NoteInjection {
    ~NoteInjection() { g_last_injected = std::chrono::steady_clock::now().time_since_epoch().count(); }
};
}  // namespace

std::optional<std::chrono::steady_clock::time_point> last_injected_key() {
    const auto ticks = g_last_injected.load();
    if (ticks == 0) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
}

void type_keys(Keyboard& keyboard, std::span<const KeyEvent> events, std::string_view what) {
    const NoteInjection note;  // when the last event went in, whatever happened
    std::vector<std::uint16_t> held;
    for (const std::uint16_t m : MODIFIER_KEYS)
        if (keyboard.is_down(m)) held.push_back(m);
    if (!held.empty()) {
        const auto ups = release_events(held);
        if (keyboard.send(ups) != ups.size())
            throw DesktopError("SendInput could not release the modifier keys held down before " +
                               std::string(what));
    }
    const std::size_t inserted = keyboard.send(events);
    if (inserted == events.size()) return;
    const auto left = keys_left_down(events, inserted);
    if (!left.empty()) {
        const auto ups = release_events(left);
        keyboard.send(ups);  // best effort: the next keys release what is still down
    }
    throw DesktopError("SendInput inserted " + std::to_string(inserted) + " of " + std::to_string(events.size()) +
                       " key events for " + std::string(what));
}

}  // namespace qp::platform
