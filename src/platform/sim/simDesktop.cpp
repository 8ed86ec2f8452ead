#include "platform/sim/simDesktop.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/sim/simPresence.h"
#include "platform/sleeper.h"
#include "platform/utf.h"

namespace qp::platform::sim {
namespace {

// Every clipboard write of the service carries these beside its content.
std::vector<std::string> private_format_names() {
    std::vector<std::string> names;
    for (const auto& f : PRIVATE_CLIPBOARD_FORMATS) names.push_back(f.name);
    return names;
}

constexpr const char* kWeComProcess = "WXWork.exe";
constexpr const char* kWeComClass = "WeWorkWindow";
constexpr const char* kWeComTitle = "企业微信";
constexpr const char* kWeComHelper = "WXWorkWeb.exe";  // a child process the client may read the clipboard through
constexpr std::uint32_t kServiceReader = 0;         // the service reading back its own writes

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    // A read past the end gives 0, so a truncated payload yields zero fields instead of an error.
    if (at + 4 > b.size()) return 0;
    // The top byte is widened to unsigned before the shift because a byte promotes to int, where
    // 0x80 << 24 does not fit.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

std::u16string utf16_from_bytes(std::span<const std::uint8_t> b, std::size_t from) {
    std::u16string s;
    // Bytes pair low first, so 2D 4E becomes U+4E2D. An odd last byte is dropped, and a start
    // beyond the end gives an empty string.
    for (std::size_t i = from; i + 1 < b.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(b[i] | (b[i + 1] << 8));
        s += c;
    }
    return s;
}

// The picture's pixels as R,G,B bytes, rows top to bottom, no padding, alpha
// ignored, hashed with FNV-1a 64 (16 hex digits): the same hash the fake
// WeCom client under Wine writes, so tests compare the two alike. Empty for
// a DIB that is not uncompressed 24/32-bit or is shorter than it claims.
std::string dib_pixel_hash(std::span<const std::uint8_t> b) {
    // 40 bytes is the size of a BITMAPINFOHEADER. The direct reads of b[14] and b[15] below rely
    // on this check.
    if (b.size() < 40) return {};
    const std::uint32_t header = le32(b, 0), compression = le32(b, 16), colours = le32(b, 32);
    const auto width = static_cast<std::int32_t>(le32(b, 4));
    const auto raw_height = static_cast<std::int32_t>(le32(b, 8));
    const unsigned bits = b[14] | (b[15] << 8);
    // Compression 0 is BI_RGB and 3 is BI_BITFIELDS. The masks of the latter are skipped, not
    // read: pixels are taken as B, G, R in both cases.
    if ((compression != 0 && compression != 3) || (bits != 24 && bits != 32) || width <= 0 || raw_height == 0)
        return {};
    // A negative height marks rows stored top to bottom. It is widened before the sign changes,
    // because the lowest 32-bit value has no positive 32-bit counterpart.
    const std::uint64_t height = raw_height < 0 ? -std::int64_t{raw_height} : raw_height;
    std::uint64_t offset = std::uint64_t{header} + std::uint64_t{colours} * 4;
    // With a plain 40-byte header the three 4-byte colour masks follow it, so the pixels of such a
    // picture without a colour table start at 40 + 12 = 52.
    if (compression == 3 && header == 40) offset += 12;
    // Rows are padded to 4 bytes: 3 pixels at 24 bits are 72 bits, (72 + 31) / 32 = 3 words, so 12
    // bytes of which 9 are hashed.
    const std::uint64_t bpp = bits / 8, stride = (std::uint64_t(width) * bits + 31) / 32 * 4;
    if (offset + stride * height > b.size()) return {};
    std::uint64_t h = 0xcbf29ce484222325ULL;
    const auto add = [&](std::uint8_t v) { h = (h ^ v) * 0x100000001b3ULL; };
    for (std::uint64_t y = 0; y < height; ++y) {
        // A positive height means the bottom row is stored first. With height 2, y = 0 reads
        // stored row 1, so both storage orders of one picture give the same hash.
        const std::uint8_t* row = b.data() + offset + stride * (raw_height > 0 ? height - 1 - y : y);
        for (std::int32_t x = 0; x < width; ++x) {
            const std::uint8_t* px = row + bpp * std::uint64_t(x);  // B, G, R[, A]
            add(px[2]);
            add(px[1]);
            add(px[0]);
        }
    }
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
    return out;
}

}  // namespace

SimDesktop::SimDesktop() {
    // QUILLPOST_SIM_SCENE sets the scene before the service's first step, for
    // what happens before any /sim/ route can be called (elevation, start-up).
    nlohmann::json scene = nlohmann::json::object();
    if (const char* s = std::getenv("QUILLPOST_SIM_SCENE")) scene = nlohmann::json::parse(s, nullptr, false);
    // With exceptions off, malformed text parses to a discarded value. That is not an object, so
    // it falls back to the default scene like any other non-object.
    if (!scene.is_object()) scene = nlohmann::json::object();
    reset_scene(scene);
}

// A real desktop takes a moment for each key and clipboard call; the scene
// can ask for that (real time, not the service's sleeper) so that calls of
// concurrent actions overlap the way they would there.
void SimDesktop::latency() const {
    // Callers run this before they take m_, so the delay holds up the calling thread and leaves
    // the desktop free for the others.
    if (const int ms = op_latency_ms_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void SimDesktop::event(const std::string& e) {
    events_.push_back(e);
    // Drops the older half in one go: the 2001st event leaves 1001. A test that counts events over
    // a long run sees the latest ones only.
    if (events_.size() > 2000) events_.erase(events_.begin(), events_.begin() + 1000);
}

bool SimDesktop::wecom_has_focus() const {
    // A foreground of 0, or one that matches no window in the list, ends in false.
    for (const auto& w : windows_)
        if (w.handle == foreground_) return w.is_wecom_main && w.visible && !w.minimized;
    return false;
}

// Keys reach the chat input only on the user's own desktop, with the client's
// main window in front and its input focused.
bool SimDesktop::keys_reach_input() const {
    // The flag has three states. An unknown lock state also differs from false, so it blocks the
    // keys just as a locked session does.
    if (session_locked_ != false) return false;
    if (!input_desktop_name_ || *input_desktop_name_ != "Default") return false;
    return wecom_has_focus() && input_focused_;
}

SimWindow* SimDesktop::find(WindowHandle w) {
    for (auto& win : windows_)
        if (win.handle == w) return &win;
    return nullptr;
}

// The reference points into windows_, so it is good only under m_ and until a window is opened,
// closed or moved in the order.
SimWindow& SimDesktop::must_find(WindowHandle w) {
    if (auto* p = find(w)) return *p;
    throw DesktopError("invalid window handle " + std::to_string(w));
}

// --- keys ---------------------------------------------------------------

namespace {
// The key state keeps sides apart: the generic codes stand for the left key,
// as SendInput does with them.
std::uint16_t sided(std::uint16_t k) {
    return k == vk::CONTROL ? vk::LCONTROL : k == vk::SHIFT ? vk::LSHIFT : k == vk::MENU ? vk::LMENU : k;
}
bool is_alt(std::uint16_t k) { return k == vk::MENU || k == vk::LMENU || k == vk::RMENU; }
// vk::MASK counts as a modifier, so it is neither reported as a lost key nor acted on by the
// client as a typed one.
bool is_modifier(std::uint16_t k) {
    return k == vk::CONTROL || k == vk::SHIFT || k == vk::MENU || k == vk::MASK ||
           std::find(MODIFIER_KEYS.begin(), MODIFIER_KEYS.end(), k) != MODIFIER_KEYS.end();
}
bool any_down(const std::set<std::uint16_t>& down, std::uint16_t a, std::uint16_t b) {
    return down.count(a) || down.count(b);
}
// "ctrl+v", "enter", "shift+backspace": the key with the modifiers held.
std::string key_text(std::uint16_t k, const std::set<std::uint16_t>& down) {
    // Both sides share one name and the prefix order is fixed, so right Ctrl, left Shift and V
    // read ctrl+shift+v. A key without a name shows its code: 0x09 gives vk09.
    std::string name;
    if (any_down(down, vk::LCONTROL, vk::RCONTROL)) name += "ctrl+";
    if (any_down(down, vk::LSHIFT, vk::RSHIFT)) name += "shift+";
    if (any_down(down, vk::LMENU, vk::RMENU)) name += "alt+";
    if (any_down(down, vk::LWIN, vk::RWIN)) name += "win+";
    if (k == vk::RETURN) return name + "enter";
    if (k == vk::BACK) return name + "backspace";
    if (k == vk::ESCAPE) return name + "escape";
    if (k >= 'A' && k <= 'Z') return name + static_cast<char>(k - 'A' + 'a');
    char hex[8];
    std::snprintf(hex, sizeof hex, "vk%02x", k);
    return name + hex;
}
// One table serves the scene's held_keys, the keys route and keys_down in state(), so names read
// from one work in the others. Names without an r mean the left key.
const std::map<std::string, std::uint16_t>& held_key_names() {
    static const std::map<std::string, std::uint16_t> names = {
        {"ctrl", vk::LCONTROL}, {"rctrl", vk::RCONTROL}, {"shift", vk::LSHIFT}, {"rshift", vk::RSHIFT},
        {"alt", vk::LMENU},     {"ralt", vk::RMENU},     {"win", vk::LWIN},     {"rwin", vk::RWIN}};
    return names;
}
}  // namespace

SimDesktop::~SimDesktop() {
    {
        // The flag changes under m_, so client_loop() cannot test it, miss the change and then
        // sleep through the wake-up.
        std::lock_guard lk(m_);
        stopping_ = true;
    }
    slow_cv_.notify_all();
    offer_read_.notify_all();
    // The join comes after the lock is released, because the loop needs m_ again to see the flag
    // and leave. The thread exists only if a key was ever delayed.
    if (slow_thread_.joinable()) slow_thread_.join();
}

void SimDesktop::press(Key key) {
    latency();
    const char* name = key == Key::Enter ? "enter" : key == Key::Backspace ? "backspace" : "escape";
    {
        std::lock_guard lk(m_);
        // A failing key throws before any of its events go in, so it leaves no key down.
        if (failing_keys_.count(name)) {
            event(std::string("key-fail:") + name);
            throw DesktopError(std::string("SendInput failed for ") + name);
        }
    }
    // The lock above has ended by now: insert_keys() takes m_ itself and would deadlock on a held
    // one.
    type_keys(keys_, key_events(key), name);
}

void SimDesktop::chord(Chord c) {
    latency();
    type_keys(keys_, chord_events(c), c == Chord::CtrlV ? "ctrl+v" : "ctrl+a");
}

void SimDesktop::alt_tap() {
    {
        std::lock_guard lk(m_);
        // client_key() handles Alt without an event of that name, so the tap is logged here,
        // whether or not the client gets it.
        event("alt");
    }
    type_keys(keys_, alt_tap_events(), "alt");
}

std::size_t SimDesktop::insert_keys(std::span<const KeyEvent> events) {
    std::lock_guard lk(m_);
    user_catch_up();  // what the user typed before these keys came
    std::size_t allowed = events.size();
    if (!input_cuts_.empty()) {
        const int cut = input_cuts_.front();
        input_cuts_.erase(input_cuts_.begin());
        if (cut >= 0) allowed = std::min(allowed, static_cast<std::size_t>(cut));
    }
    for (std::size_t i = 0; i < allowed; ++i) deliver(events[i]);
    if (allowed < events.size()) event("input-blocked");
    return allowed;
}

bool SimDesktop::key_is_down(std::uint16_t k) {
    std::lock_guard lk(m_);
    // The generic code asks about the left key only, as deliver() stores generic presses under the
    // left code.
    return down_.count(sided(k)) > 0;
}

void SimDesktop::deliver(const KeyEvent& e) {
    const std::uint16_t k = sided(e.vk);
    if (e.up) {
        down_.erase(k);
    } else {
        down_.insert(k);
    }
    const bool paste = !e.up && k == vk::V && any_down(down_, vk::LCONTROL, vk::RCONTROL);
    const auto thief_strikes = [&](const char* when) {
        return paste && thief_.is_object() && thief_.value("when", std::string()) == when;
    };
    if (thief_strikes("before_paste")) steal_foreground();
    // Keys go to the thread of the window in front: the client's main
    // window (its input focused), or another window of the client, whose
    // edit field takes them.
    const SimWindow* front = client_window_in_front();
    const bool to_client = front && (front->is_wecom_main ? keys_reach_input() : session_locked_ == false &&
                                                                   input_desktop_name_ == "Default");
    if (!to_client) {
        if (!e.up && !is_modifier(k)) {
            std::set<std::uint16_t> mods = down_;
            mods.erase(k);
            event("lost:" + key_text(k, mods));
        }
        return;
    }
    std::set<std::uint16_t> mods = down_;
    mods.erase(k);
    if (hung_) {
        queued_.push_back({{k, e.up}, mods});
        return;
    }
    if (paste_read_delay_ms_ > 0 || key_lag_ms_ > 0 || !slow_keys_.empty()) {
        slow_keys_.push_back({{{k, e.up}, mods}, scene_});
        if (!slow_thread_.joinable()) slow_thread_ = std::thread([this] { client_loop(); });
        slow_cv_.notify_all();
        return;
    }
    client_key({k, e.up}, mods);
    if (thief_strikes("after_paste")) steal_foreground();
}

// Another program's window opens on top and takes the foreground, once.
void SimDesktop::steal_foreground() {
    SimWindow w;
    w.handle = next_handle_;
    next_handle_ += 0x10;
    w.class_name = thief_.value("class", std::string("Notepad"));
    w.title = thief_.value("title", std::string("无标题 - 记事本"));
    w.pid = process_of(thief_.value("process", std::string("notepad.exe")));
    windows_.insert(windows_.begin(), w);
    // The menu closes because the client loses the foreground; an open menu would otherwise go on
    // eating keys after the client is back in front.
    leave_menu("deactivated");
    foreground_ = w.handle;
    event("foreground-taken:" + std::to_string(w.handle));
    // Null is not an object, so the test in deliver() fails from here on until a scene brings a
    // new thief.
    thief_ = nullptr;
}

// The slow reader: its keys in arrival order, each Ctrl+V read
// paste_read_delay_ms after it arrived, from whatever the clipboard holds
// then.
void SimDesktop::client_loop() {
    std::unique_lock lk(m_);
    for (;;) {
        slow_cv_.wait(lk, [&] { return stopping_ || !slow_keys_.empty(); });
        if (stopping_) return;
        const SlowKey next = slow_keys_.front();
        const bool paste = !next.key.key.up && next.key.key.vk == vk::V &&
                           any_down(next.key.down, vk::LCONTROL, vk::RCONTROL);
        // Real time: the client is slow, whatever the service's clock does.
        const int wait_ms = key_lag_ms_ + (paste ? paste_read_delay_ms_ : 0);
        if (wait_ms > 0) {
            slow_cv_.wait_for(lk, std::chrono::milliseconds(wait_ms), [&] { return stopping_; });
            if (stopping_) return;
        }
        if (slow_keys_.empty() || next.scene != scene_) continue;  // the scene was reset meanwhile
        slow_keys_.pop_front();
        client_key(next.key.key, next.key.down);
        if (slow_keys_.empty()) slow_cv_.notify_all();  // idle again: wait_input_idle
    }
}

// What the client's window does with one key, given the other keys down.
void SimDesktop::client_key(const KeyEvent& e, const std::set<std::uint16_t>& down) {
    const std::uint16_t k = e.vk;
    if (menu_mode_) {
        // The menu loop eats every key; Esc and Alt end it.
        if (e.up) return;
        if (k == vk::ESCAPE && menu_exit_ != "never") leave_menu("escape");
        else if (is_alt(k) && menu_exit_ != "never") leave_menu("alt");
        else if (!is_modifier(k)) event("menu:" + key_text(k, down));
        return;
    }
    if (is_alt(k)) {
        // DefWindowProc: Alt down and up with no key between opens the
        // keyboard menu.
        if (!e.up) {
            lone_alt_ = true;
        } else {
            if (lone_alt_ && !swallows_alt_) {
                menu_mode_ = true;
                event("menu-enter");
            }
            lone_alt_ = false;
        }
        return;
    }
    lone_alt_ = false;
    if (e.up || is_modifier(k)) return;
    // The thread's keys go to whichever of its windows is active now.
    if (SimWindow* w = client_window_in_front(); w && !w->is_wecom_main) {
        editor_key(*w, k, down);
        return;
    }
    const bool ctrl = any_down(down, vk::LCONTROL, vk::RCONTROL);
    const bool others = any_down(down, vk::LSHIFT, vk::RSHIFT) || any_down(down, vk::LMENU, vk::RMENU) ||
                        any_down(down, vk::LWIN, vk::RWIN);
    const std::string name = key_text(k, down);
    event(name);
    if (others) return;  // no key of the client is bound with these
    if (ctrl && k == vk::A) {
        draft_selected_ = !draft_.empty();
    } else if (ctrl && k == vk::V) {
        if (pastes_handled_ == hangs_after_pastes_) {
            // Hangs on this paste: it and every later key wait in its queue.
            hung_ = true;
            queued_.push_back({e, down});
            return;
        }
        ++pastes_handled_;
        if (draft_selected_) { draft_.clear(); draft_selected_ = false; }
        paste_into_draft();
    } else if (!ctrl && k == vk::RETURN) {
        if (!draft_.empty()) chat_.push_back(std::move(draft_));
        draft_.clear();
        draft_selected_ = false;
    } else if (!ctrl && k == vk::BACK) {
        if (draft_selected_) {
            draft_.clear();
        } else if (!draft_.empty()) {
            Part& last = draft_.back();
            if (last.type == "text" && last.text.size() > 1) {
                // drop the last code point
                std::size_t i = last.text.size() - 1;
                while (i > 0 && (static_cast<unsigned char>(last.text[i]) & 0xC0) == 0x80) --i;
                last.text.resize(i);
            } else {
                draft_.pop_back();
            }
        }
        draft_selected_ = false;
    }
}

// An edit field: Ctrl+A selects, Backspace deletes, Ctrl+V pastes text from
// the clipboard (read as the client, like any control of its process), Enter
// does nothing (a single-line field).
void SimDesktop::editor_key(SimWindow& w, std::uint16_t k, const std::set<std::uint16_t>& down) {
    const bool ctrl = any_down(down, vk::LCONTROL, vk::RCONTROL);
    event("editor:" + key_text(k, down));
    if (ctrl && k == vk::A) {
        w.edit_selected = !w.edit_text.empty();
    } else if (ctrl && k == vk::V) {
        const Clip* c = read_clipboard(client_reader_);
        if (!c || (c->format != CF_UNICODETEXT_FORMAT && c->format != CF_TEXT_FORMAT)) return;
        std::string text;
        if (c->format == CF_UNICODETEXT_FORMAT) {
            std::u16string u = utf16_from_bytes(c->bytes, 0);
            if (auto z = u.find(u'\0'); z != std::u16string::npos) u.resize(z);
            text = utf16_to_utf8(u);
        } else {
            text.assign(c->bytes.begin(), std::find(c->bytes.begin(), c->bytes.end(), 0));
        }
        if (w.edit_selected) w.edit_text.clear();
        w.edit_text += text;
        w.edit_selected = false;
    } else if (!ctrl && k == vk::BACK) {
        if (w.edit_selected) w.edit_text.clear();
        else if (!w.edit_text.empty()) w.edit_text.pop_back();
        w.edit_selected = false;
    }
}

// The client's window in front, when the foreground is one of them.
SimWindow* SimDesktop::client_window_in_front() {
    if (client_pid_ == 0) return nullptr;
    SimWindow* w = find(foreground_);
    return w && w->pid == client_pid_ && w->visible && !w->minimized ? w : nullptr;
}

std::chrono::milliseconds SimDesktop::sim_now() const {
    return fast_sleep() ? paused_total()
                        : std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch());
}

// The typing user's characters up to now, each into the window in front then
// (approximately: all of them into the window in front now).
void SimDesktop::user_catch_up() {
    if (!typist_ || typist_->interval.count() <= 0) return;
    const auto since = sim_now() - scene_start_ - typist_->start;
    if (since.count() < 0) return;
    const long long due = std::min<long long>(since / typist_->interval, typist_->duration / typist_->interval) + 1;
    while (typist_->typed < due) {
        const std::string& t = typist_->text;
        user_char(t.empty() ? 'x' : t[static_cast<std::size_t>(typist_->typed) % t.size()]);
        last_user_input_ = scene_start_ + typist_->start + typist_->interval * typist_->typed;
        ++typist_->typed;
    }
}

// One character from the user's keyboard (WM_CHAR), into the window in front.
void SimDesktop::user_char(char c) {
    event(std::string("user:") + c);
    SimWindow* w = client_window_in_front();
    if (!w || menu_mode_ || hung_) return;
    if (!w->is_wecom_main) {
        if (w->edit_selected) w->edit_text.clear();
        w->edit_text += c;
        w->edit_selected = false;
        return;
    }
    if (!input_focused_) return;
    if (draft_selected_) draft_.clear();
    draft_selected_ = false;
    if (!draft_.empty() && draft_.back().type == "text") draft_.back().text += c;
    else {
        Part p;
        p.type = "text";
        p.text = std::string(1, c);
        draft_.push_back(std::move(p));
    }
}

std::optional<std::chrono::milliseconds> SimDesktop::user_idle_time() {
    std::lock_guard lk(m_);
    user_catch_up();
    if (!last_user_input_) return std::chrono::hours(1);  // no user input since the scene began
    return sim_now() - *last_user_input_;
}

void SimDesktop::leave_menu(const std::string& why) {
    // Callers need not check first: outside the menu nothing changes and nothing is logged.
    if (!menu_mode_) return;
    menu_mode_ = false;
    lone_alt_ = false;
    event("menu-leave:" + why);
}

void SimDesktop::set_hung(bool hung) {
    std::lock_guard lk(m_);
    hung_ = hung;
    if (hung) return;
    // Going again: the keys that waited in its queue are handled in order.
    auto queued = std::move(queued_);
    queued_.clear();
    for (const auto& q : queued) client_key(q.key, q.down);
}

const SimProcess* SimDesktop::find_process(std::uint32_t pid) const {
    for (const auto& p : processes_)
        if (p.pid == pid) return &p;
    return nullptr;
}

// Finds the process by image name or starts it, so windows that name the same program share one
// pid. New processes get pid 100, explorer.exe in the scene, as parent. m_ must be held.
std::uint32_t SimDesktop::process_of(const std::string& image) {
    for (const auto& p : processes_)
        if (p.image == image) return p.pid;
    processes_.push_back({next_pid_, 100, image});
    return next_pid_++;
}

bool SimDesktop::reader_allowed(std::uint32_t pid) const {
    // With no expected reader set, nobody may render an offer. Pid 0, the service itself, is
    // turned away too.
    if (pid == 0 || expected_reader_ == 0) return false;
    if (pid == expected_reader_) return true;
    const SimProcess* p = find_process(pid);
    // Direct children count, grandchildren do not: with 4000 expected, the helper 4001 passes
    // because its parent is 4000.
    return p && p->parent == expected_reader_;
}

// A monitor reads every change at once, unless it honours the exclusion
// formats the service's writes carry.
void SimDesktop::clipboard_changed() {
    if (!monitor_pid_ || !clipboard_) return;
    if (monitor_honours_exclusion_ && !clipboard_->private_formats.empty()) return;
    event("monitor-read");
    // The monitor goes through the same reader check, so its grab at a delayed offer is refused
    // and recorded unless it is the expected reader or a child of it.
    read_clipboard(monitor_pid_);
}

// What a program reading the clipboard gets; the first read of a delayed
// offer by its expected reader is its render request.
const SimDesktop::Clip* SimDesktop::read_clipboard(std::uint32_t pid) {
    if (!clipboard_) return nullptr;
    if (clipboard_->offer != 0 && !clipboard_->rendered) {
        const bool under_chat = reader_window_ == 0 || foreground_ == reader_window_;
        if (!reader_allowed(pid) || !under_chat) {
            // No data for this reader; the format stays announced.
            const SimProcess* p = find_process(pid);
            refused_.push_back((p ? p->image : std::string()) +
                               (reader_allowed(pid) ? std::string(NOT_UNDER_CHAT_WINDOW) : std::string()));
            event("read_by_other:" + refused_.back());
            return nullptr;
        }
        clipboard_->rendered = true;
        last_read_offer_ = clipboard_->offer;
        event("read:" + std::to_string(clipboard_->format));
        offer_read_.notify_all();
    }
    return &*clipboard_;
}

void SimDesktop::paste_into_draft() {
    const Clip* read = read_clipboard(client_reader_);
    if (!read) return;
    const Clip& c = *read;
    Part p;
    if (c.format == CF_UNICODETEXT_FORMAT) {
        std::u16string s = utf16_from_bytes(c.bytes, 0);
        if (auto z = s.find(u'\0'); z != std::u16string::npos) s.resize(z);
        p.type = "text";
        p.text = utf16_to_utf8(s);
    } else if (c.format == CF_TEXT_FORMAT) {
        p.type = "text";
        p.text.assign(c.bytes.begin(), std::find(c.bytes.begin(), c.bytes.end(), 0));
    } else if (c.format == CF_DIB_FORMAT) {
        p.type = "image";
        p.width = static_cast<int>(le32(c.bytes, 4));
        const auto h = static_cast<std::int32_t>(le32(c.bytes, 8));
        p.height = h < 0 ? -h : h;
        p.bits = static_cast<int>(c.bytes.size() >= 16 ? c.bytes[14] | (c.bytes[15] << 8) : 0);
        const auto started = std::chrono::steady_clock::now();
        p.hash = dib_pixel_hash(c.bytes);
        pixel_hash_time_ += std::chrono::steady_clock::now() - started;
    } else if (c.format == CF_HDROP_FORMAT) {
        p.type = "file";
        const std::uint32_t offset = le32(c.bytes, 0);
        std::u16string s = utf16_from_bytes(c.bytes, offset);
        if (auto z = s.find(u'\0'); z != std::u16string::npos) s.resize(z);
        p.path = utf16_to_utf8(s);
    } else {
        return;
    }
    if (p.type == "text" && p.text.empty()) return;
    if (p.type == "text" && !draft_.empty() && draft_.back().type == "text") {
        draft_.back().text += p.text;
    } else {
        draft_.push_back(std::move(p));
    }
}

// --- clipboard ----------------------------------------------------------

void SimDesktop::put_text(const std::string& utf8) {
    const std::u16string w = utf8_to_utf16(utf8);
    std::vector<std::uint8_t> bytes;
    // Low byte first, as Windows lays out UTF-16: U+4E2D goes in as 2D 4E. The two zero bytes
    // after the loop are the terminating NUL.
    for (char16_t c : w) { bytes.push_back(c & 0xFF); bytes.push_back(c >> 8); }
    bytes.push_back(0); bytes.push_back(0);
    write_clipboard(CF_UNICODETEXT_FORMAT, bytes);
}

std::string SimDesktop::get_text() {
    latency();
    std::lock_guard lk(m_);
    // Reads as the service. An offer not yet rendered is refused, which gives an empty text and
    // adds an entry with an empty name to the refused readers.
    if (!read_clipboard(kServiceReader)) return "";
    std::string text;
    if (clipboard_->format == CF_UNICODETEXT_FORMAT) {
        std::u16string s = utf16_from_bytes(clipboard_->bytes, 0);
        if (auto z = s.find(u'\0'); z != std::u16string::npos) s.resize(z);
        text = utf16_to_utf8(s);
    } else if (clipboard_->format == CF_TEXT_FORMAT) {
        text.assign(clipboard_->bytes.begin(), std::find(clipboard_->bytes.begin(), clipboard_->bytes.end(), 0));
    }
    if (readback_wrong_) text += "\u00A0";  // what a meddling clipboard tool would do
    return text;
}

void SimDesktop::write_clipboard(unsigned format, std::span<const std::uint8_t> data) {
    latency();
    std::lock_guard lk(m_);
    if (failing_formats_.count(format)) {
        event("clipboard-fail:" + std::to_string(format));
        throw DesktopError("SetClipboardData failed for format " + std::to_string(format));
    }
    clipboard_ = Clip{.format = format, .bytes = ClipboardBytes(data.begin(), data.end()),
                      .private_formats = private_format_names()};
    event("clipboard:" + std::to_string(format));
    offer_read_.notify_all();
    clipboard_changed();
}

void SimDesktop::offer_clipboard(unsigned format, ClipboardBytes data) {
    latency();
    std::lock_guard lk(m_);
    if (failing_formats_.count(format)) {
        event("clipboard-fail:" + std::to_string(format));
        throw DesktopError("SetClipboardData failed for format " + std::to_string(format));
    }
    clipboard_ = Clip{.format = format, .bytes = std::move(data), .offer = ++offers_, .private_formats = private_format_names()};
    refused_.clear();
    event("clipboard:" + std::to_string(format));
    offer_read_.notify_all();
    clipboard_changed();
}

void SimDesktop::set_clipboard_reader(std::uint32_t pid) {
    std::lock_guard lk(m_);
    expected_reader_ = pid;
}

void SimDesktop::set_clipboard_reader_window(WindowHandle w) {
    std::lock_guard lk(m_);
    reader_window_ = w;
}

std::vector<std::string> SimDesktop::refused_readers() {
    std::lock_guard lk(m_);
    return refused_;
}

void SimDesktop::withdraw_offer() {
    std::lock_guard lk(m_);
    // Content that came from an ordinary write is left alone.
    if (!clipboard_ || clipboard_->offer == 0) return;  // no longer ours
    clipboard_.reset();
    event("withdrawn");
    offer_read_.notify_all();
}

bool SimDesktop::wait_offer_read(std::chrono::milliseconds timeout) {
    std::unique_lock lk(m_);
    // The number is fixed before the wait. If a newer offer replaces this one, the wait ends
    // instead of moving on to the new offer.
    const std::uint64_t offer = offers_;
    if (offer == 0) return false;
    offer_read_.wait_for(lk, timeout, [&] {
        return stopping_ || last_read_offer_ == offer || !clipboard_ || clipboard_->offer != offer;
    });
    // The answer does not depend on why the wait ended: timeout, withdrawal and replacement give
    // false, unless this offer was read first.
    return last_read_offer_ == offer;
}

InputDesktopFacts SimDesktop::input_desktop() {
    std::lock_guard lk(m_);
    InputDesktopFacts facts{session_locked_, input_desktop_name_};
    // consent.exe is the process behind the Windows elevation prompt, so finding it in the list
    // means a prompt is open.
    for (const auto& p : processes_) facts.elevation_prompt = facts.elevation_prompt || p.image == "consent.exe";
    return facts;
}

// --- windows ------------------------------------------------------------

std::vector<WindowInfo> SimDesktop::enum_windows() {
    std::lock_guard lk(m_);
    std::vector<WindowInfo> out;
    // windows_ is kept top to bottom, so the result lists the topmost window first.
    for (const auto& w : windows_) out.push_back({w.handle, w.class_name, w.title, w.visible});
    return out;
}

std::string SimDesktop::window_title(WindowHandle w) {
    std::lock_guard lk(m_);
    return must_find(w).title;
}

void SimDesktop::com_initialize() {
    std::lock_guard lk(m_);
    ++com_inits_;
}

void SimDesktop::restore_window(WindowHandle w) {
    std::lock_guard lk(m_);
    // wecom_has_focus() tests this flag, so a minimised client gets no keys even in front.
    // Restoring does not give it the foreground.
    must_find(w).minimized = false;
    event("restore:" + std::to_string(w));
}

void SimDesktop::show_window(WindowHandle w) {
    std::lock_guard lk(m_);
    must_find(w).visible = true;
    event("show:" + std::to_string(w));
}

void SimDesktop::set_foreground_window(WindowHandle w) {
    std::lock_guard lk(m_);
    SimWindow& win = must_find(w);
    // Logged before the refusal below, so refused attempts are visible too. The caller learns the
    // outcome only by asking foreground_window().
    event("foreground:" + std::to_string(w));
    if (foreground_locked_ || !win.visible) return;  // Windows refuses quietly
    if (foreground_ != w) leave_menu("deactivated");
    foreground_ = w;
    auto it = std::find_if(windows_.begin(), windows_.end(), [&](const SimWindow& x) { return x.handle == w; });
    // Moves the window to the front and keeps the order of the rest: [a, b, w, c] becomes [w, a,
    // b, c]. The reference win names another window afterwards.
    std::rotate(windows_.begin(), it, it + 1);
}

void SimDesktop::bring_window_to_top(WindowHandle w) {
    std::lock_guard lk(m_);
    // Only checks the handle; the window order stays as it is.
    must_find(w);
}

void SimDesktop::set_topmost(WindowHandle w, bool topmost) {
    std::lock_guard lk(m_);
    must_find(w).topmost = topmost;
}

WindowHandle SimDesktop::foreground_window() {
    std::lock_guard lk(m_);
    return foreground_;
}

WindowFacts SimDesktop::describe_window(WindowHandle w) {
    std::lock_guard lk(m_);
    const SimWindow& win = must_find(w);
    const SimProcess* p = find_process(win.pid);
    // The process name is empty when the pid is not in the list, as for a client window opened
    // while no client runs.
    return {win.handle, win.class_name, win.title, win.pid, p ? p->image : std::string()};
}

bool SimDesktop::window_responds(WindowHandle w, std::chrono::milliseconds timeout) {
    {
        std::lock_guard lk(m_);
        // Only the client's main window can hang; the others answer at once.
        if (!must_find(w).is_wecom_main || !hung_) return true;
        event("no-answer:" + std::to_string(w));
    }
    // m_ is free during the pause, so the client can be set going meanwhile. The answer for this
    // call stays false.
    pause(timeout);  // the caller waits out its timeout
    return false;
}

bool SimDesktop::has_focus_window(WindowHandle w) {
    std::lock_guard lk(m_);
    const SimWindow& win = must_find(w);
    // Windows other than the client's always report a focused control; only the client follows the
    // scene's input_focused.
    return !win.is_wecom_main || input_focused_;
}

// The client's thread is idle once its queue is empty: with key_lag_ms, its
// thread handles the keys late; a hung client never gets there.
bool SimDesktop::wait_input_idle(WindowHandle w, std::chrono::milliseconds timeout) {
    std::unique_lock lk(m_);
    if (must_find(w).pid != client_pid_) return true;
    if (hung_) {
        lk.unlock();
        pause(timeout);
        return false;
    }
    return slow_cv_.wait_for(lk, timeout, [&] { return stopping_ || slow_keys_.empty(); });
}

// The menu loop runs on the client's one UI thread, whichever of its windows
// the Alt reached.
bool SimDesktop::in_menu_mode(WindowHandle w) {
    std::lock_guard lk(m_);
    return must_find(w).pid == client_pid_ && client_pid_ != 0 && menu_mode_;
}

void SimDesktop::cancel_menu_mode(WindowHandle w) {
    const bool wecom = [&] {
        std::lock_guard lk(m_);
        return must_find(w).is_wecom_main;
    }();
    if (wecom && hung_) {
        pause(std::chrono::milliseconds(500));
        throw DesktopError("SendMessageTimeoutW(WM_CANCELMODE) failed, error 1460");
    }
    std::lock_guard lk(m_);
    event("cancelmode:" + std::to_string(w));
    if (wecom && menu_exit_ == "any") leave_menu("cancelmode");
}

void SimDesktop::post_close(WindowHandle w) {
    std::lock_guard lk(m_);
    auto it = std::find_if(windows_.begin(), windows_.end(), [&](const SimWindow& x) { return x.handle == w; });
    if (it == windows_.end()) throw DesktopError("invalid window handle " + std::to_string(w));
    event("close:" + std::to_string(w));
    if (it->is_wecom_main) return;  // the client hides to its tray instead of quitting
    // No other window takes over. The foreground stays 0 until something sets it.
    if (foreground_ == w) foreground_ = 0;
    windows_.erase(it);
}

std::vector<std::string> SimDesktop::process_names() {
    std::lock_guard lk(m_);
    std::vector<std::string> names;
    for (const auto& p : processes_) names.push_back(p.image);
    return names;
}

// --- session ------------------------------------------------------------

bool SimDesktop::is_admin() {
    std::lock_guard lk(m_);
    return admin_;
}

long long SimDesktop::shell_execute_runas(const std::string& exe, const std::string& params) {
    std::lock_guard lk(m_);
    boxes_.push_back({{"kind", "runas"}, {"exe", exe}, {"params", params}});
    // ShellExecute signals success with a value above 32, so the default 42 means the restart was
    // accepted; a scene can set a lower one to act out a refusal.
    return runas_result_;
}

void SimDesktop::error_box(const std::string& title, const std::string& text) {
    {
        std::lock_guard lk(m_);
        boxes_.push_back({{"kind", "error"}, {"title", title}, {"text", text}});
    }
    // Added after m_ is released, so the desktop is not locked while the journal works.
    shared_presence_journal()->add({{"box", "error"}, {"title", title}, {"text", text}});
}

void SimDesktop::info_box(const std::string& title, const std::string& text) {
    {
        std::lock_guard lk(m_);
        boxes_.push_back({{"kind", "info"}, {"title", title}, {"text", text}});
    }
    shared_presence_journal()->add({{"box", "info"}, {"title", title}, {"text", text}});
}

// --- scene --------------------------------------------------------------

WindowHandle SimDesktop::add_window(const std::string& class_name, const std::string& title, bool visible,
                                    bool wecom_main, const std::string& process) {
    std::lock_guard lk(m_);
    SimWindow w;
    // The client's window gets the client's pid, which is 0 when the scene runs no client. Other
    // windows find or start their process.
    w.pid = wecom_main ? client_pid_ : process_of(process);
    w.handle = next_handle_;
    // The counter is not reset with the scene, so a handle kept from an earlier scene does not
    // name a new window.
    next_handle_ += 0x10;
    w.class_name = class_name;
    w.title = title;
    w.visible = visible;
    w.is_wecom_main = wecom_main;
    windows_.insert(windows_.begin(), w);  // new windows open on top
    return w.handle;
}

void SimDesktop::reset_scene(const nlohmann::json& scene) {
    const bool running = scene.value("wecom_running", true);
    const bool main_window = scene.value("main_window", running);
    const bool main_visible = scene.value("main_visible", true);
    {
        std::lock_guard lk(m_);
        windows_.clear();
        foreground_ = 0;
        processes_ = {{100, 4, "explorer.exe"}, {200, 4, "svchost.exe"}};
        next_pid_ = 5000;
        client_pid_ = client_reader_ = monitor_pid_ = 0;
        if (running) {
            processes_.push_back({4000, 100, kWeComProcess});
            client_pid_ = client_reader_ = 4000;
            if (scene.value("client_reader", std::string()) == "helper") {
                processes_.push_back({4001, 4000, kWeComHelper});
                client_reader_ = 4001;
            }
        }
        if (auto it = scene.find("clipboard_monitor"); it != scene.end() && it->is_object()) {
            monitor_pid_ = process_of(it->value("image", std::string("ClipMon.exe")));
            monitor_honours_exclusion_ = it->value("honours_exclusion", false);
        }
        if (scene.value("elevation_prompt", false)) process_of("consent.exe");  // the prompt's own process
        expected_reader_ = 0;
        reader_window_ = 0;
        refused_.clear();
        thief_ = scene.value("foreground_thief", nlohmann::json());
        clipboard_.reset();
        offer_read_.notify_all();
        ++scene_;
        slow_keys_.clear();
        slow_cv_.notify_all();
        input_focused_ = scene.value("input_focused", true);
        paste_read_delay_ms_ = scene.value("paste_read_delay_ms", 0);
        key_lag_ms_ = scene.value("key_lag_ms", 0);
        scene_start_ = sim_now();
        last_user_input_.reset();
        typist_.reset();
        if (auto it = scene.find("typing_user"); it != scene.end() && it->is_object()) {
            TypingUser t;
            t.start = std::chrono::milliseconds(it->value("start_ms", 0));
            t.interval = std::chrono::milliseconds(std::max(1, it->value("interval_ms", 200)));
            t.duration = std::chrono::milliseconds(it->value("duration_ms", 0));
            t.text = it->value("text", std::string("abc"));
            typist_ = t;
        }
        // "session_locked": true/false, null when the session cannot tell;
        // "input_desktop": "Default", "Winlogon", "Screen-saver", ..., null
        // when it cannot be opened (as on the lock screen).
        session_locked_ = false;
        if (auto it = scene.find("session_locked"); it != scene.end())
            session_locked_ = it->is_boolean() ? std::optional<bool>(it->get<bool>()) : std::nullopt;
        input_desktop_name_ = std::string("Default");
        if (auto it = scene.find("input_desktop"); it != scene.end())
            input_desktop_name_ = it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
        draft_.clear();
        draft_selected_ = false;
        chat_.clear();
        events_.clear();
        readback_wrong_ = scene.value("clipboard_readback_wrong", false);
        op_latency_ms_ = scene.value("op_latency_ms", 0);
        foreground_locked_ = scene.value("foreground_locked", false);
        admin_ = scene.value("admin", true);
        runas_result_ = scene.value("runas_result", 42LL);
        failing_keys_.clear();
        if (scene.contains("failing_keys"))  // "enter", "backspace"
            for (const auto& k : scene["failing_keys"]) failing_keys_.insert(k.get<std::string>());
        failing_formats_.clear();
        if (scene.contains("failing_clipboard_formats"))
            for (const auto& f : scene["failing_clipboard_formats"]) failing_formats_.insert(f.get<unsigned>());
        // The keyboard and the client's key handling.
        down_.clear();
        if (scene.contains("held_keys"))  // "ctrl", "rctrl", "shift", "rshift", "alt", "ralt", "win", "rwin"
            for (const auto& k : scene["held_keys"]) {
                const auto it = held_key_names().find(k.get<std::string>());
                if (it != held_key_names().end()) down_.insert(it->second);
            }
        input_cuts_.clear();
        if (scene.contains("input_cuts"))  // per SendInput call, how many of its events go in
            for (const auto& c : scene["input_cuts"]) input_cuts_.push_back(c.get<int>());
        swallows_alt_ = scene.value("client_swallows_alt", false);
        lone_alt_ = false;
        menu_mode_ = scene.value("menu_mode", false);
        menu_exit_ = scene.value("menu_exit", std::string("any"));
        hung_ = scene.value("hung", false);
        hangs_after_pastes_ = scene.value("hangs_after_pastes", -1);
        pastes_handled_ = 0;
        queued_.clear();
    }
    add_window("Shell_TrayWnd", "", true, false, "explorer.exe");
    if (main_window) {
        const WindowHandle h = add_window(kWeComClass, scene.value("main_title", std::string(kWeComTitle)),
                                          main_visible, true);
        std::lock_guard lk(m_);
        if (main_visible && scene.value("main_focused", true)) foreground_ = h;
    }
}

nlohmann::ordered_json SimDesktop::part_json(const Part& p) {
    nlohmann::ordered_json j;
    j["type"] = p.type;
    if (p.type == "text") j["text"] = p.text;
    if (p.type == "image") {
        j["width"] = p.width;
        j["height"] = p.height;
        j["bits"] = p.bits;
        // Null tells a picture that could not be hashed from one with a hash.
        j["hash"] = p.hash.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(p.hash);
    }
    if (p.type == "file") {
        // Cuts after the last separator of either kind: C:\a\b.txt gives b.txt. A path with no
        // separator is its own name.
        j["name"] = p.path.substr(p.path.find_last_of("\\/") == std::string::npos ? 0 : p.path.find_last_of("\\/") + 1);
        j["path"] = p.path;
    }
    return j;
}

nlohmann::ordered_json SimDesktop::chat() const {
    std::lock_guard lk(m_);
    nlohmann::ordered_json messages = nlohmann::ordered_json::array();
    for (const auto& msg : chat_) {
        nlohmann::ordered_json parts = nlohmann::ordered_json::array();
        for (const auto& p : msg) parts.push_back(part_json(p));
        messages.push_back(parts);
    }
    nlohmann::ordered_json draft = nlohmann::ordered_json::array();
    for (const auto& p : draft_) draft.push_back(part_json(p));
    return {{"messages", messages}, {"draft", draft}};
}

nlohmann::ordered_json SimDesktop::state() const {
    std::lock_guard lk(m_);
    nlohmann::ordered_json wins = nlohmann::ordered_json::array();
    for (const auto& w : windows_)
        wins.push_back({{"handle", w.handle}, {"class", w.class_name}, {"title", w.title},
                        {"visible", w.visible}, {"minimized", w.minimized}, {"wecom_main", w.is_wecom_main},
                        {"edit_text", w.edit_text}});
    nlohmann::ordered_json clip = nullptr;
    if (clipboard_)
        clip = {{"format", clipboard_->format}, {"size", clipboard_->bytes.size()},
                {"delayed", clipboard_->offer != 0}, {"rendered", clipboard_->rendered},
                {"private_formats", clipboard_->private_formats}};
    nlohmann::ordered_json keys_down = nlohmann::ordered_json::array();
    for (const auto& [name, k] : held_key_names())
        if (down_.count(k)) keys_down.push_back(name);
    nlohmann::ordered_json processes = nlohmann::ordered_json::array();
    for (const auto& p : processes_) processes.push_back(p.image);
    return {{"processes", processes}, {"windows", wins},     {"foreground", foreground_},
            {"clipboard", clip},       {"events", events_},   {"boxes", boxes_},
            {"com_inits", com_inits_}, {"keys_down", keys_down}, {"menu_mode", menu_mode_},
            {"hung", hung_}};
}

ApiAnswer SimDesktop::api(const std::string& method, const std::string& path, const nlohmann::json& body) {
    const nlohmann::json b = body.is_object() ? body : nlohmann::json::object();
    if (method == "GET" && path == "chat") {
        {
            std::lock_guard lk(m_);
            user_catch_up();
        }
        return {200, chat()};
    }
    if (method == "GET" && path == "state") return {200, state()};
    if (method == "GET" && path == "clock") {
        // pixel_hash_ms: all the time the simulated client spent hashing the
        // pictures pasted so far (part of each sendImage's time, as it runs
        // inside the paste's Ctrl+V).
        std::lock_guard lk(m_);
        return {200, {{"paused_ms", paused_total().count()},
                      {"pixel_hash_ms", std::chrono::duration<double, std::milli>(pixel_hash_time_).count()}}};
    }
    if (method == "POST" && path == "scene") {
        reset_scene(b);
        return {200, state()};
    }
    if (method == "POST" && path == "windows") {
        // {"class": ..., "title": ..., "visible": bool, "count": n, "minimized": bool}
        const int count = b.value("count", 1);
        nlohmann::ordered_json handles = nlohmann::ordered_json::array();
        for (int i = 0; i < count; ++i) {
            const WindowHandle h = add_window(b.value("class", std::string()), b.value("title", std::string()),
                                              b.value("visible", true), b.value("wecom_main", false),
                                              b.value("process", std::string("app.exe")));
            if (b.value("minimized", false)) {
                std::lock_guard lk(m_);
                must_find(h).minimized = true;
            }
            handles.push_back(h);
        }
        return {200, {{"handles", handles}}};
    }
    if (method == "POST" && path == "focus") {
        std::lock_guard lk(m_);
        const WindowHandle w = b.value("handle", WindowHandle{0});
        if (w != foreground_) leave_menu("deactivated");
        foreground_ = w;
        return {200, {{"foreground", foreground_}}};
    }
    if (method == "POST" && path == "hang") {
        // {"hung": bool}: the client stops answering, or goes on with the keys that waited.
        set_hung(b.value("hung", true));
        return {200, state()};
    }
    if (method == "POST" && path == "keys") {
        // {"tap": ["alt"]}: a user taps keys on the real keyboard; {"hold": ["ctrl"]} presses and keeps them down.
        std::vector<KeyEvent> events;
        for (const auto& k : b.value("hold", nlohmann::json::array())) {
            const auto it = held_key_names().find(k.get<std::string>());
            if (it != held_key_names().end()) events.push_back({it->second, false});
        }
        for (const auto& k : b.value("tap", nlohmann::json::array())) {
            const auto it = held_key_names().find(k.get<std::string>());
            if (it == held_key_names().end()) continue;
            events.push_back({it->second, false});
            events.push_back({it->second, true});
        }
        {
            std::lock_guard lk(m_);  // the real keyboard: not SendInput, never cut short
            for (const auto& e : events) deliver(e);
            if (!events.empty()) last_user_input_ = sim_now();
        }
        return {200, state()};
    }
    if (method == "POST" && path == "read_clipboard") {
        // {"process": "Other.exe"}: another program reads the clipboard now.
        std::lock_guard lk(m_);
        const Clip* c = read_clipboard(process_of(b.value("process", std::string("Other.exe"))));
        return {200, {{"got", c != nullptr}, {"format", c ? c->format : 0u}}};
    }
    if (method == "POST" && path == "clipboard") {
        put_text(b.value("text", std::string()));
        return {200, {{"ok", true}}};
    }
    if (auto presence_answer = presence_api(method, path, b)) return *presence_answer;  // tray, execution state
    return {404, {{"error", "未知的模拟接口: " + method + " /sim/" + path}}};
}

}  // namespace qp::platform::sim
